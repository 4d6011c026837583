// Validators of the network filters' configurations: the HTTP connection manager, the
// access-log filters and the TCP proxy. Each table case is one message and the exact text
// of the first violated rule, or "" when valid.
#include <string>

#include <gtest/gtest.h>

#include "ostrel/config/filter/accesslog/v2/accesslog.validation.h"
#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.validation.h"
#include "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.validation.h"
#include "tests/validation_resources/resource_cases.h"

namespace {

using namespace resource_validation_test;  // NOLINT: case helpers and text pieces

namespace hcm = ostrel::config::filter::network::http_connection_manager::v2;
namespace alf = ostrel::config::filter::accesslog::v2;
namespace tcp = ostrel::config::filter::network::tcp_proxy::v2;

// The 19 codes stand in the text in the order in which the validator prints them, and since a row
// compares the full error text, the order and spacing here matter as much as the codes. The "every
// code" row further down lists the same 19 in the same order and must pass, so a change to the
// accepted set has to touch both places. The text carries no index; each row puts the index of the
// failing item in front of it.
const std::string kFlagList = "value must be in list [LH UH UT LR UR UF UC UO NR DI FI RL UAEX RLSE DC URX SI IH DPE]";
// The round bracket excludes 0 and the square one includes 96, so the rows of the manager table
// probe 0, 1, 96 and 97: the outer two fail with this text and the inner two pass. The limit
// applies to the wrapper only when it is present. A written but empty wrapper holds 0 and fails,
// while a message without the wrapper passes.
const std::string kHeadersKb = "value must be inside range (0, 96]";
// Expands to "invalid AccessLogFilter.FilterSpecifier: value is required". It is the innermost
// part of the error for a filter that selects no member, so rows append it after the text of the
// message that holds the filter. It can be built from kRequired during static initialization
// because that inline constant is defined earlier in this translation unit, through the included
// header, and so is initialized first.
const std::string kNoSpecifier = "invalid AccessLogFilter.FilterSpecifier: " + kRequired;

// Checks the connection manager first and then the messages it can hold, from its route discovery
// part down to the scope key builders. Validation stops at the first violated rule, so a row with
// two faults fixes the order of the checks. The codec type comes before the stat prefix, and plain
// fields such as the access log come before the route specifier. With "rds {}" and an access log
// whose filter is empty, the error names AccessLog[0] and not the missing config source.
// Reordering the checks therefore breaks rows even if the set of rules stays the same.
TEST(HttpConnectionManagerValidators, ManagerRoutingAndScopes) {
  using Manager = hcm::HttpConnectionManager;
  // The smallest manager text that passes: a stat prefix and an rds member with both of its
  // required fields. The "headers kb absent" row validates it unchanged, which shows that the base
  // itself is valid. An error in a row that extends it must then come from the appended text. Rows
  // about the stat prefix, the route specifier or the rds fields spell out their own text instead.
  const std::string kRoutable = "stat_prefix: 's' rds { config_source { ads {} } route_config_name: 'r' } ";
  // Expected texts read from the outermost message inward, with one kEmbedded per nesting step. In
  // the upgrade row the first upgrade config holds filters "a" and an unnamed one, so the text
  // goes through UpgradeConfigs[0], then Filters[1], and ends at HttpFilter.Name. Indexes start at
  // 0, and nested types appear under their generated names with underscores. An empty want means
  // that no rule may fire, as in the long row that mixes odd durations with an undecodable typed
  // config: these fields are accepted whatever they hold.
  RunTable({
      Expect<Manager>("nothing set", "", "invalid HttpConnectionManager.StatPrefix: " + kMinBytes),
      Expect<Manager>("no route specifier", "stat_prefix: 's'", "invalid HttpConnectionManager.RouteSpecifier: " + kRequired),
      ExpectBuilt<Manager>("codec type 4 before everything", [](Manager& m) {
        // No enumerator has the number 4, so the value has to come from a cast. The setter stores
        // the number as given, and only Validate rejects it. The next row shows that HTTP3, a
        // defined name, is accepted.
        m.set_codec_type(static_cast<Manager::CodecType>(4));
        // Adds a filter with an empty name, which would be an error of its own at HttpFilters[0].
        // The stat prefix and the route specifier are missing as well, so the message breaks four
        // rules and the expected text proves that the codec type is looked at first.
        m.add_http_filters();
      }, "invalid HttpConnectionManager.CodecType: " + kUndefinedEnum),
      Expect<Manager>("codec type HTTP3", kRoutable + "codec_type: HTTP3", ""),
      Expect<Manager>("headers kb absent", kRoutable, ""),
      Expect<Manager>("headers kb 1", kRoutable + "max_request_headers_kb { value: 1 }", ""),
      Expect<Manager>("headers kb 96", kRoutable + "max_request_headers_kb { value: 96 }", ""),
      Expect<Manager>("headers kb 0", kRoutable + "max_request_headers_kb {}", "invalid HttpConnectionManager.MaxRequestHeadersKb: " + kHeadersKb),
      Expect<Manager>("headers kb 97", kRoutable + "max_request_headers_kb { value: 97 }", "invalid HttpConnectionManager.MaxRequestHeadersKb: " + kHeadersKb),
      Expect<Manager>("second http filter", kRoutable + "http_filters { name: 'a' } http_filters {}",
                      "invalid HttpConnectionManager.HttpFilters[1]: " + kEmbedded + "invalid HttpFilter.Name: " + kMinBytes),
      Expect<Manager>("second filter of the first upgrade", kRoutable + "upgrade_configs { filters { name: 'a' } filters { config {} } }",
                      "invalid HttpConnectionManager.UpgradeConfigs[0]: " + kEmbedded + "invalid HttpConnectionManager_UpgradeConfig.Filters[1]: " + kEmbedded +
                          "invalid HttpFilter.Name: " + kMinBytes),
      Expect<Manager>("rds without config source", "stat_prefix: 's' rds {}",
                      "invalid HttpConnectionManager.Rds: " + kEmbedded + "invalid Rds.ConfigSource: " + kRequired),
      Expect<Manager>("rds without route configuration name", "stat_prefix: 's' rds { config_source { self {} } }",
                      "invalid HttpConnectionManager.Rds: " + kEmbedded + "invalid Rds.RouteConfigName: " + kMinBytes),
      Expect<Manager>("inline route configuration entered", "stat_prefix: 's' route_config { virtual_hosts { name: 'v' } }",
                      "invalid HttpConnectionManager.RouteConfig: " + kEmbedded + "invalid RouteConfiguration.VirtualHosts[0]: " + kEmbedded +
                          "invalid VirtualHost.Domains: value must contain at least 1 item(s)"),
      Expect<Manager>("plain fields before the route specifier", "stat_prefix: 's' rds {} access_log { filter {} }",
                      "invalid HttpConnectionManager.AccessLog[0]: " + kEmbedded + "invalid AccessLog.Filter: " + kEmbedded + kNoSpecifier),
      Expect<Manager>("tracing sampling percent", kRoutable + "tracing { random_sampling { value: 100.5 } }",
                      "invalid HttpConnectionManager.Tracing: " + kEmbedded + "invalid HttpConnectionManager_Tracing.RandomSampling: " + kEmbedded +
                          "invalid Percent.Value: value must be inside range [0, 100]"),
      ExpectBuilt<Manager>("deprecated operation name still checked", [](Manager& m) {
        // Removes the stat prefix violation, so that it cannot be the one reported. The route
        // specifier is left out on purpose: the row then also proves that tracing is validated
        // before the missing oneof is noticed.
        m.set_stat_prefix("s");
        // The mutable accessor creates the tracing message, which makes it present and therefore
        // entered by the validator. Deprecation does not lift the rule: 2 is not a defined
        // operation name and is still refused. The error names the type as
        // HttpConnectionManager_Tracing although the code reaches it as Manager::Tracing.
        m.mutable_tracing()->set_operation_name(static_cast<Manager::Tracing::OperationName>(2));
      }, "invalid HttpConnectionManager.Tracing: " + kEmbedded + "invalid HttpConnectionManager_Tracing.OperationName: " + kUndefinedEnum),
      Expect<Manager>("protocol options", kRoutable + "http2_protocol_options { hpack_table_size {} max_concurrent_streams { value: 0 } }",
                      "invalid HttpConnectionManager.Http2ProtocolOptions: " + kEmbedded +
                          "invalid Http2ProtocolOptions.MaxConcurrentStreams: value must be inside range [1, 2147483647]"),
      ExpectBuilt<Manager>("server header transformation 3", [](Manager& m) {
        // Leaves two faults in the message, the enum value below and the absent route specifier,
        // and the enum is expected to be reported first.
        m.set_stat_prefix("s");
        // The value 3 lies outside the defined transformations. This is a field of the manager
        // itself, so the expected text has no kEmbedded step, unlike the tracing row above.
        m.set_server_header_transformation(static_cast<Manager::ServerHeaderTransformation>(3));
      }, "invalid HttpConnectionManager.ServerHeaderTransformation: " + kUndefinedEnum),
      ExpectBuilt<Manager>("forward client cert details 5", [](Manager& m) {
        // With the prefix filled in, the missing route specifier is the only other fault, and it
        // must not hide the enum error.
        m.set_stat_prefix("s");
        // The value 5 has no enumerator. If one with that number were ever added, this row would
        // report the missing route specifier instead and would need a new undefined number.
        m.set_forward_client_cert_details(static_cast<Manager::ForwardClientCertDetails>(5));
      }, "invalid HttpConnectionManager.ForwardClientCertDetails: " + kUndefinedEnum),
      Expect<Manager>("durations beyond the limits and any filter configuration",
                      kRoutable + "idle_timeout { seconds: 999999999999999 } stream_idle_timeout { seconds: 1 nanos: -1 } request_timeout { nanos: -5 } "
                                  "http_filters { name: 'f' typed_config { type_url: 'any/thing' value: '\\377\\000' } } "
                                  "internal_address_config { unix_sockets: true } set_current_client_cert_details { subject {} cert: true } "
                                  "add_user_agent {} normalize_path {}",
                      ""),

      Expect<hcm::Rds>("without config source", "route_config_name: 'r'", "invalid Rds.ConfigSource: " + kRequired),

      Expect<hcm::ScopedRoutes>("key builder without fragments", "name: 'n' scope_key_builder {} rds_config_source { ads {} } scoped_rds { scoped_rds_config_source { ads {} } }",
                                "invalid ScopedRoutes.ScopeKeyBuilder: " + kEmbedded + "invalid ScopedRoutes_ScopeKeyBuilder.Fragments: value must contain at least 1 item(s)"),
      Expect<hcm::ScopedRoutes>("no key builder", "name: 'n'", "invalid ScopedRoutes.ScopeKeyBuilder: " + kRequired),
      Expect<hcm::ScopedRoutes>("no rds config source", "name: 'n' scope_key_builder { fragments { header_value_extractor { name: 'h' } } }",
                                "invalid ScopedRoutes.RdsConfigSource: " + kRequired),
      Expect<hcm::ScopedRoutes>("no config specifier", "name: 'n' scope_key_builder { fragments { header_value_extractor { name: 'h' } } } rds_config_source { ads {} }",
                                "invalid ScopedRoutes.ConfigSpecifier: " + kRequired),
      Expect<hcm::ScopedRoutes>("scoped rds without source", "name: 'n' scope_key_builder { fragments { header_value_extractor { name: 'h' } } } rds_config_source { ads {} } scoped_rds {}",
                                "invalid ScopedRoutes.ScopedRds: " + kEmbedded + "invalid ScopedRds.ScopedRdsConfigSource: " + kRequired),
      Expect<hcm::ScopedRoutes>("valid with an inline list",
                                "name: 'n' scope_key_builder { fragments { header_value_extractor { name: 'h' index: 4294967295 } } } rds_config_source { ads {} } "
                                "scoped_route_configurations_list { scoped_route_configurations { name: 's' route_configuration_name: 'r' key { fragments { string_key: '' } } } }",
                                ""),
      Expect<hcm::ScopedRouteConfigurationsList>("empty list", "", "invalid ScopedRouteConfigurationsList.ScopedRouteConfigurations: value must contain at least 1 item(s)"),
      Expect<hcm::ScopedRouteConfigurationsList>("scoped route configuration entered", "scoped_route_configurations { name: 's' }",
                                                 "invalid ScopedRouteConfigurationsList.ScopedRouteConfigurations[0]: " + kEmbedded +
                                                     "invalid ScopedRouteConfiguration.RouteConfigurationName: " + kMinBytes),

      Expect<hcm::ScopedRoutes_ScopeKeyBuilder_FragmentBuilder>("no member", "", "invalid ScopedRoutes_ScopeKeyBuilder_FragmentBuilder.Type: " + kRequired),
      Expect<hcm::ScopedRoutes_ScopeKeyBuilder_FragmentBuilder>("extractor without name", "header_value_extractor {}",
                                                                "invalid ScopedRoutes_ScopeKeyBuilder_FragmentBuilder.HeaderValueExtractor: " + kEmbedded +
                                                                    "invalid ScopedRoutes_ScopeKeyBuilder_FragmentBuilder_HeaderValueExtractor.Name: " + kMinBytes),
      Expect<hcm::ScopedRoutes_ScopeKeyBuilder_FragmentBuilder_HeaderValueExtractor>("separator before key", "name: 'h' element {}",
                                                                                     "invalid ScopedRoutes_ScopeKeyBuilder_FragmentBuilder_HeaderValueExtractor.Element: " + kEmbedded +
                                                                                         "invalid ScopedRoutes_ScopeKeyBuilder_FragmentBuilder_HeaderValueExtractor_KvElement.Separator: " + kMinBytes),
      Expect<hcm::ScopedRoutes_ScopeKeyBuilder_FragmentBuilder_HeaderValueExtractor>("key", "name: 'h' element { separator: '=' }",
                                                                                     "invalid ScopedRoutes_ScopeKeyBuilder_FragmentBuilder_HeaderValueExtractor.Element: " + kEmbedded +
                                                                                         "invalid ScopedRoutes_ScopeKeyBuilder_FragmentBuilder_HeaderValueExtractor_KvElement.Key: " + kMinBytes),
      Expect<hcm::ScopedRoutes_ScopeKeyBuilder_FragmentBuilder_HeaderValueExtractor>("name and no member", "name: 'h'", ""),

      Expect<hcm::HttpFilter>("struct configuration never entered", "name: 'f' config { fields { key: 'a' value { bool_value: true } } }", ""),
  });
}

// Access log filters form a tree: a combining filter holds further AccessLogFilter messages, and
// validation descends into each level until a rule fails. The row with three levels shows the
// path. The outer and_filter has two children and passes its count, its first child is valid, and
// Filters[1] is an or_filter that passes in the same way. That filter's own Filters[1] is an
// and_filter with a single child, so the error is "at least 2 item(s)". The child has no member
// either, but the count is tested before the items.
TEST(AccessLogFilterValidators, FilterTree) {
  // The rows go from whole trees to the individual filter types, so a wrong message can be traced
  // to one level. For flags the comparison is exact: 'uh', 'UH ', 'UAE' and the empty string all
  // fail, repeating 'DPE' is allowed, and so is an empty list. For extension filters and access
  // log configurations the content is not looked into, which is why malformed type URLs and bytes
  // pass there. A name is not required for an AccessLog, but a filter that is present must select
  // a member.
  RunTable({
      Expect<alf::AccessLogFilter>("no member", "", kNoSpecifier),
      Expect<alf::AccessLogFilter>("not health check", "not_health_check_filter {}", ""),
      Expect<alf::AccessLogFilter>("traceable", "traceable_filter {}", ""),
      Expect<alf::AccessLogFilter>("extension filter with any content", "extension_filter { name: '' typed_config { type_url: '%' value: '\\377' } }", ""),
      Expect<alf::AccessLogFilter>("status code without comparison inside an or filter", "or_filter { filters { traceable_filter {} } filters { status_code_filter {} } }",
                                   "invalid AccessLogFilter.OrFilter: " + kEmbedded + "invalid OrFilter.Filters[1]: " + kEmbedded + "invalid AccessLogFilter.StatusCodeFilter: " +
                                       kEmbedded + "invalid StatusCodeFilter.Comparison: " + kRequired),
      Expect<alf::AccessLogFilter>("three levels of combining filters",
                                   "and_filter { filters { traceable_filter {} } filters { or_filter { filters { traceable_filter {} } filters { and_filter { filters {} } } } } }",
                                   "invalid AccessLogFilter.AndFilter: " + kEmbedded + "invalid AndFilter.Filters[1]: " + kEmbedded + "invalid AccessLogFilter.OrFilter: " + kEmbedded +
                                       "invalid OrFilter.Filters[1]: " + kEmbedded + "invalid AccessLogFilter.AndFilter: " + kEmbedded +
                                       "invalid AndFilter.Filters: value must contain at least 2 item(s)"),
      Expect<alf::AccessLogFilter>("duration filter comparison value", "duration_filter { comparison { op: GE value {} } }",
                                   "invalid AccessLogFilter.DurationFilter: " + kEmbedded + "invalid DurationFilter.Comparison: " + kEmbedded +
                                       "invalid ComparisonFilter.Value: " + kEmbedded + "invalid RuntimeUInt32.RuntimeKey: " + kMinBytes),
      Expect<alf::AccessLogFilter>("header filter without header", "header_filter {}",
                                   "invalid AccessLogFilter.HeaderFilter: " + kEmbedded + "invalid HeaderFilter.Header: " + kRequired),
      Expect<alf::AccessLogFilter>("header filter matcher", "header_filter { header { name: 'h' safe_regex_match { google_re2 {} } } }",
                                   "invalid AccessLogFilter.HeaderFilter: " + kEmbedded + "invalid HeaderFilter.Header: " + kEmbedded +
                                       "invalid HeaderMatcher.SafeRegexMatch: " + kEmbedded + "invalid RegexMatcher.Regex: " + kMinBytes),
      Expect<alf::AccessLogFilter>("runtime filter", "runtime_filter { percent_sampled { numerator: 5 } }",
                                   "invalid AccessLogFilter.RuntimeFilter: " + kEmbedded + "invalid RuntimeFilter.RuntimeKey: " + kMinBytes),
      Expect<alf::AccessLogFilter>("response flag member", "response_flag_filter { flags: 'nope' }",
                                   "invalid AccessLogFilter.ResponseFlagFilter: " + kEmbedded + "invalid ResponseFlagFilter.Flags[0]: " + kFlagList),
      ExpectBuilt<alf::AccessLogFilter>("grpc status member", [](alf::AccessLogFilter& m) {
        // Calling the mutable accessor selects the grpc status member of the oneof, so the
        // specifier rule is met and validation enters that filter. The rule applies to list items
        // one by one, and the error carries the index, here Statuses[0]. A negative number is
        // refused in the same way as one above the last status.
        m.mutable_grpc_status_filter()->add_statuses(static_cast<alf::GrpcStatusFilter::Status>(-1));
      }, "invalid AccessLogFilter.GrpcStatusFilter: " + kEmbedded + "invalid GrpcStatusFilter.Statuses[0]: " + kUndefinedEnum),

      Expect<alf::AndFilter>("one filter", "filters { traceable_filter {} }", "invalid AndFilter.Filters: value must contain at least 2 item(s)"),
      Expect<alf::AndFilter>("count before items", "filters {}", "invalid AndFilter.Filters: value must contain at least 2 item(s)"),
      Expect<alf::AndFilter>("first of two without member", "filters {} filters { traceable_filter {} }", "invalid AndFilter.Filters[0]: " + kEmbedded + kNoSpecifier),
      Expect<alf::OrFilter>("no filters", "", "invalid OrFilter.Filters: value must contain at least 2 item(s)"),
      Expect<alf::OrFilter>("two valid filters", "filters { traceable_filter {} } filters { not_health_check_filter {} }", ""),

      Expect<alf::ResponseFlagFilter>("UH then XX", "flags: 'UH' flags: 'XX'", "invalid ResponseFlagFilter.Flags[1]: " + kFlagList),
      Expect<alf::ResponseFlagFilter>("lower case", "flags: 'uh'", "invalid ResponseFlagFilter.Flags[0]: " + kFlagList),
      Expect<alf::ResponseFlagFilter>("trailing blank", "flags: 'UH '", "invalid ResponseFlagFilter.Flags[0]: " + kFlagList),
      Expect<alf::ResponseFlagFilter>("empty flag", "flags: ''", "invalid ResponseFlagFilter.Flags[0]: " + kFlagList),
      Expect<alf::ResponseFlagFilter>("no flags", "", ""),
      Expect<alf::ResponseFlagFilter>("repeated code", "flags: 'DPE' flags: 'DPE'", ""),
      Expect<alf::ResponseFlagFilter>("every code",
                                      "flags: ['LH', 'UH', 'UT', 'LR', 'UR', 'UF', 'UC', 'UO', 'NR', 'DI', 'FI', 'RL', 'UAEX', 'RLSE', 'DC', 'URX', 'SI', 'IH', 'DPE']", ""),
      Expect<alf::ResponseFlagFilter>("prefix of a code", "flags: 'UAE'", "invalid ResponseFlagFilter.Flags[0]: " + kFlagList),

      ExpectBuilt<alf::GrpcStatusFilter>("statuses 16 and 17", [](alf::GrpcStatusFilter& m) {
        // UNAUTHENTICATED is 16, the highest defined gRPC status. As a valid first item it moves
        // the expected index to 1, which proves that the loop goes on past good items and reports
        // the position of the bad one.
        m.add_statuses(alf::GrpcStatusFilter::UNAUTHENTICATED);
        // One above the highest defined status, so together with the line before it marks the
        // upper edge. The following row covers the lower edge with OK, which is 0.
        m.add_statuses(static_cast<alf::GrpcStatusFilter::Status>(17));
      }, "invalid GrpcStatusFilter.Statuses[1]: " + kUndefinedEnum),
      Expect<alf::GrpcStatusFilter>("statuses 0 and 16", "statuses: [OK, UNAUTHENTICATED] exclude: true", ""),

      ExpectBuilt<alf::ComparisonFilter>("op 3 whatever the value", [](alf::ComparisonFilter& m) {
        // The number 3 is not a defined comparison operator. It is reported for the
        // ComparisonFilter itself, without an embedded step, because op is a direct field.
        m.set_op(static_cast<alf::ComparisonFilter::Op>(3));
        // Creates an empty value message, whose missing runtime key would fail on its own, as the
        // next row shows for a value that has only a default. Both faults are present here, so the
        // expected text proves that op is checked before value is entered.
        m.mutable_value();
      }, "invalid ComparisonFilter.Op: " + kUndefinedEnum),
      Expect<alf::ComparisonFilter>("value without runtime key", "op: GE value { default_value: 200 }",
                                    "invalid ComparisonFilter.Value: " + kEmbedded + "invalid RuntimeUInt32.RuntimeKey: " + kMinBytes),
      Expect<alf::ComparisonFilter>("no value", "op: LE", ""),

      ExpectBuilt<alf::RuntimeFilter>("runtime key before percent", [](alf::RuntimeFilter& m) {
        // The runtime key stays empty while the denominator is undefined, so two rules are broken.
        // The expected text names the key, which means the fields of the filter are checked in
        // that order and the percent is never reached.
        m.mutable_percent_sampled()->set_denominator(static_cast<ostrel::type::FractionalPercent::DenominatorType>(9));
      }, "invalid RuntimeFilter.RuntimeKey: " + kMinBytes),
      ExpectBuilt<alf::RuntimeFilter>("percent sampled", [](alf::RuntimeFilter& m) {
        // Fills in what the previous row left out. The rest of the message is the same, so the
        // difference between the two expected texts comes from this field alone.
        m.set_runtime_key("k");
        // Now the nested percent is entered and its undefined denominator reported through one
        // embedded step. The numerator stays at 0 and causes no error.
        m.mutable_percent_sampled()->set_denominator(static_cast<ostrel::type::FractionalPercent::DenominatorType>(9));
      }, "invalid RuntimeFilter.PercentSampled: " + kEmbedded + "invalid FractionalPercent.Denominator: " + kUndefinedEnum),

      Expect<alf::AccessLog>("only a typed configuration", "name: '' typed_config { type_url: 'x/y' value: '\\377\\377' }", ""),
      Expect<alf::AccessLog>("only a struct configuration", "config { fields { key: 'path' value { number_value: 1 } } }", ""),
      Expect<alf::AccessLog>("filter without member", "name: 'n' filter {}", "invalid AccessLog.Filter: " + kEmbedded + kNoSpecifier),
  });
}

// Checks the proxy and the messages inside it. A oneof rule asks only whether a member is
// selected: "cluster: ''" passes, while leaving out the cluster specifier fails. Wrapper fields
// work by presence too, so "max_connect_attempts {}" means a present 0 and breaks the minimum of
// 1, whereas leaving it out is fine. As in the connection manager, the access log is validated
// before the missing oneof is reported, so an empty access log filter hides the absent cluster
// specifier.
TEST(TcpProxyValidators, ProxyClustersAndRoutes) {
  // Two valid hash policies fail on the count alone, since at most 1 is allowed, while a single
  // empty one passes the count and fails inside at HashPolicy[0]. The long or_filter row follows
  // the same filter tree as the access log table and ends at the same flag text, with the proxy
  // and its AccessLog[0] in front. Durations here have no rule, so even mixed signs or 1000000000
  // nanos pass. The last rows call the nested types directly: a route reports its cluster before
  // its address ranges, and a weighted entry reports its name before its weight.
  RunTable({
      Expect<tcp::TcpProxy>("nothing set", "", "invalid TcpProxy.StatPrefix: " + kMinBytes),
      Expect<tcp::TcpProxy>("no cluster specifier", "stat_prefix: 's'", "invalid TcpProxy.ClusterSpecifier: " + kRequired),
      Expect<tcp::TcpProxy>("empty cluster member", "stat_prefix: 's' cluster: ''", ""),
      Expect<tcp::TcpProxy>("max connect attempts 1", "stat_prefix: 's' cluster: 'c' max_connect_attempts { value: 1 }", ""),
      Expect<tcp::TcpProxy>("max connect attempts large", "stat_prefix: 's' cluster: 'c' max_connect_attempts { value: 4294967295 }", ""),
      Expect<tcp::TcpProxy>("max connect attempts 0", "stat_prefix: 's' cluster: 'c' max_connect_attempts {}",
                            "invalid TcpProxy.MaxConnectAttempts: value must be greater than or equal to 1"),
      Expect<tcp::TcpProxy>("two valid hash policies", "stat_prefix: 's' cluster: 'c' hash_policy { source_ip {} } hash_policy { source_ip {} }",
                            "invalid TcpProxy.HashPolicy: value must contain no more than 1 item(s)"),
      Expect<tcp::TcpProxy>("hash policy without member", "stat_prefix: 's' cluster: 'c' hash_policy {}",
                            "invalid TcpProxy.HashPolicy[0]: " + kEmbedded + "invalid HashPolicy.PolicySpecifier: " + kRequired),
      Expect<tcp::TcpProxy>("weighted clusters without clusters", "stat_prefix: 's' weighted_clusters {}",
                            "invalid TcpProxy.WeightedClusters: " + kEmbedded + "invalid TcpProxy_WeightedCluster.Clusters: value must contain at least 1 item(s)"),
      Expect<tcp::TcpProxy>("cluster weight 0", "stat_prefix: 's' weighted_clusters { clusters { name: 'a' } }",
                            "invalid TcpProxy.WeightedClusters: " + kEmbedded + "invalid TcpProxy_WeightedCluster.Clusters[0]: " + kEmbedded +
                                "invalid TcpProxy_WeightedCluster_ClusterWeight.Weight: value must be greater than or equal to 1"),
      Expect<tcp::TcpProxy>("deprecated v1 without routes", "stat_prefix: 's' cluster: 'c' deprecated_v1 {}",
                            "invalid TcpProxy.DeprecatedV1: " + kEmbedded + "invalid TcpProxy_DeprecatedV1.Routes: value must contain at least 1 item(s)"),
      Expect<tcp::TcpProxy>("access log before the cluster specifier", "stat_prefix: 's' access_log { filter {} }",
                            "invalid TcpProxy.AccessLog[0]: " + kEmbedded + "invalid AccessLog.Filter: " + kEmbedded + kNoSpecifier),
      Expect<tcp::TcpProxy>("access log filter deep inside an or filter",
                            "stat_prefix: 's' cluster: 'c' access_log { filter { or_filter { filters { traceable_filter {} } filters { response_flag_filter { flags: 'XX' } } } } }",
                            "invalid TcpProxy.AccessLog[0]: " + kEmbedded + "invalid AccessLog.Filter: " + kEmbedded + "invalid AccessLogFilter.OrFilter: " + kEmbedded +
                                "invalid OrFilter.Filters[1]: " + kEmbedded + "invalid AccessLogFilter.ResponseFlagFilter: " + kEmbedded +
                                "invalid ResponseFlagFilter.Flags[0]: " + kFlagList),
      Expect<tcp::TcpProxy>("durations without rules", "stat_prefix: 's' cluster: 'c' idle_timeout { seconds: -1 nanos: 1 } upstream_idle_timeout { nanos: 1000000000 }", ""),

      Expect<tcp::TcpProxy_DeprecatedV1_TCPRoute>("cluster before address lists", "destination_ip_list {}", "invalid TcpProxy_DeprecatedV1_TCPRoute.Cluster: " + kMinBytes),
      Expect<tcp::TcpProxy_DeprecatedV1_TCPRoute>("first source range", "cluster: 'c' destination_ip_list { address_prefix: '10.0.0.0' } source_ip_list {}",
                                                  "invalid TcpProxy_DeprecatedV1_TCPRoute.SourceIpList[0]: " + kEmbedded + "invalid CidrRange.AddressPrefix: " + kMinBytes),
      Expect<tcp::TcpProxy_DeprecatedV1_TCPRoute>("ports carry no rule", "cluster: 'c' destination_ports: 'x' source_ports: ''", ""),
      Expect<tcp::TcpProxy_WeightedCluster_ClusterWeight>("name before weight", "", "invalid TcpProxy_WeightedCluster_ClusterWeight.Name: " + kMinBytes),
      Expect<tcp::TcpProxy_WeightedCluster_ClusterWeight>("weight 1", "name: 'a' weight: 1 metadata_match {}", ""),
  });
}

}  // namespace
