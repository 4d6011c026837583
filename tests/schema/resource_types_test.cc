// Wire and text behaviour of the served resources and what they embed: TLS
// contexts, clusters, endpoints, load reports, listeners, routes, the HTTP
// connection manager, access-log filters and the TCP proxy.
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/cluster/circuit_breaker.pb.h"
#include "ostrel/api/v2/cluster/filter.pb.h"
#include "ostrel/api/v2/cluster/outlier_detection.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/endpoint/endpoint_components.pb.h"
#include "ostrel/api/v2/endpoint/load_report.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/api/v2/listener/listener_components.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/api/v2/route/route_components.pb.h"
#include "ostrel/api/v2/scoped_route.pb.h"
#include "ostrel/config/filter/accesslog/v2/accesslog.pb.h"
#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.pb.h"
#include "pkg/proto/binding.h"
#include "tests/schema/schema_test_util.h"

namespace schema_test {
namespace {

namespace v2 = ostrel::api::v2;
namespace auth = ostrel::api::v2::auth;
namespace route = ostrel::api::v2::route;
namespace listener = ostrel::api::v2::listener;
namespace endpoint = ostrel::api::v2::endpoint;
namespace hcm = ostrel::config::filter::network::http_connection_manager::v2;
namespace alf = ostrel::config::filter::accesslog::v2;
namespace tcp = ostrel::config::filter::network::tcp_proxy::v2;

// Builds a double from an exact bit pattern, so a row can choose a specific NaN instead of
// whatever a library constant holds. The argument is the IEEE 754 bits as an integer:
// 0x7ff8000000000000 has all exponent bits and the top mantissa bit set, which is a NaN.
double FromBits(uint64_t bits) {
  double d;
  // Copying the bytes keeps every bit. A numeric cast would convert the integer to the nearest
  // double, and reading it through a double pointer would break the aliasing rules.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Each row holds a test name, a message, its expected text form and its expected wire bytes in
// hex, with spaces only grouping the bytes. A tag is the field number times 8 plus the wire type,
// so "0a0173" is 0x0a for field 1 with a length, then length 1, then "s". A message with nothing
// set gives an empty string in both columns.
const std::vector<WireCase> kTlsCases = {
    {"SecretNameOnly", Build<auth::Secret>([](auto& m) { m.set_name("s"); }), "name:\"s\" ",
     "0a0173"},
    {"LaterValidationMemberReplaces", Build<auth::CommonTlsContext>([](auto& m) {
       m.mutable_validation_context_sds_secret_config()->set_name("a");
       // Touching the second member of the oneof is enough to select it, which drops the secret
       // config and its name "a". The selected member is empty but still written, as tag 0x42
       // (field 8) with length 0, because being set is itself information.
       m.mutable_combined_validation_context();
     }),
     "combined_validation_context:<> ", "4200"},
    {"TlsProtocolUnnamed", Build<auth::TlsParameters>([](auto& m) {
       // Proto3 enums are open, so a number without a name is kept. It goes out as an ordinary
       // varint (08 07), and the text form falls back to the number where a name would stand.
       m.set_tls_minimum_protocol_version(static_cast<auth::TlsParameters::TlsProtocol>(7));
     }),
     "tls_minimum_protocol_version:7 ", "0807"},
    {"TwoSdsCertificateConfigs", Build<auth::CommonTlsContext>([](auto& m) {
       // A repeated message field is written as one tagged record per element, in the order added.
       // Both records start with 32 03: field 6, then three bytes for the name.
       m.add_tls_certificate_sds_secret_configs()->set_name("a");
       m.add_tls_certificate_sds_secret_configs()->set_name("b");
     }),
     "tls_certificate_sds_secret_configs:<name:\"a\" > "
     "tls_certificate_sds_secret_configs:<name:\"b\" > ",
     "3203 0a0161 3203 0a0162"},
    {"CombinedWithoutFields",
     Build<auth::CommonTlsContext::CombinedCertificateValidationContext>([](auto&) {}), "", ""},
    {"SessionTicketKeysWithoutKeys", Build<auth::TlsSessionTicketKeys>([](auto&) {}), "", ""},
    {"ZeroSessionTimeout",
     Build<auth::DownstreamTlsContext>([](auto& m) { m.mutable_session_timeout(); }),
     "session_timeout:<> ", "3200"},
    {"DeprecatedSubjectAltName",
     Build<auth::CertificateValidationContext>([](auto& m) { m.add_verify_subject_alt_name("a"); }),
     "verify_subject_alt_name:\"a\" ", "220161"},
};
// The last argument generates the test name from the row. GoogleTest requires these names to be
// unique within one instantiation and made of letters, digits and underscores, so a new row needs
// its own name in that form.
INSTANTIATE_TEST_SUITE_P(Tls, WireTable, testing::ValuesIn(kTlsCases), CaseName<WireCase>);

// STATIC is the zero value, yet the first row expects "1000" (field 2, value 0): type belongs to a
// oneof, and a selected member is written even when it is zero. The same holds for empty
// submessages such as connect_timeout, which leave a tag and length 0. A plain field outside a
// oneof is left out when it is zero.
const std::vector<WireCase> kClusterCases = {
    {"TypeStatic", Build<v2::Cluster>([](auto& m) { m.set_type(v2::Cluster::STATIC); }),
     "type:STATIC ", "1000"},
    {"NoDiscoveryMember", Build<v2::Cluster>([](auto& m) { m.set_name("c"); }), "name:\"c\" ",
     "0a0163"},
    {"ClusterTypeAfterType", Build<v2::Cluster>([](auto& m) {
       m.set_type(v2::Cluster::EDS);
       // This replaces the EDS choice, so no field 2 appears in the output. Tags above field 15
       // take two bytes: b2 02 decodes as 0x32 + 2 * 128 = 306, which is 38 * 8 + 2, or field 38
       // with a length.
       m.mutable_cluster_type()->set_name("x");
     }),
     "cluster_type:<name:\"x\" > ", "b202 03 0a0178"},
    {"TypedExtensionOptionsInKeyOrder", Build<v2::Cluster>([](auto& m) {
       auto& map = *m.mutable_typed_extension_protocol_options();
       // The keys go in as "b" then "a" and must come out sorted, because hash map iteration order
       // is not stable enough to compare bytes against.
       map["b"].set_type_url("x");
       // Indexing alone inserts the key with a default value. The entry still writes both halves:
       // 0a 01 61 for the key and 12 00 for the empty value, five bytes in all, hence the length
       // 05.
       map["a"];
     }),
     "typed_extension_protocol_options:<key:\"a\" value:<> > "
     "typed_extension_protocol_options:<key:\"b\" value:<type_url:\"x\" > > ",
     "a202 05 0a0161 1200 a202 08 0a0162 1203 0a0178"},
    {"LbPolicyDeprecatedValue",
     Build<v2::Cluster>([](auto& m) { m.set_lb_policy(v2::Cluster::ORIGINAL_DST_LB); }),
     "lb_policy:ORIGINAL_DST_LB ", "3004"},
    {"LbPolicyUnnamed",
     Build<v2::Cluster>([](auto& m) { m.set_lb_policy(static_cast<v2::Cluster::LbPolicy>(9)); }),
     "lb_policy:9 ", "3009"},
    {"LocalityWeightedMember",
     Build<v2::Cluster::CommonLbConfig>([](auto& m) { m.mutable_locality_weighted_lb_config(); }),
     "locality_weighted_lb_config:<> ", "1a00"},
    {"ZeroConnectTimeout", Build<v2::Cluster>([](auto& m) { m.mutable_connect_timeout(); }),
     "connect_timeout:<> ", "2200"},
    {"ChoiceCountOne", Build<v2::Cluster::LeastRequestLbConfig>([](auto& m) {
       // A wrapper message nests its number: field 1 with length 2 holds the inner record 08 01.
       // With a value of 0 the inner record would vanish and only 0a 00 would remain.
       m.mutable_choice_count()->set_value(1);
     }),
     "choice_count:<value:1 > ", "0a020801"},
    {"RefreshRateWithoutBase",
     Build<v2::Cluster::RefreshRate>([](auto& m) { m.mutable_max_interval()->set_seconds(1); }),
     "max_interval:<seconds:1 > ", "12020801"},
    // The deprecated Struct map is carried like the typed one.
    {"DeprecatedExtensionOptions",
     Build<v2::Cluster>([](auto& m) { (*m.mutable_extension_protocol_options())["k"]; }),
     "extension_protocol_options:<key:\"k\" value:<> > ", "9a02 05 0a016b 1200"},
};
INSTANTIATE_TEST_SUITE_P(Clusters, WireTable, testing::ValuesIn(kClusterCases), CaseName<WireCase>);

using Thresholds = v2::cluster::CircuitBreakers::Thresholds;
// The rows contrast a plain enum with a wrapper. DEFAULT is zero and leaves nothing on the wire,
// so it cannot be told from an unset priority, whereas a max_connections wrapper holding 0 still
// gives "1200" and stays distinct from no limit given.
const std::vector<WireCase> kClusterPartCases = {
    {"ThresholdsHigh", Build<Thresholds>([](auto& m) { m.set_priority(v2::core::HIGH); }),
     "priority:HIGH ", "0801"},
    {"ThresholdsDefault", Build<Thresholds>([](auto& m) { m.set_priority(v2::core::DEFAULT); }), "",
     ""},
    {"ThresholdsZeroMaxConnections",
     Build<Thresholds>([](auto& m) { m.mutable_max_connections()->set_value(0); }),
     "max_connections:<> ", "1200"},
    {"ThresholdsPriorityUnnamed",
     Build<Thresholds>([](auto& m) { m.set_priority(static_cast<v2::core::RoutingPriority>(9)); }),
     "priority:9 ", "0809"},
    {"TwoThresholdsSamePriority", Build<v2::cluster::CircuitBreakers>([](auto& m) {
       auto* a = m.add_thresholds();
       a->set_priority(v2::core::HIGH);
       a->mutable_max_connections()->set_value(1);
       // A second entry with the same priority is kept as its own element and not merged with the
       // first. The first takes 2 + 4 = 6 bytes (0a 06), the second only the two priority bytes
       // (0a 02).
       m.add_thresholds()->set_priority(v2::core::HIGH);
     }),
     "thresholds:<priority:HIGH max_connections:<value:1 > > thresholds:<priority:HIGH > ",
     "0a06 0801 12020801 0a02 0801"},
    {"OutlierOutOfRangeValues", Build<v2::cluster::OutlierDetection>([](auto& m) {
       // 150 percent is out of range in meaning, but encoding does not judge values. As a varint,
       // 150 is 96 01, since 0x16 + 1 * 128 = 150, so the wrapper is three bytes long. The
       // interval is set afterwards yet comes first, as field 2 precedes field 4.
       m.mutable_max_ejection_percent()->set_value(150);
       m.mutable_interval();
     }),
     "interval:<> max_ejection_percent:<value:150 > ", "1200 2203 089601"},
    {"FilterEmpty", Build<v2::cluster::Filter>([](auto&) {}), "", ""},
};
INSTANTIATE_TEST_SUITE_P(ClusterParts, WireTable, testing::ValuesIn(kClusterPartCases),
                         CaseName<WireCase>);

// One load assignment as the snapshot generator builds it.
void FillGeneratorAssignment(v2::ClusterLoadAssignment& m) {
  // The result is compared byte for byte by the GeneratorAssignment row and encoded again by the
  // NamedEndpoints test, so a change to any value here means updating that row's text and hex.
  m.set_cluster_name("c");
  // Each mutable call creates its level on first use, giving five nested messages. Their lengths
  // grow by two bytes per level, for a tag and a length: the socket address is 15 bytes (0f), then
  // 17 (11), 19 (13), 21 (15) and 23 (17). A longer address therefore changes every length on the
  // way out.
  auto* sa = m.add_endpoints()
                 ->add_lb_endpoints()
                 ->mutable_endpoint()
                 ->mutable_address()
                 ->mutable_socket_address();
  sa->set_address("127.0.0.1");
  // 18080 becomes the three-byte varint a0 8d 01: 0x20 + 0x0d * 128 + 1 * 16384 = 32 + 1664 +
  // 16384.
  sa->set_port_value(18080);
}

// Presence decides these rows. An empty endpoint_name is a selected oneof member and a zero weight
// is a present wrapper, so both are written with length 0. A zero priority and a false policy flag
// are plain fields and disappear.
const std::vector<WireCase> kEndpointCases = {
    {"EmptyEndpointName", Build<endpoint::LbEndpoint>([](auto& m) { m.set_endpoint_name(""); }),
     "endpoint_name:\"\" ", "2a00"},
    {"ZeroWeightPresent",
     Build<endpoint::LbEndpoint>([](auto& m) { m.mutable_load_balancing_weight(); }),
     "load_balancing_weight:<> ", "2200"},
    {"PriorityZero", Build<endpoint::LocalityLbEndpoints>([](auto& m) { m.set_priority(0); }), "",
     ""},
    {"DisableOverprovisioningFalse", Build<v2::ClusterLoadAssignment::Policy>([](auto& m) {
       m.set_disable_overprovisioning(false);
     }),
     "", ""},
    {"GeneratorAssignment", Build<v2::ClusterLoadAssignment>(FillGeneratorAssignment),
     "cluster_name:\"c\" endpoints:<lb_endpoints:<endpoint:<address:<socket_address:"
     "<address:\"127.0.0.1\" port_value:18080 > > > > > ",
     "0a0163 1217 1215 0a13 0a11 0a0f 1209 3132372e302e302e31 18a08d01"},
};
INSTANTIATE_TEST_SUITE_P(Endpoints, WireTable, testing::ValuesIn(kEndpointCases),
                         CaseName<WireCase>);

// The zero metrics differ by sign. Positive zero is the default and is left out of both columns.
// Negative zero compares equal to it, so the text is empty, but its sign bit is set and the wire
// keeps all eight bytes. Field 3 is a fixed 64-bit value (tag 0x19) in little-endian order, so the
// sign sits in the last byte, 80.
const std::vector<WireCase> kLoadReportCases = {
    {"MaxCounter", Build<endpoint::UpstreamLocalityStats>([](auto& m) {
       // The largest 64-bit value needs the longest varint, ten bytes: nine bytes of ff carry 7
       // bits each, 63 in total, and the final 01 carries the last bit.
       m.set_total_successful_requests(std::numeric_limits<uint64_t>::max());
     }),
     "total_successful_requests:18446744073709551615 ", "10 ffffffffffffffffff01"},
    {"IssuedBeforePriority", Build<endpoint::UpstreamLocalityStats>([](auto& m) {
       // The two columns use different orders. The wire goes by field number, so priority (30 is
       // field 6) precedes the issued count (40 is field 8), while the text form prints the issued
       // count first.
       m.set_total_issued_requests(3);
       m.set_priority(1);
     }),
     "total_issued_requests:3 priority:1 ", "3001 4003"},
    {"PositiveZeroMetric",
     Build<endpoint::EndpointLoadMetricStats>([](auto& m) { m.set_total_metric_value(0.0); }), "",
     ""},
    {"NegativeZeroMetric",
     Build<endpoint::EndpointLoadMetricStats>([](auto& m) { m.set_total_metric_value(-0.0); }), "",
     "19 0000000000000080"},
    {"InfiniteMetric", Build<endpoint::EndpointLoadMetricStats>([](auto& m) {
       // Infinity is 0x7ff0000000000000. Reversed into little-endian it ends in f0 7f, and the
       // negative one below ends in f0 ff because only the sign bit differs.
       m.set_total_metric_value(std::numeric_limits<double>::infinity());
     }),
     "total_metric_value:inf ", "19 000000000000f07f"},
    {"NegativeInfiniteMetric", Build<endpoint::EndpointLoadMetricStats>([](auto& m) {
       m.set_total_metric_value(-std::numeric_limits<double>::infinity());
     }),
     "total_metric_value:-inf ", "19 000000000000f0ff"},
    {"NanMetric", Build<endpoint::EndpointLoadMetricStats>([](auto& m) {
       // A fixed pattern keeps the expected bytes the same on every platform, since the sign and
       // payload of a computed NaN may vary. The text form prints plain "nan", so only the hex
       // column checks the bits.
       m.set_total_metric_value(FromBits(0x7ff8000000000000ULL));
     }),
     "total_metric_value:nan ", "19 000000000000f87f"},
    {"ClusterStatsWithoutLocalities",
     Build<endpoint::ClusterStats>([](auto& m) { m.set_cluster_name("c"); }), "cluster_name:\"c\" ",
     "0a0163"},
};
INSTANTIATE_TEST_SUITE_P(LoadReports, WireTable, testing::ValuesIn(kLoadReportCases),
                         CaseName<WireCase>);

// Covers the listener and its filter chain parts. Enum numbers without a name pass through as they
// are, and the deprecated tls_context is encoded like any other submessage.
const std::vector<WireCase> kListenerCases = {
    {"ExactBalance",
     Build<v2::Listener::ConnectionBalanceConfig>([](auto& m) { m.mutable_exact_balance(); }),
     "exact_balance:<> ", "0a00"},
    {"DrainModifyOnly",
     Build<v2::Listener>([](auto& m) { m.set_drain_type(v2::Listener::MODIFY_ONLY); }),
     "drain_type:MODIFY_ONLY ", "4001"},
    {"DrainUnnamed", Build<v2::Listener>([](auto& m) {
       m.set_drain_type(static_cast<v2::Listener::DrainType>(7));
     }),
     "drain_type:7 ", "4007"},
    {"SourceTypeUnnamed", Build<listener::FilterChainMatch>([](auto& m) {
       m.set_source_type(static_cast<listener::FilterChainMatch::ConnectionSourceType>(7));
     }),
     "source_type:7 ", "6007"},
    {"DeprecatedTlsContext", Build<listener::FilterChain>([](auto& m) {
       m.mutable_tls_context()->mutable_require_sni()->set_value(true);
     }),
     "tls_context:<require_sni:<value:true > > ", "1204 1a020801"},
    {"SourcePortsPacked", Build<listener::FilterChainMatch>([](auto& m) {
       // Repeated numbers are packed into one record: tag 3a (field 7), length 3, then 50 for 80
       // and bb 03 for 443, because 0x3b + 3 * 128 = 443. The text form still prints one item per
       // element.
       m.add_source_ports(80);
       m.add_source_ports(443);
     }),
     "source_ports:80 source_ports:443 ", "3a03 50bb03"},
    {"FalseFlagsAndWrappers", Build<v2::Listener>([](auto& m) {
       // Four false values with two outcomes. The two plain bools equal their default and leave no
       // trace, while the two wrappers stay present as empty messages, 52 00 and 5a00, so a reader
       // can tell an explicit false from no setting.
       m.set_continue_on_listener_filters_timeout(false);
       m.set_reuse_port(false);
       m.mutable_transparent()->set_value(false);
       m.mutable_freebind()->set_value(false);
     }),
     "transparent:<> freebind:<> ", "5200 5a00"},
};
INSTANTIATE_TEST_SUITE_P(Listeners, WireTable, testing::ValuesIn(kListenerCases),
                         CaseName<WireCase>);

using Fragment = v2::ScopedRouteConfiguration::Key::Fragment;
// FragmentEmptyStringKey and FragmentUnset must stay apart: an empty key that was chosen gives
// "0a00", and no choice gives no bytes at all.
const std::vector<WireCase> kRouteConfigCases = {
    {"FragmentEmptyStringKey", Build<Fragment>([](auto& m) { m.set_string_key(""); }),
     "string_key:\"\" ", "0a00"},
    {"FragmentUnset", Build<Fragment>([](auto&) {}), "", ""},
    {"ValidateClustersFalse", Build<v2::RouteConfiguration>([](auto& m) {
       m.set_most_specific_header_mutations_wins(false);
       m.mutable_validate_clusters()->set_value(false);
     }),
     "validate_clusters:<> ", "3a00"},
    {"NameVhdsValidateClusters", Build<v2::RouteConfiguration>([](auto& m) {
       // On the wire validate_clusters (3a, field 7) comes before vhds (4a, field 9), while the
       // text form prints vhds first. Sorting either column to match the other would break the
       // row.
       m.set_name("r");
       m.mutable_vhds();
       m.mutable_validate_clusters();
     }),
     "name:\"r\" vhds:<> validate_clusters:<> ", "0a0172 3a00 4a00"},
};
INSTANTIATE_TEST_SUITE_P(RouteConfigurations, WireTable, testing::ValuesIn(kRouteConfigCases),
                         CaseName<WireCase>);

// The action, the path specifier and the header match are oneofs, so an empty prefix and a false
// present_match are written, while a route with no action or a matcher with no condition writes
// only its name.
const std::vector<WireCase> kRouteCases = {
    {"NoAction", Build<route::Route>([](auto& m) { m.set_name("r"); }), "name:\"r\" ", "720172"},
    {"RedirectAfterRoute", Build<route::Route>([](auto& m) {
       m.mutable_route()->set_cluster("c");
       // Selecting the redirect discards the whole route action, including cluster "c". Only the
       // empty redirect remains, as field 3 with length 0.
       m.mutable_redirect();
     }),
     "redirect:<> ", "1a00"},
    {"EmptyPrefix", Build<route::RouteMatch>([](auto& m) { m.set_prefix(""); }), "prefix:\"\" ",
     "0a00"},
    {"PresentMatchFalse", Build<route::HeaderMatcher>([](auto& m) { m.set_present_match(false); }),
     "present_match:false ", "3800"},
    {"HeaderMatcherNoMember", Build<route::HeaderMatcher>([](auto& m) { m.set_name("h"); }),
     "name:\"h\" ", "0a0168"},
    {"RequireTlsUnnamed", Build<route::VirtualHost>([](auto& m) {
       m.set_require_tls(static_cast<route::VirtualHost::TlsRequirementType>(7));
     }),
     "require_tls:7 ", "2007"},
    {"TypedPerFilterConfigInKeyOrder", Build<route::VirtualHost>([](auto& m) {
       auto& map = *m.mutable_typed_per_filter_config();
       // Inserted as "z" then "m", written as "m" then "z". Each entry is five bytes: three for
       // the key and two for the empty value.
       map["z"];
       map["m"];
     }),
     "typed_per_filter_config:<key:\"m\" value:<> > typed_per_filter_config:<key:\"z\" value:<> > ",
     "7a05 0a016d 1200 7a05 0a017a 1200"},
    {"PerFilterConfigInKeyOrder", Build<route::Route>([](auto& m) {
       // Three keys inserted as y, b, k must come out as b, k, y, which is neither insertion order
       // nor its reverse.
       auto& map = *m.mutable_per_filter_config();
       map["y"];
       map["b"];
       map["k"];
     }),
     "per_filter_config:<key:\"b\" value:<> > per_filter_config:<key:\"k\" value:<> > "
     "per_filter_config:<key:\"y\" value:<> > ",
     "4205 0a0162 1200 4205 0a016b 1200 4205 0a0179 1200"},
    {"GeneratorVirtualHost", Build<route::VirtualHost>([](auto& m) {
       // The route record is ten bytes (1a 0a): five for the match, 0a 03 around the prefix "/",
       // and five for the action, 12 03 around cluster "c". GeneratorRouteAction in the next table
       // expects the same three inner bytes, 0a 01 63.
       m.set_name("v");
       m.add_domains("*");
       auto* r = m.add_routes();
       r->mutable_match()->set_prefix("/");
       r->mutable_route()->set_cluster("c");
     }),
     "name:\"v\" domains:\"*\" routes:<match:<prefix:\"/\" > route:<cluster:\"c\" > > ",
     "0a0176 12012a 1a0a 0a03 0a012f 1203 0a0163"},
};
INSTANTIATE_TEST_SUITE_P(Routes, WireTable, testing::ValuesIn(kRouteCases), CaseName<WireCase>);

const std::vector<WireCase> kRouteActionCases = {
    {"EmptyCluster", Build<route::RouteAction>([](auto& m) { m.set_cluster(""); }), "cluster:\"\" ",
     "0a00"},
    {"PlainFieldBeforeMember", Build<route::RouteAction>([](auto& m) {
       // The cluster is a oneof member, and members are written after the plain fields whatever
       // their number. So prefix_rewrite (2a, field 5) precedes cluster (0a, field 1), although
       // the text form prints the cluster first.
       m.set_cluster("c");
       m.set_prefix_rewrite("p");
     }),
     "cluster:\"c\" prefix_rewrite:\"p\" ", "2a0170 0a0163"},
    {"HttpsRedirectFalse",
     Build<route::RedirectAction>([](auto& m) { m.set_https_redirect(false); }),
     "https_redirect:false ", "2000"},
    {"NoSchemeMember", Build<route::RedirectAction>([](auto& m) { m.set_host_redirect("h"); }),
     "host_redirect:\"h\" ", "0a0168"},
    {"ResponseCodeUnnamed", Build<route::RedirectAction>([](auto& m) {
       m.set_response_code(static_cast<route::RedirectAction::RedirectResponseCode>(5));
     }),
     "response_code:5 ", "1805"},
    {"InternalRedirectUnnamed", Build<route::RouteAction>([](auto& m) {
       // d0 01 is a two-byte tag: 0x50 + 1 * 128 = 208 = 26 * 8, so field 26 as a varint. The
       // value 2 has no name and is printed as a number.
       m.set_internal_redirect_action(static_cast<route::RouteAction::InternalRedirectAction>(2));
     }),
     "internal_redirect_action:2 ", "d001 02"},
    {"RemoteAddressAction",
     Build<route::RateLimit::Action>([](auto& m) { m.mutable_remote_address(); }),
     "remote_address:<> ", "2200"},
    {"GeneratorRouteAction", Build<route::RouteAction>([](auto& m) { m.set_cluster("c"); }),
     "cluster:\"c\" ", "0a0163"},
};
INSTANTIATE_TEST_SUITE_P(RouteActions, WireTable, testing::ValuesIn(kRouteActionCases),
                         CaseName<WireCase>);

using Extractor = hcm::ScopedRoutes::ScopeKeyBuilder::FragmentBuilder::HeaderValueExtractor;
// Several fields here have high numbers and therefore two-byte tags: fa 01 is 250 = 31 * 8 + 2,
// field 31, and ea 01 is 234 = 29 * 8 + 2, field 29.
const std::vector<WireCase> kConnectionManagerCases = {
    {"StatPrefixAndRds", Build<hcm::HttpConnectionManager>([](auto& m) {
       m.set_stat_prefix("http");
       m.mutable_rds()->set_route_config_name("r");
     }),
     "stat_prefix:\"http\" rds:<route_config_name:\"r\" > ", "12 04 68747470 1a03 120172"},
    {"Nothing", Build<hcm::HttpConnectionManager>([](auto&) {}), "", ""},
    {"ScopedRoutesKey",
     Build<hcm::HttpConnectionManager>([](auto& m) { m.mutable_scoped_routes()->set_name("s"); }),
     "scoped_routes:<name:\"s\" > ", "fa01 03 0a0173"},
    {"MaxRequestHeadersZero", Build<hcm::HttpConnectionManager>([](auto& m) {
       // The wrapper makes an explicit zero visible: tag ea 01 followed by length 00. Without the
       // wrapper a zero could not be told from an unset limit.
       m.mutable_max_request_headers_kb()->set_value(0);
     }),
     "max_request_headers_kb:<> ", "ea01 00"},
    {"CommonOptionsAfterTracing", Build<hcm::HttpConnectionManager>([](auto& m) {
       // The setter order does not matter to either column. On the wire tracing is field 7,
       // http_protocol_options field 8 and the common options field 35 (9a 02), whereas the text
       // form prints the common options before http_protocol_options.
       m.mutable_http_protocol_options();
       m.mutable_common_http_protocol_options();
       m.mutable_tracing();
     }),
     "tracing:<> common_http_protocol_options:<> http_protocol_options:<> ", "3a00 4200 9a0200"},
    {"ClientCertDetailsAllTrue",
     Build<hcm::HttpConnectionManager::SetCurrentClientCertDetails>([](auto& m) {
       // The four flags occupy fields 3 to 6 with two bytes each. Field 2 is not used by this
       // type, which the ClientCertDetailsReserved2 row further down relies on.
       m.set_cert(true);
       m.set_chain(true);
       m.set_dns(true);
       m.set_uri(true);
     }),
     "cert:true chain:true dns:true uri:true ", "1801 2001 2801 3001"},
    {"AddUserAgentFalse", Build<hcm::HttpConnectionManager>([](auto& m) {
       m.mutable_add_user_agent()->set_value(false);
     }),
     "add_user_agent:<> ", "3200"},
    {"ExtractorIndexZero", Build<Extractor>([](auto& m) { m.set_index(0); }), "index:0 ", "1800"},
    {"ExtractorNoChoice", Build<Extractor>([](auto& m) { m.set_name("n"); }), "name:\"n\" ",
     "0a016e"},
    {"DeprecatedIdleTimeout",
     Build<hcm::HttpConnectionManager>([](auto& m) { m.mutable_idle_timeout()->set_seconds(1); }),
     "idle_timeout:<seconds:1 > ", "5a02 0801"},
};
INSTANTIATE_TEST_SUITE_P(ConnectionManager, WireTable, testing::ValuesIn(kConnectionManagerCases),
                         CaseName<WireCase>);

// Filters nest through a oneof, so a filter without parameters is recorded purely by which empty
// member is set, as in "1a00" or "2200". A filter with no member set encodes to nothing.
const std::vector<WireCase> kAccessLogFilterCases = {
    {"NoMember", Build<alf::AccessLogFilter>([](auto&) {}), "", ""},
    {"NotHealthCheck",
     Build<alf::AccessLogFilter>([](auto& m) { m.mutable_not_health_check_filter(); }),
     "not_health_check_filter:<> ", "1a00"},
    {"Traceable", Build<alf::AccessLogFilter>([](auto& m) { m.mutable_traceable_filter(); }),
     "traceable_filter:<> ", "2200"},
    {"AccessLogWithFilter", Build<alf::AccessLog>([](auto& m) {
       m.set_name("a");
       m.mutable_filter()->mutable_not_health_check_filter();
     }),
     "name:\"a\" filter:<not_health_check_filter:<> > ", "0a0161 1202 1a00"},
    {"AndOfOr", Build<alf::AccessLogFilter>([](auto& m) {
       // From the inside out: each leaf is 12 02 plus two bytes, so two leaves make 8 (3a 08), the
       // or-filter wrapper makes 10 (0a 0a) and the and-filter 12 (32 0c). The child lists have
       // different numbers, field 1 in the and-filter and field 2 in the or-filter.
       auto* ors = m.mutable_and_filter()->add_filters()->mutable_or_filter();
       ors->add_filters()->mutable_not_health_check_filter();
       ors->add_filters()->mutable_traceable_filter();
     }),
     "and_filter:<filters:<or_filter:<filters:<not_health_check_filter:<> > "
     "filters:<traceable_filter:<> > > > > ",
     "320c 0a0a 3a08 1202 1a00 1202 2200"},
    {"ComparisonEqNoValue",
     Build<alf::ComparisonFilter>([](auto& m) { m.set_op(alf::ComparisonFilter::EQ); }), "", ""},
    {"ComparisonGe",
     Build<alf::ComparisonFilter>([](auto& m) { m.set_op(alf::ComparisonFilter::GE); }), "op:GE ",
     "0801"},
    {"GrpcStatusesPacked", Build<alf::GrpcStatusFilter>([](auto& m) {
       // A repeated enum is packed like numbers: one record of two bytes, 02 and 0d. A zero status
       // such as OK is kept when it is a list element, because dropping it would change the length
       // of the list.
       m.add_statuses(alf::GrpcStatusFilter::UNKNOWN);
       m.add_statuses(alf::GrpcStatusFilter::INTERNAL);
     }),
     "statuses:UNKNOWN statuses:INTERNAL ", "0a02 020d"},
    {"GrpcStatusZeroInList",
     Build<alf::GrpcStatusFilter>([](auto& m) { m.add_statuses(alf::GrpcStatusFilter::OK); }),
     "statuses:OK ", "0a01 00"},
    {"GrpcStatusUnnamed", Build<alf::GrpcStatusFilter>([](auto& m) {
       m.add_statuses(static_cast<alf::GrpcStatusFilter::Status>(17));
     }),
     "statuses:17 ", "0a01 11"},
    {"DeprecatedConfig", Build<alf::AccessLog>([](auto& m) {
       m.set_name("a");
       m.mutable_config();
     }),
     "name:\"a\" config:<> ", "0a0161 1a00"},
    {"FlagsAnyTextInOrder", Build<alf::ResponseFlagFilter>([](auto& m) {
       // The flags are plain strings to the encoder, so text of any kind is carried, in the order
       // added and without sorting.
       m.add_flags("XX");
       m.add_flags("UH");
     }),
     "flags:\"XX\" flags:\"UH\" ", "0a02 5858 0a02 5548"},
};
INSTANTIATE_TEST_SUITE_P(AccessLogFilters, WireTable, testing::ValuesIn(kAccessLogFilterCases),
                         CaseName<WireCase>);

// As in the route action, cluster is a oneof member here: an empty name still gives "1200", while
// the zero weight, a plain number, is left out.
const std::vector<WireCase> kTcpProxyCases = {
    {"GeneratorProxy", Build<tcp::TcpProxy>([](auto& m) {
       m.set_stat_prefix("tcp");
       m.set_cluster("c");
     }),
     "stat_prefix:\"tcp\" cluster:\"c\" ", "0a03 746370 120163"},
    {"MemberAfterPlainFields", Build<tcp::TcpProxy>([](auto& m) {
       m.set_stat_prefix("s");
       m.set_cluster("c");
       // The timeout (1a, field 3) is a plain field and is written before cluster (12, field 2),
       // which waits until the plain fields are done. GeneratorProxy has no later plain field, so
       // its bytes happen to be in number order.
       m.mutable_downstream_idle_timeout()->set_seconds(1);
     }),
     "stat_prefix:\"s\" cluster:\"c\" downstream_idle_timeout:<seconds:1 > ",
     "0a0173 1a020801 120163"},
    {"EmptyCluster", Build<tcp::TcpProxy>([](auto& m) { m.set_cluster(""); }), "cluster:\"\" ",
     "1200"},
    {"ClusterWeightZero", Build<tcp::TcpProxy::WeightedCluster::ClusterWeight>([](auto& m) {
       m.set_name("c");
       m.set_weight(0);
     }),
     "name:\"c\" ", "0a0163"},
    {"DeprecatedV1TwoRoutes", Build<tcp::TcpProxy>([](auto& m) {
       // The accessor returns the same submessage on both calls, so the second route is appended
       // and not placed in a fresh message. Two routes of five bytes give the length 0a.
       m.mutable_deprecated_v1()->add_routes()->set_cluster("a");
       m.mutable_deprecated_v1()->add_routes()->set_cluster("b");
     }),
     "deprecated_v1:<routes:<cluster:\"a\" > routes:<cluster:\"b\" > > ",
     "320a 0a03 0a0161 0a03 0a0162"},
};
INSTANTIATE_TEST_SUITE_P(TcpProxy, WireTable, testing::ValuesIn(kTcpProxyCases),
                         CaseName<WireCase>);

// Each row names a type, then gives bytes of fields it knows, bytes of field numbers it does not
// define, and the text of the latter. Having no name, such a field prints by number: 60 01 is 12 *
// 8 with value 1, so "12:1". A length-delimited one prints as a quoted string, so field 1 with
// length 0 in OrFilter becomes 1:"". Giving one of these numbers to a new field makes its row
// invalid.
const std::vector<UnknownCase> kResourceUnknownCases = {
    {"CommonTlsContextReserved5", "ostrel.api.v2.auth.CommonTlsContext", "2202 6832", "2a0178",
     "5:\"x\" "},
    {"ClusterReserved12And15", "ostrel.api.v2.Cluster", "0a0163", "6001 7802", "12:1 15:2 "},
    {"RingHashReserved2", "ostrel.api.v2.Cluster.RingHashLbConfig", "1801", "1005", "2:5 "},
    {"LoadAssignmentPolicyReserved1", "ostrel.api.v2.ClusterLoadAssignment.Policy", "2801", "0803",
     "1:3 "},
    {"ListenerReserved14", "ostrel.api.v2.Listener", "0a016c", "7001", "14:1 "},
    {"ListenerFilterReserved3", "ostrel.api.v2.listener.Filter", "0a0166", "1801", "3:1 "},
    {"FilterChainMatchReserved1", "ostrel.api.v2.listener.FilterChainMatch", "4a0174", "0801",
     "1:1 "},
    {"VirtualHostReserved9", "ostrel.api.v2.route.VirtualHost", "0a0176", "4801", "9:1 "},
    {"RouteReserved6", "ostrel.api.v2.route.Route", "720172", "3001", "6:1 "},
    {"ClusterWeightReserved7", "ostrel.api.v2.route.WeightedCluster.ClusterWeight", "0a0163",
     "3801", "7:1 "},
    {"RouteMatchReserved5", "ostrel.api.v2.route.RouteMatch", "0a012f", "2801", "5:1 "},
    {"HeaderMatcherReserved2And3", "ostrel.api.v2.route.HeaderMatcher", "0a0168", "1001 1802",
     "2:1 3:2 "},
    {"RouteActionReserved", "ostrel.api.v2.route.RouteAction", "0a0163",
     "6001 800102 900103 980104 a80105 b00106", "12:1 16:2 18:3 19:4 21:5 22:6 "},
    {"ConnectionManagerReserved27",
     "ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager",
     "120468747470", "d80101", "27:1 "},
    {"ClientCertDetailsReserved2",
     "ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager."
     "SetCurrentClientCertDetails",
     "1801", "1001", "2:1 "},
    {"HttpFilterReserved3", "ostrel.config.filter.network.http_connection_manager.v2.HttpFilter",
     "0a0166", "1801", "3:1 "},
    {"OrFilterField1", "ostrel.config.filter.accesslog.v2.OrFilter", "1200", "0a00", "1:\"\" "},
};
INSTANTIATE_TEST_SUITE_P(Resources, UnknownTable, testing::ValuesIn(kResourceUnknownCases),
                         CaseName<UnknownCase>);

// Rows start from bytes: a type name, the input, the expected text and the expected bytes after
// encoding again. The last two differ from the input where decoding normalises it. A later oneof
// member replaces an earlier one, a repeated map key keeps only its last value, and the separate
// records 38 50 and 38 bb 03 come back as the packed 3a 03 50 bb 03. A NaN payload must survive
// unchanged.
const std::vector<DecodeCase> kResourceDecodeCases = {
    {"CommonTlsContextLastMemberWins", "ostrel.api.v2.auth.CommonTlsContext", "1a00 3a00",
     "validation_context_sds_secret_config:<> ", "3a00"},
    {"MapKeyTwiceKeepsLast", "ostrel.api.v2.Cluster",
     "a202 08 0a0161 1203 0a0131 a202 08 0a0161 1203 0a0132",
     "typed_extension_protocol_options:<key:\"a\" value:<type_url:\"2\" > > ",
     "a202 08 0a0161 1203 0a0132"},
    {"SourcePortsUnpacked", "ostrel.api.v2.listener.FilterChainMatch", "3850 38bb03",
     "source_ports:80 source_ports:443 ", "3a03 50bb03"},
    {"NanPayloadKeepsBits", "ostrel.api.v2.endpoint.EndpointLoadMetricStats", "19 010000000000f07f",
     "total_metric_value:nan ", "19 010000000000f07f"},
    {"HttpFilterConfigThenTyped",
     "ostrel.config.filter.network.http_connection_manager.v2.HttpFilter", "1200 2200",
     "typed_config:<> ", "2200"},
    {"HttpFilterTypedThenConfig",
     "ostrel.config.filter.network.http_connection_manager.v2.HttpFilter", "2200 1200",
     "config:<> ", "1200"},
    {"GrpcStatusesUnpacked", "ostrel.config.filter.accesslog.v2.GrpcStatusFilter", "0802 080d",
     "statuses:UNKNOWN statuses:INTERNAL ", "0a02 020d"},
    {"AccessLogConfigThenTyped", "ostrel.config.filter.accesslog.v2.AccessLog", "1a00 2200",
     "typed_config:<> ", "2200"},
    {"ConnectionManagerFromBytes",
     "ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager",
     "12 04 68747470 1a03 120172", "stat_prefix:\"http\" rds:<route_config_name:\"r\" > ",
     "12 04 68747470 1a03 120172"},
};
// The prefix Resources can be used for several fixtures because it is joined with the fixture
// name, as in Resources/DecodeTable. That also keeps these tests apart from the plain Resources
// suite at the end.
INSTANTIATE_TEST_SUITE_P(Resources, DecodeTable, testing::ValuesIn(kResourceDecodeCases),
                         CaseName<DecodeCase>);

// Each row gives a type, its bytes, a oneof name and the member expected to be set, or an empty
// string for none. Selection follows the presence of the tag and not the value, so "2a00" selects
// endpoint_name although it is empty. When two members arrive, as in ClusterTypeThenCustom, the
// last one read is reported.
const std::vector<MemberCase> kResourceMemberCases = {
    {"ClusterTypeStatic", "ostrel.api.v2.Cluster", "1000", "cluster_discovery_type", "type"},
    {"ClusterNoDiscovery", "ostrel.api.v2.Cluster", "0a0163", "cluster_discovery_type", ""},
    {"ClusterTypeThenCustom", "ostrel.api.v2.Cluster", "1003 b20203 0a0178",
     "cluster_discovery_type", "cluster_type"},
    {"LocalityWeighted", "ostrel.api.v2.Cluster.CommonLbConfig", "1a00",
     "locality_config_specifier", "locality_weighted_lb_config"},
    {"EmptyEndpointName", "ostrel.api.v2.endpoint.LbEndpoint", "2a00", "host_identifier",
     "endpoint_name"},
    {"ExactBalance", "ostrel.api.v2.Listener.ConnectionBalanceConfig", "0a00", "balance_type",
     "exact_balance"},
    {"FragmentEmptyKey", "ostrel.api.v2.ScopedRouteConfiguration.Key.Fragment", "0a00", "type",
     "string_key"},
    {"FragmentUnset", "ostrel.api.v2.ScopedRouteConfiguration.Key.Fragment", "", "type", ""},
    {"RouteNoAction", "ostrel.api.v2.route.Route", "720172", "action", ""},
    {"RouteEmptyPrefix", "ostrel.api.v2.route.RouteMatch", "0a00", "path_specifier", "prefix"},
    {"PresentMatchFalse", "ostrel.api.v2.route.HeaderMatcher", "3800", "header_match_specifier",
     "present_match"},
    {"RouteActionEmptyCluster", "ostrel.api.v2.route.RouteAction", "0a00", "cluster_specifier",
     "cluster"},
    {"HttpsRedirectFalse", "ostrel.api.v2.route.RedirectAction", "2000", "scheme_rewrite_specifier",
     "https_redirect"},
    {"RemoteAddress", "ostrel.api.v2.route.RateLimit.Action", "2200", "action_specifier",
     "remote_address"},
    {"ConnectionManagerRds",
     "ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager",
     "12 04 68747470 1a03 120172", "route_specifier", "rds"},
    {"ExtractorIndexZero",
     "ostrel.config.filter.network.http_connection_manager.v2.ScopedRoutes.ScopeKeyBuilder."
     "FragmentBuilder.HeaderValueExtractor",
     "1800", "extract_type", "index"},
    {"AccessLogFilterNone", "ostrel.config.filter.accesslog.v2.AccessLogFilter", "",
     "filter_specifier", ""},
    {"NotHealthCheck", "ostrel.config.filter.accesslog.v2.AccessLogFilter", "1a00",
     "filter_specifier", "not_health_check_filter"},
    {"Traceable", "ostrel.config.filter.accesslog.v2.AccessLogFilter", "2200", "filter_specifier",
     "traceable_filter"},
    {"TcpProxyEmptyCluster", "ostrel.config.filter.network.tcp_proxy.v2.TcpProxy", "1200",
     "cluster_specifier", "cluster"},
};
INSTANTIATE_TEST_SUITE_P(Resources, MemberTable, testing::ValuesIn(kResourceMemberCases),
                         CaseName<MemberCase>);

// Two members of different oneofs: both are written after the plain fields;
// which oneof comes first is not fixed, so the bytes are checked as a set.
TEST(RouteActions, TwoOneofsBothWrittenAndReplacedIndependently) {
  route::RouteAction m;
  // cluster and host_rewrite belong to different oneofs and prefix_rewrite to neither, so the
  // message holds all three at once.
  m.set_cluster("c");
  m.set_host_rewrite("h");
  m.set_prefix_rewrite("p");
  EXPECT_EQ(ostrel::proto::TextForm(m), "cluster:\"c\" prefix_rewrite:\"p\" host_rewrite:\"h\" ");
  std::string hex = Hex(Encoded(m));
  // Both accepted strings start with the plain field 2a 01 70. The members 0a 01 63 and 32 01 68
  // may follow in either order.
  EXPECT_TRUE(hex ==
                  "2a0170"
                  "0a0163"
                  "320168" ||
              hex ==
                  "2a0170"
                  "320168"
                  "0a0163")
      << hex;

  // Replaces cluster within its own oneof only. The host rewrite belongs to the other one and must
  // survive, which the text form and the two member checks after decoding confirm.
  m.set_cluster_header("x");
  EXPECT_EQ(ostrel::proto::TextForm(m),
            "cluster_header:\"x\" prefix_rewrite:\"p\" host_rewrite:\"h\" ");
  auto back = Decoded("ostrel.api.v2.route.RouteAction", Hex(Encoded(m)));
  // A fatal check is needed because the pointer is dereferenced next. ASSERT leaves the test at
  // once, where EXPECT would carry on into a null dereference.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(SetMember(*back, "cluster_specifier"), "cluster_header");
  EXPECT_EQ(SetMember(*back, "host_rewrite_specifier"), "host_rewrite");
}

// Deterministic encoding depends on content only, not on insertion order.
TEST(Endpoints, NamedEndpointsEncodeAlikeWhateverTheInsertionOrder) {
  v2::ClusterLoadAssignment a, b;
  a.set_cluster_name("c");
  b.set_cluster_name("c");
  // The port is the character code of the key (120 for "x", 97 for "a", 109 for "m"), so a value
  // that ended up under the wrong key would change the output.
  for (const char* k : {"x", "a", "m"})
    (*a.mutable_named_endpoints())[k].mutable_health_check_config()->set_port_value(k[0]);
  for (const char* k : {"m", "x", "a"})
    (*b.mutable_named_endpoints())[k].mutable_health_check_config()->set_port_value(k[0]);
  EXPECT_EQ(Hex(Encoded(a)), Hex(Encoded(b)));
  EXPECT_EQ(ostrel::proto::TextForm(a), ostrel::proto::TextForm(b));

  v2::ClusterLoadAssignment gen;
  FillGeneratorAssignment(gen);
  auto back = Decoded("ostrel.api.v2.ClusterLoadAssignment", Hex(Encoded(gen)));
  ASSERT_NE(back, nullptr);
  // Comparing the encodings stands in for comparing the messages, which works because the encoding
  // is deterministic.
  EXPECT_EQ(Hex(Encoded(*back)), Hex(Encoded(gen)));
}

// Rule limits act only in validation: 1001 entries above a limit of 1000.
TEST(RouteConfigurations, ListAboveRuleLimitRoundTrips) {
  v2::RouteConfiguration m;
  // All the entries are identical, so the count also shows that duplicates in a repeated field are
  // not collapsed.
  for (int i = 0; i < 1001; ++i) m.add_response_headers_to_add()->mutable_header()->set_key("k");
  auto back = Decoded("ostrel.api.v2.RouteConfiguration", Hex(Encoded(m)));
  ASSERT_NE(back, nullptr);
  // The cast does no check at run time. It is valid because the type name given to Decoded is the
  // one for this class, and the two must be changed together.
  EXPECT_EQ(static_cast<v2::RouteConfiguration&>(*back).response_headers_to_add_size(), 1001);
  EXPECT_EQ(Hex(Encoded(*back)), Hex(Encoded(m)));
}

// Getters of oneof members that are not set read as absent or zero.
TEST(Resources, MemberGettersOfUnsetMembersReadDefaults) {
  // The bytes hold only field 38, the custom cluster type named "x", so the getter for type has
  // nothing to read.
  auto cluster = Decoded("ostrel.api.v2.Cluster", "b202 03 0a0178");
  ASSERT_NE(cluster, nullptr);
  const auto& c = static_cast<v2::Cluster&>(*cluster);
  // STATIC is the zero value, so the getter answers the same for an unset type and for one set to
  // STATIC. Only asking which member is set can tell them apart, as the ClusterTypeStatic row
  // does.
  EXPECT_EQ(c.type(), v2::Cluster::STATIC);

  auto filter = Decoded("ostrel.api.v2.listener.Filter", "2200");
  ASSERT_NE(filter, nullptr);
  const auto& f = static_cast<listener::Filter&>(*filter);
  EXPECT_TRUE(f.has_typed_config());
  EXPECT_FALSE(f.has_config());

  auto redirect = Decoded("ostrel.api.v2.route.RedirectAction", "0a0168");
  ASSERT_NE(redirect, nullptr);
  // Here false means unset, since only host_redirect is in the input. The HttpsRedirectFalse rows
  // cover a false that was really set.
  EXPECT_FALSE(static_cast<route::RedirectAction&>(*redirect).https_redirect());

  auto hcm_msg =
      Decoded("ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager",
              "12 04 68747470 1a03 120172");
  ASSERT_NE(hcm_msg, nullptr);
  // The input selects rds, so the other two route members must read as absent, and the plain
  // codec_type enum falls back to its zero value, AUTO.
  const auto& h = static_cast<hcm::HttpConnectionManager&>(*hcm_msg);
  EXPECT_FALSE(h.has_route_config());
  EXPECT_FALSE(h.has_scoped_routes());
  EXPECT_EQ(h.codec_type(), hcm::HttpConnectionManager::AUTO);
  EXPECT_EQ(h.rds().route_config_name(), "r");
}

}  // namespace
}  // namespace schema_test
