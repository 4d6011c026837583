// Validators of clusters, load assignments and load reports, and listeners: each table
// case is one message and the exact text of the first violated rule, or "" when valid.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/api/v2/cds.validation.h"
#include "ostrel/api/v2/cluster.validation.h"
#include "ostrel/api/v2/cluster/circuit_breaker.validation.h"
#include "ostrel/api/v2/cluster/filter.validation.h"
#include "ostrel/api/v2/cluster/outlier_detection.validation.h"
#include "ostrel/api/v2/eds.validation.h"
#include "ostrel/api/v2/endpoint.validation.h"
#include "ostrel/api/v2/endpoint/endpoint_components.validation.h"
#include "ostrel/api/v2/endpoint/load_report.validation.h"
#include "ostrel/api/v2/lds.validation.h"
#include "ostrel/api/v2/listener.validation.h"
#include "ostrel/api/v2/listener/listener_components.validation.h"
#include "ostrel/api/v2/listener/quic_config.validation.h"
#include "ostrel/api/v2/listener/udp_listener_config.validation.h"
#include "ostrel/config/listener/v2/api_listener.validation.h"
#include "tests/validation_resources/resource_cases.h"

namespace {

using namespace resource_validation_test;  // NOLINT: case helpers and text pieces

namespace cluster = ostrel::api::v2::cluster;
namespace endpoint = ostrel::api::v2::endpoint;
namespace listener = ostrel::api::v2::listener;
namespace v2 = ostrel::api::v2;

// Expected text for an Address message whose oneof has no member set. The concatenation runs
// during static initialization and reads kRequired at that point. Cases put a parent prefix and
// kEmbedded in front of it, so this constant must stay the innermost link: "invalid Listener..."
// style prefixes belong in the case, not here.
const std::string kAddressUnset = "invalid Address.Address: " + kRequired;
// Only the reason part, without a field name, because several OutlierDetection percentages share
// it and each case supplies its own "invalid OutlierDetection.X: " prefix. Percent.Value is a
// different rule with different wording ("inside range [0, 100]"), so the two texts are not
// interchangeable.
const std::string kAtMost100 = "value must be less than or equal to 100";

// Whole Cluster messages come first, then the nested messages are validated on their own. An
// expected text reads from the outside in, one "invalid Type.Field: " link per level joined by
// kEmbedded; the routing_enabled case with 100.5 goes through CommonLbConfig, ZoneAwareLbConfig
// and RoutingEnabled before it reaches Percent.Value. Validated directly, a nested message starts
// the text at its own field. Nested types print with an underscore, as in Cluster_RefreshRate, and
// the namespace is left out, so cluster::Filter prints as plain Filter.
TEST(ClusterValidators, ClusterAndItsSettings) {
  // Most Cluster cases set name 'c' because an empty name would be reported ahead of the field
  // under test. Limits are tested on both sides: a refresh rate of 1000000 nanos equals 1ms and
  // fails the strict "greater than 1ms", 1000001 passes. Wrapper fields tell absent from zero: no
  // choice_count is valid, while "choice_count {}" is a present 0 and fails the minimum of 2. A
  // malformed duration, such as 1 second with -1 nanos, is reported as not a duration rather than
  // compared with the limit.
  RunTable({
      Expect<v2::Cluster>("nothing set", "", "invalid Cluster.Name: " + kMinBytes),
      Expect<v2::Cluster>("transport socket matches come before the name", "transport_socket_matches {}",
                          "invalid Cluster.TransportSocketMatches[0]: " + kEmbedded + "invalid Cluster_TransportSocketMatch.Name: value length must be at least 1 runes"),
      Expect<v2::Cluster>("load assignment", "name: 'c' load_assignment {}",
                          "invalid Cluster.LoadAssignment: " + kEmbedded + "invalid ClusterLoadAssignment.ClusterName: " + kMinBytes),
      Expect<v2::Cluster>("eds settings", "name: 'c' eds_cluster_config { eds_config {} }",
                          "invalid Cluster.EdsClusterConfig: " + kEmbedded + "invalid Cluster_EdsClusterConfig.EdsConfig: " + kEmbedded +
                              "invalid ConfigSource.ConfigSourceSpecifier: " + kRequired),
      Expect<v2::Cluster>("zero connect timeout", "name: 'c' connect_timeout {}", "invalid Cluster.ConnectTimeout: value must be greater than 0s"),
      Expect<v2::Cluster>("negative connect timeout", "name: 'c' connect_timeout { seconds: -1 }", "invalid Cluster.ConnectTimeout: value must be greater than 0s"),
      Expect<v2::Cluster>("one nanosecond connect timeout", "name: 'c' connect_timeout { nanos: 1 }", ""),
      Expect<v2::Cluster>("connect timeout with opposite signs", "name: 'c' connect_timeout { seconds: 1 nanos: -1 }",
                          "invalid Cluster.ConnectTimeout: " + kNotDuration + "seconds:1 nanos:-1 : seconds and nanos have different signs"),
      Expect<v2::Cluster>("connect timeout beyond the duration limits", "name: 'c' connect_timeout { seconds: 315576000001 }",
                          "invalid Cluster.ConnectTimeout: " + kNotDuration + "seconds:315576000001 : seconds out of range"),
      Expect<v2::Cluster>("deprecated lb policy value", "name: 'c' lb_policy: ORIGINAL_DST_LB", ""),
      Expect<v2::Cluster>("last lb policy value", "name: 'c' lb_policy: LOAD_BALANCING_POLICY_CONFIG", ""),
      ExpectBuilt<v2::Cluster>("lb policy 8", [](v2::Cluster& m) {
        // Without a name the expected text would be the Name violation, and the enum rule under
        // test would not be reached.
        m.set_name("c");
        // Protobuf open enums can hold a number that has no enumerator, so the cast stores 8
        // unchanged and leaves it to the validator to object. If the enum ever gains a value
        // numbered 8, this case turns valid and needs another number.
        m.set_lb_policy(static_cast<v2::Cluster::LbPolicy>(8));
      }, "invalid Cluster.LbPolicy: " + kUndefinedEnum),
      Expect<v2::Cluster>("third host fails", "name: 'c' hosts { pipe { path: 'p' } } hosts { socket_address { address: 'a' port_value: 1 } } hosts {}",
                          "invalid Cluster.Hosts[2]: " + kEmbedded + kAddressUnset),
      Expect<v2::Cluster>("health check item", "name: 'c' health_checks {}", "invalid Cluster.HealthChecks[0]: " + kEmbedded + "invalid HealthCheck.Timeout: " + kRequired),
      ExpectBuilt<v2::Cluster>("circuit breaker threshold priority", [](v2::Cluster& m) {
        m.set_name("c");
        // mutable_circuit_breakers creates the sub-message on first use, and the threshold added
        // here is the first one, which is why the expected text names Thresholds[0]. The error
        // then climbs two levels, from the threshold to CircuitBreakers to Cluster.
        auto* t = m.mutable_circuit_breakers()->add_thresholds();
        t->set_priority(static_cast<ostrel::api::v2::core::RoutingPriority>(2));
        // The largest uint32 sits next to the bad priority, yet the expected text names Priority
        // only, so this connection count is not what gets reported first.
        t->mutable_max_connections()->set_value(std::numeric_limits<uint32_t>::max());
      }, "invalid Cluster.CircuitBreakers: " + kEmbedded + "invalid CircuitBreakers.Thresholds[0]: " + kEmbedded +
             "invalid CircuitBreakers_Thresholds.Priority: " + kUndefinedEnum),
      ExpectBuilt<v2::Cluster>("deprecated tls context entered", [](v2::Cluster& m) {
        m.set_name("c");
        // One byte over the limit: 256 characters against a maximum of 255 bytes. Each 's' is a
        // single byte, so the byte length equals the count given here. The expected text shows
        // that the deprecated field is still descended into and checked by the rules of
        // UpstreamTlsContext.
        m.mutable_tls_context()->set_sni(std::string(256, 's'));
      }, "invalid Cluster.TlsContext: " + kEmbedded + "invalid UpstreamTlsContext.Sni: value length must be at most 255 bytes"),
      Expect<v2::Cluster>("dns refresh rate of exactly 1ms", "name: 'c' dns_refresh_rate { nanos: 1000000 }", "invalid Cluster.DnsRefreshRate: value must be greater than 1ms"),
      Expect<v2::Cluster>("dns refresh rate just above 1ms", "name: 'c' dns_refresh_rate { nanos: 1000001 }", ""),
      Expect<v2::Cluster>("failure refresh rate without base interval", "name: 'c' dns_failure_refresh_rate { max_interval {} }",
                          "invalid Cluster.DnsFailureRefreshRate: " + kEmbedded + "invalid Cluster_RefreshRate.BaseInterval: " + kRequired),
      ExpectBuilt<v2::Cluster>("dns lookup family 3", [](v2::Cluster& m) {
        m.set_name("c");
        // Setting the enum is enough to reach its rule, because the name is valid and the
        // remaining fields keep defaults that pass. The failure is in Cluster itself, so the text
        // has one link and no kEmbedded.
        m.set_dns_lookup_family(static_cast<v2::Cluster::DnsLookupFamily>(3));
      }, "invalid Cluster.DnsLookupFamily: " + kUndefinedEnum),
      Expect<v2::Cluster>("outlier detection", "name: 'c' outlier_detection { enforcing_consecutive_5xx { value: 101 } }",
                          "invalid Cluster.OutlierDetection: " + kEmbedded + "invalid OutlierDetection.EnforcingConsecutive_5Xx: " + kAtMost100),
      Expect<v2::Cluster>("zero cleanup interval", "name: 'c' cleanup_interval {}", "invalid Cluster.CleanupInterval: value must be greater than 0s"),
      Expect<v2::Cluster>("bind config needs its source address", "name: 'c' upstream_bind_config {}",
                          "invalid Cluster.UpstreamBindConfig: " + kEmbedded + "invalid BindConfig.SourceAddress: " + kRequired),
      ExpectBuilt<v2::Cluster>("subset selector fallback", [](v2::Cluster& m) {
        m.set_name("c");
        // The first selector keeps its defaults and must pass, so that the failure is reported at
        // index 1. This checks that the validator goes on past a valid element and that the index
        // counts from zero.
        m.mutable_lb_subset_config()->add_subset_selectors();
        // Calling mutable_lb_subset_config again returns the same sub-message, so this selector is
        // appended after the one above rather than replacing it.
        m.mutable_lb_subset_config()->add_subset_selectors()->set_fallback_policy(
            static_cast<v2::Cluster_LbSubsetConfig_LbSubsetSelector::LbSubsetSelectorFallbackPolicy>(5));
      }, "invalid Cluster.LbSubsetConfig: " + kEmbedded + "invalid Cluster_LbSubsetConfig.SubsetSelectors[1]: " + kEmbedded +
             "invalid Cluster_LbSubsetConfig_LbSubsetSelector.FallbackPolicy: " + kUndefinedEnum),
      Expect<v2::Cluster>("zone aware routing percent", "name: 'c' common_lb_config { zone_aware_lb_config { routing_enabled { value: 100.5 } } }",
                          "invalid Cluster.CommonLbConfig: " + kEmbedded + "invalid Cluster_CommonLbConfig.ZoneAwareLbConfig: " + kEmbedded +
                              "invalid Cluster_CommonLbConfig_ZoneAwareLbConfig.RoutingEnabled: " + kEmbedded + "invalid Percent.Value: value must be inside range [0, 100]"),
      Expect<v2::Cluster>("transport socket", "name: 'c' transport_socket {}",
                          "invalid Cluster.TransportSocket: " + kEmbedded + "invalid TransportSocket.Name: " + kMinBytes),
      Expect<v2::Cluster>("cluster filter", "name: 'c' filters { name: 'f' } filters { typed_config { type_url: 'x' } }",
                          "invalid Cluster.Filters[1]: " + kEmbedded + "invalid Filter.Name: " + kMinBytes),
      Expect<v2::Cluster>("lrs server", "name: 'c' lrs_server {}", "invalid Cluster.LrsServer: " + kEmbedded + "invalid ConfigSource.ConfigSourceSpecifier: " + kRequired),
      ExpectBuilt<v2::Cluster>("discovery type 5 after every plain field", [](v2::Cluster& m) {
        // This case and the next one form a pair. With a valid name the bad discovery type is what
        // gets reported; with the name left empty the same bad type is hidden behind the Name
        // violation.
        m.set_name("c");
        // The type shares a oneof with cluster_type, so setting one clears the other. Oneof
        // members are checked after the name, and the later case with both a cluster_type and a
        // least request config shows that this oneof is also checked before the load balancer one.
        m.set_type(static_cast<v2::Cluster::DiscoveryType>(5));
      }, "invalid Cluster.Type: " + kUndefinedEnum),
      ExpectBuilt<v2::Cluster>("discovery type 5 with an empty name", [](v2::Cluster& m) {
        // The name is left out on purpose, giving the message two violations. Only the Name text
        // is expected, which fixes the order of the two checks; setting a name here would turn
        // this into a copy of the previous case.
        m.set_type(static_cast<v2::Cluster::DiscoveryType>(5));
      }, "invalid Cluster.Name: " + kMinBytes),
      Expect<v2::Cluster>("discovery type EDS", "name: 'c' type: EDS", ""),
      Expect<v2::Cluster>("custom cluster type", "name: 'c' cluster_type { typed_config { type_url: 'x' } }",
                          "invalid Cluster.ClusterType: " + kEmbedded + "invalid Cluster_CustomClusterType.Name: " + kMinBytes),
      Expect<v2::Cluster>("discovery oneof before lb config oneof", "name: 'c' cluster_type {} least_request_lb_config { choice_count {} }",
                          "invalid Cluster.ClusterType: " + kEmbedded + "invalid Cluster_CustomClusterType.Name: " + kMinBytes),
      Expect<v2::Cluster>("ring hash member", "name: 'c' ring_hash_lb_config { maximum_ring_size { value: 8388609 } }",
                          "invalid Cluster.RingHashLbConfig: " + kEmbedded + "invalid Cluster_RingHashLbConfig.MaximumRingSize: value must be less than or equal to 8388608"),
      Expect<v2::Cluster>("least request member", "name: 'c' least_request_lb_config { choice_count { value: 1 } }",
                          "invalid Cluster.LeastRequestLbConfig: " + kEmbedded + "invalid Cluster_LeastRequestLbConfig.ChoiceCount: value must be greater than or equal to 2"),
      Expect<v2::Cluster>("members and fields that never fail",
                          "name: 'c' original_dst_lb_config { use_http_header: true } load_balancing_policy { policies { config {} } policies { name: '' typed_config { type_url: '?' } } } "
                          "upstream_connection_options { tcp_keepalive { keepalive_probes {} } } metadata { filter_metadata { key: 'k' value {} } } "
                          "upstream_http_protocol_options { auto_sni: true } extension_protocol_options { key: 'e' value {} } "
                          "typed_extension_protocol_options { key: 't' value { type_url: 'x' value: '\\377' } } max_requests_per_connection {}",
                          ""),

      Expect<v2::Cluster_TransportSocketMatch>("one invalid UTF-8 byte", "name: '\\377'", ""),
      Expect<v2::Cluster_TransportSocketMatch>("empty name", "match {}", "invalid Cluster_TransportSocketMatch.Name: value length must be at least 1 runes"),
      Expect<v2::Cluster_TransportSocketMatch>("socket entered", "name: 'm' transport_socket {}",
                                               "invalid Cluster_TransportSocketMatch.TransportSocket: " + kEmbedded + "invalid TransportSocket.Name: " + kMinBytes),

      Expect<v2::Cluster_RefreshRate>("base interval of 1ms", "base_interval { nanos: 1000000 }", "invalid Cluster_RefreshRate.BaseInterval: value must be greater than 1ms"),
      Expect<v2::Cluster_RefreshRate>("max interval of 1ms", "base_interval { seconds: 1 } max_interval { nanos: 1000000 }",
                                      "invalid Cluster_RefreshRate.MaxInterval: value must be greater than 1ms"),
      Expect<v2::Cluster_RefreshRate>("both just above 1ms", "base_interval { nanos: 1000001 } max_interval { nanos: 1000001 }", ""),

      Expect<v2::Cluster_RingHashLbConfig>("minimum ring size 2^23", "minimum_ring_size { value: 8388608 }", ""),
      Expect<v2::Cluster_RingHashLbConfig>("minimum ring size above 2^23", "minimum_ring_size { value: 8388609 }",
                                           "invalid Cluster_RingHashLbConfig.MinimumRingSize: value must be less than or equal to 8388608"),
      ExpectBuilt<v2::Cluster_RingHashLbConfig>("hash function before maximum", [](v2::Cluster_RingHashLbConfig& m) {
        // Both fields set here are invalid, and the expected text picks HashFunction. The case
        // therefore guards the order of checks inside Cluster_RingHashLbConfig, not just the enum
        // rule.
        m.set_hash_function(static_cast<v2::Cluster_RingHashLbConfig::HashFunction>(2));
        // 8388609 is 2^23 + 1, one above the allowed maximum. The "ring hash member" case shows
        // that this value fails when it is the sole violation, so its absence from the expected
        // text here comes from the order of the checks.
        m.mutable_maximum_ring_size()->set_value(8388609);
      }, "invalid Cluster_RingHashLbConfig.HashFunction: " + kUndefinedEnum),

      Expect<v2::Cluster_LeastRequestLbConfig>("present zero", "choice_count {}", "invalid Cluster_LeastRequestLbConfig.ChoiceCount: value must be greater than or equal to 2"),
      Expect<v2::Cluster_LeastRequestLbConfig>("two", "choice_count { value: 2 }", ""),
      Expect<v2::Cluster_LeastRequestLbConfig>("absent", "", ""),

      ExpectBuilt<v2::Cluster_LbSubsetConfig>("fallback policy 3", [](v2::Cluster_LbSubsetConfig& m) {
        // This is the fallback policy of the subset config itself. The selector inside it has a
        // separate enum with its own rule, tested above with the number 5, so a change to one
        // enum's values does not carry over to the other's case.
        m.set_fallback_policy(static_cast<v2::Cluster_LbSubsetConfig::LbSubsetFallbackPolicy>(3));
      }, "invalid Cluster_LbSubsetConfig.FallbackPolicy: " + kUndefinedEnum),
      Expect<v2::Cluster_CommonLbConfig>("panic threshold before the locality oneof", "healthy_panic_threshold { value: -1 } zone_aware_lb_config {}",
                                         "invalid Cluster_CommonLbConfig.HealthyPanicThreshold: " + kEmbedded + "invalid Percent.Value: value must be inside range [0, 100]"),
      Expect<v2::Cluster_CommonLbConfig>("locality weighted member and merge window", "locality_weighted_lb_config {} update_merge_window { seconds: -1 nanos: 1 }", ""),

      Expect<v2::UpstreamBindConfig>("source address entered", "source_address {}", "invalid UpstreamBindConfig.SourceAddress: " + kEmbedded + kAddressUnset),

      Expect<cluster::CircuitBreakers_Thresholds_RetryBudget>("budget percent", "budget_percent { value: 100.5 } min_retry_concurrency {}",
                                                              "invalid CircuitBreakers_Thresholds_RetryBudget.BudgetPercent: " + kEmbedded + "invalid Percent.Value: value must be inside range [0, 100]"),
      Expect<cluster::CircuitBreakers_Thresholds>("retry budget after priority", "priority: HIGH retry_budget { budget_percent { value: -0.5 } }",
                                                  "invalid CircuitBreakers_Thresholds.RetryBudget: " + kEmbedded + "invalid CircuitBreakers_Thresholds_RetryBudget.BudgetPercent: " +
                                                      kEmbedded + "invalid Percent.Value: value must be inside range [0, 100]"),

      Expect<cluster::Filter>("cluster filter without name", "", "invalid Filter.Name: " + kMinBytes),
      Expect<cluster::Filter>("cluster filter with any configuration", "name: 'f' typed_config { type_url: 'nothing' value: '\\001\\002' }", ""),

      Expect<cluster::OutlierDetection>("max ejection percent 101", "max_ejection_percent { value: 101 }", "invalid OutlierDetection.MaxEjectionPercent: " + kAtMost100),
      Expect<cluster::OutlierDetection>("max ejection percent 100 and large counters",
                                        "max_ejection_percent { value: 100 } consecutive_5xx { value: 4294967295 } success_rate_stdev_factor { value: 4294967295 }", ""),
      Expect<cluster::OutlierDetection>("interval before the percentages", "interval {} max_ejection_percent { value: 101 }",
                                        "invalid OutlierDetection.Interval: value must be greater than 0s"),
      Expect<cluster::OutlierDetection>("base ejection time", "base_ejection_time { nanos: -1 }", "invalid OutlierDetection.BaseEjectionTime: value must be greater than 0s"),
      Expect<cluster::OutlierDetection>("last percentage", "enforcing_failure_percentage { value: 100 } enforcing_failure_percentage_local_origin { value: 101 }",
                                        "invalid OutlierDetection.EnforcingFailurePercentageLocalOrigin: " + kAtMost100),

      Expect<v2::CdsDummy>("placeholder", "", ""),
  });
}

// Covers load assignments from the outermost message inwards, then the endpoint messages and the
// load reports. Repeated fields are reported by index and map entries by key, printed without
// quoting or escaping, so key 'x [y]' gives NamedEndpoints[x [y]]. Several cases carry two
// violations to fix the order: endpoints before named endpoints, drop overloads before the
// overprovisioning factor, and the weight of an LbEndpoint before its endpoint, although the oneof
// is declared first.
TEST(EndpointValidators, AssignmentsEndpointsAndLoadReports) {
  // Text-format fragment with no trailing space, so a case that appends another field must start
  // its own text with one. It is joined to a health-check port of 65535 to show that a filled-in
  // address and the highest allowed port pass together.
  const std::string kValidAddress = "address { socket_address { address: '127.0.0.1' port_value: 8080 } }";
  // In each map case at most one entry is invalid, so the result does not depend on protobuf's
  // unspecified map iteration order; keep it that way when adding entries. An empty Endpoint is
  // valid, as entry 'a' shows, but a present empty address is not. A present weight of 0 fails the
  // minimum of 1 while an absent weight passes. Nanos of -1000000000 lie just outside the legal
  // range of a Duration, which ends at 999999999 either way, so the malformed duration is reported
  // instead of the "greater than 0s" rule.
  RunTable({
      Expect<v2::ClusterLoadAssignment>("empty cluster name whatever the endpoints", "endpoints { priority: 999 }",
                                        "invalid ClusterLoadAssignment.ClusterName: " + kMinBytes),
      Expect<v2::ClusterLoadAssignment>("weight of the second endpoint of the first locality",
                                        "cluster_name: 'c' endpoints { lb_endpoints { endpoint {} } lb_endpoints { load_balancing_weight {} } }",
                                        "invalid ClusterLoadAssignment.Endpoints[0]: " + kEmbedded + "invalid LocalityLbEndpoints.LbEndpoints[1]: " + kEmbedded +
                                            "invalid LbEndpoint.LoadBalancingWeight: value must be greater than or equal to 1"),
      Expect<v2::ClusterLoadAssignment>("weights of 1 and absent", "cluster_name: 'c' endpoints { lb_endpoints { load_balancing_weight { value: 1 } } lb_endpoints {} }", ""),
      Expect<v2::ClusterLoadAssignment>("named endpoint b", "cluster_name: 'c' named_endpoints { key: 'a' value {} } named_endpoints { key: 'b' value { health_check_config { port_value: 70000 } } }",
                                        "invalid ClusterLoadAssignment.NamedEndpoints[b]: " + kEmbedded + "invalid Endpoint.HealthCheckConfig: " + kEmbedded +
                                            "invalid Endpoint_HealthCheckConfig.PortValue: value must be less than or equal to 65535"),
      Expect<v2::ClusterLoadAssignment>("map key printed unchanged", "cluster_name: 'c' named_endpoints { key: 'x [y]' value { address {} } }",
                                        "invalid ClusterLoadAssignment.NamedEndpoints[x [y]]: " + kEmbedded + "invalid Endpoint.Address: " + kEmbedded + kAddressUnset),
      Expect<v2::ClusterLoadAssignment>("endpoints before the named endpoints", "cluster_name: 'c' named_endpoints { key: 'a' value { address {} } } endpoints { priority: 129 }",
                                        "invalid ClusterLoadAssignment.Endpoints[0]: " + kEmbedded + "invalid LocalityLbEndpoints.Priority: value must be less than or equal to 128"),
      Expect<v2::ClusterLoadAssignment>("policy", "cluster_name: 'c' policy { overprovisioning_factor {} }",
                                        "invalid ClusterLoadAssignment.Policy: " + kEmbedded + "invalid ClusterLoadAssignment_Policy.OverprovisioningFactor: value must be greater than 0"),

      Expect<v2::ClusterLoadAssignment_Policy>("drop overloads before the factor", "overprovisioning_factor {} drop_overloads {}",
                                               "invalid ClusterLoadAssignment_Policy.DropOverloads[0]: " + kEmbedded + "invalid ClusterLoadAssignment_Policy_DropOverload.Category: " + kMinBytes),
      Expect<v2::ClusterLoadAssignment_Policy>("zero stale time", "overprovisioning_factor { value: 1 } endpoint_stale_after {}",
                                               "invalid ClusterLoadAssignment_Policy.EndpointStaleAfter: value must be greater than 0s"),
      Expect<v2::ClusterLoadAssignment_Policy>("stale time with nanos out of range", "endpoint_stale_after { nanos: -1000000000 }",
                                               "invalid ClusterLoadAssignment_Policy.EndpointStaleAfter: " + kNotDuration + "nanos:-1000000000 : nanos out of range"),
      ExpectBuilt<v2::ClusterLoadAssignment_Policy_DropOverload>("drop percentage", [](v2::ClusterLoadAssignment_Policy_DropOverload& m) {
        // An empty category breaks a rule of its own, as the case with "drop_overloads {}" shows,
        // and would be reported in place of the percentage.
        m.set_category("c");
        // A negative number checks the enum rule from below, where the other enum cases in the
        // table use numbers above the defined values. mutable_drop_percentage creates the message,
        // whose numerator stays 0 and raises no objection.
        m.mutable_drop_percentage()->set_denominator(static_cast<ostrel::type::FractionalPercent::DenominatorType>(-1));
      }, "invalid ClusterLoadAssignment_Policy_DropOverload.DropPercentage: " + kEmbedded + "invalid FractionalPercent.Denominator: " + kUndefinedEnum),

      Expect<endpoint::Endpoint>("health-check port 65536", "health_check_config { port_value: 65536 }",
                                 "invalid Endpoint.HealthCheckConfig: " + kEmbedded + "invalid Endpoint_HealthCheckConfig.PortValue: value must be less than or equal to 65535"),
      Expect<endpoint::Endpoint>("health-check port 65535", kValidAddress + " health_check_config { port_value: 65535 }", ""),
      Expect<endpoint::Endpoint>("health-check port 0", "health_check_config {}", ""),

      Expect<endpoint::LocalityLbEndpoints>("priority 128", "priority: 128 locality { region: 'r' }", ""),
      Expect<endpoint::LocalityLbEndpoints>("priority 129", "priority: 129 proximity {}", "invalid LocalityLbEndpoints.Priority: value must be less than or equal to 128"),
      Expect<endpoint::LocalityLbEndpoints>("endpoints before priority", "priority: 129 lb_endpoints { endpoint { address {} } }",
                                            "invalid LocalityLbEndpoints.LbEndpoints[0]: " + kEmbedded + "invalid LbEndpoint.Endpoint: " + kEmbedded +
                                                "invalid Endpoint.Address: " + kEmbedded + kAddressUnset),
      Expect<endpoint::LocalityLbEndpoints>("weight before priority", "priority: 129 load_balancing_weight {}",
                                            "invalid LocalityLbEndpoints.LoadBalancingWeight: value must be greater than or equal to 1"),

      Expect<endpoint::LbEndpoint>("no host identifier", "", ""),
      Expect<endpoint::LbEndpoint>("empty endpoint name", "endpoint_name: ''", ""),
      ExpectBuilt<endpoint::LbEndpoint>("undefined health status", [](endpoint::LbEndpoint& m) {
        // Unlike the enum cases that expect kUndefinedEnum, this one expects a valid result:
        // health_status carries no defined-values rule, so a number without an enumerator goes
        // through. Adding such a rule to the field would have to change this expectation.
        m.set_health_status(static_cast<ostrel::api::v2::core::HealthStatus>(99));
      }, ""),
      Expect<endpoint::LbEndpoint>("weight before the declared-first oneof", "endpoint { address {} } load_balancing_weight {}",
                                   "invalid LbEndpoint.LoadBalancingWeight: value must be greater than or equal to 1"),

      Expect<endpoint::ClusterStats>("no locality stats", "cluster_name: 'c'", "invalid ClusterStats.UpstreamLocalityStats: value must contain at least 1 item(s)"),
      Expect<endpoint::ClusterStats>("empty cluster name first", "", "invalid ClusterStats.ClusterName: " + kMinBytes),
      Expect<endpoint::ClusterStats>("one empty locality stats item", "cluster_name: 'c' upstream_locality_stats {} load_report_interval { seconds: -3 }", ""),
      Expect<endpoint::ClusterStats>("dropped requests", "cluster_name: 'c' upstream_locality_stats {} dropped_requests {}",
                                     "invalid ClusterStats.DroppedRequests[0]: " + kEmbedded + "invalid ClusterStats_DroppedRequests.Category: " + kMinBytes),
      Expect<endpoint::ClusterStats>("endpoint address deep in the locality stats",
                                     "cluster_name: 'c' upstream_locality_stats {} upstream_locality_stats { upstream_endpoint_stats { address { pipe {} } } }",
                                     "invalid ClusterStats.UpstreamLocalityStats[1]: " + kEmbedded + "invalid UpstreamLocalityStats.UpstreamEndpointStats[0]: " + kEmbedded +
                                         "invalid UpstreamEndpointStats.Address: " + kEmbedded + "invalid Address.Pipe: " + kEmbedded + "invalid Pipe.Path: " + kMinBytes),
      Expect<endpoint::UpstreamEndpointStats>("counters, metadata and metrics never fail",
                                              "total_error_requests: 5 metadata { fields { key: 'k' value { number_value: 1 } } } load_metric_stats { total_metric_value: -1 }", ""),
      ExpectBuilt<endpoint::EndpointLoadMetricStats>("NaN metric", [](endpoint::EndpointLoadMetricStats& m) {
        // NaN compares false with every number, which makes it a telling input for a
        // floating-point field. The empty expectation records that the metric value has no rule;
        // the -1 in the case above records the same for negative totals.
        m.set_total_metric_value(std::numeric_limits<double>::quiet_NaN());
      }, ""),

      Expect<v2::EdsDummy>("placeholder", "", ""),
  });
}

// Address is the first thing a Listener must have, so the opening case adds a nameless filter and
// an empty balance config and still expects the Address text. The remaining messages are validated
// on their own. Typed and struct configurations are left unopened: a type_url of an unknown type
// with arbitrary bytes is valid as long as the filter has a name.
TEST(ListenerValidators, ListenersChainsAndFilters) {
  // Nearly all the text-based Listener cases start with this fragment, because without an address
  // they would stop at the Address violation. Cases append their fields with a leading space to
  // keep the text parseable.
  const std::string kAddress = "address { socket_address { address: '127.0.0.1' port_value: 10000 } }";
  // Ports in a FilterChainMatch must lie in [1, 65535]. "destination_port {}" is a present 0 and
  // fails, while leaving the field out is valid; a source port of 0 fails at its own index, so 80
  // followed by 0 is reported as SourcePorts[1]. This is stricter than the endpoint health-check
  // port, where 0 passes. In a FilterChain the match is checked before the filters, and a prefix
  // length of 129 fails against the maximum of 128.
  RunTable({
      Expect<v2::Listener>("no address whatever else", "filter_chains { filters {} } connection_balance_config {}", "invalid Listener.Address: " + kRequired),
      Expect<v2::Listener>("address alone", kAddress, ""),
      Expect<v2::Listener>("address entered", "address { socket_address {} }",
                           "invalid Listener.Address: " + kEmbedded + "invalid Address.SocketAddress: " + kEmbedded + "invalid SocketAddress.Address: " + kMinBytes),
      Expect<v2::Listener>("second filter of the first chain", kAddress + " filter_chains { filters { name: 'a' } filters {} }",
                           "invalid Listener.FilterChains[0]: " + kEmbedded + "invalid FilterChain.Filters[1]: " + kEmbedded + "invalid Filter.Name: " + kMinBytes),
      Expect<v2::Listener>("listener filter", kAddress + " listener_filters { name: 'l' } listener_filters { typed_config {} }",
                           "invalid Listener.ListenerFilters[1]: " + kEmbedded + "invalid ListenerFilter.Name: " + kMinBytes),
      ExpectBuilt<v2::Listener>("socket option state", [](v2::Listener& m) {
        // A pipe also satisfies the required address and is shorter to build in code than a socket
        // address. The path must not be empty, since Pipe has a minimum length for it and that
        // violation would replace the expected one.
        m.mutable_address()->mutable_pipe()->set_path("/p");
        // The option is the first in the list, hence SocketOptions[0]. Only its state is set; the
        // other members keep their defaults, and the state is the violation that gets reported.
        m.add_socket_options()->set_state(static_cast<ostrel::api::v2::core::SocketOption::SocketState>(3));
      }, "invalid Listener.SocketOptions[0]: " + kEmbedded + "invalid SocketOption.State: " + kUndefinedEnum),
      Expect<v2::Listener>("balance config without member", kAddress + " connection_balance_config {}",
                           "invalid Listener.ConnectionBalanceConfig: " + kEmbedded + "invalid Listener_ConnectionBalanceConfig.BalanceType: " + kRequired),
      Expect<v2::Listener>("exact balance", kAddress + " connection_balance_config { exact_balance {} }", ""),
      ExpectBuilt<v2::Listener>("members that never fail and enums without rule", [](v2::Listener& m) {
        // The expected result is "", so the message must first meet the one requirement a Listener
        // has. Everything set below would otherwise be masked by the Address violation and the
        // case would prove nothing about it.
        m.mutable_address()->mutable_pipe()->set_path("/p");
        // Raw numbers go into two enums and the message must still be valid. Neither the drain
        // type nor the traffic direction is checked against its enumerators, in contrast to the
        // socket option state in the case above.
        m.set_drain_type(static_cast<v2::Listener::DrainType>(7));
        m.set_traffic_direction(static_cast<ostrel::api::v2::core::TrafficDirection>(9));
        // "junk" is not a resolvable type URL. The case stays valid because validation neither
        // looks up the type nor unpacks the payload.
        m.mutable_udp_listener_config()->mutable_typed_config()->set_type_url("junk");
        // The outer accessor gives the ApiListener message and the inner one its Any field of the
        // same name. The two bytes are not valid UTF-8, which a bytes field may hold, and they are
        // not parsed as a message.
        m.mutable_api_listener()->mutable_api_listener()->set_value("\xff\xfe");
        // The call is made for its side effect: asking for the mutable member marks both
        // deprecated_v1 and bind_to_port as present, with default contents.
        m.mutable_deprecated_v1()->mutable_bind_to_port();
        m.mutable_use_original_dst()->set_value(true);
        // Together with the next line this makes -1 second and +1 nanosecond, the mixed signs that
        // connect_timeout of a Cluster rejects as not a duration. It passes here because the
        // timeout has no rule, and a duration is only checked for being well formed where a rule
        // needs it.
        m.mutable_listener_filters_timeout()->set_seconds(-1);
        m.mutable_listener_filters_timeout()->set_nanos(1);
      }, ""),

      Expect<listener::FilterChainMatch>("destination port 0", "destination_port {}", "invalid FilterChainMatch.DestinationPort: value must be inside range [1, 65535]"),
      Expect<listener::FilterChainMatch>("destination port 65536", "destination_port { value: 65536 }", "invalid FilterChainMatch.DestinationPort: value must be inside range [1, 65535]"),
      Expect<listener::FilterChainMatch>("destination ports 1 and absent", "destination_port { value: 1 }", ""),
      Expect<listener::FilterChainMatch>("destination port 65535", "destination_port { value: 65535 } server_names: '' application_protocols: ''", ""),
      Expect<listener::FilterChainMatch>("second source port 0", "source_ports: 80 source_ports: 0", "invalid FilterChainMatch.SourcePorts[1]: value must be inside range [1, 65535]"),
      Expect<listener::FilterChainMatch>("source port 65536", "source_ports: 65536", "invalid FilterChainMatch.SourcePorts[0]: value must be inside range [1, 65535]"),
      Expect<listener::FilterChainMatch>("source ports at the bounds", "source_ports: 1 source_ports: 65535", ""),
      ExpectBuilt<listener::FilterChainMatch>("source type 3", [](listener::FilterChainMatch& m) {
        // Nothing else is set, which is enough, because an empty FilterChainMatch has no required
        // field. The text names SourceType directly, without an index, as the field is not
        // repeated.
        m.set_source_type(static_cast<listener::FilterChainMatch::ConnectionSourceType>(3));
      }, "invalid FilterChainMatch.SourceType: " + kUndefinedEnum),
      ExpectBuilt<listener::FilterChainMatch>("prefix ranges before source type", [](listener::FilterChainMatch& m) {
        // The bad source type is assigned first but reported second: the order of checks belongs
        // to the validator, and the order of the setters in a builder has no influence on it.
        m.set_source_type(static_cast<listener::FilterChainMatch::ConnectionSourceType>(3));
        m.add_prefix_ranges()->set_address_prefix("10.0.0.0");
        // The range added before has an address prefix and passes; this one is left empty and
        // fails, giving PrefixRanges[1]. Its absent prefix length is not a violation, so the text
        // stops at AddressPrefix.
        m.add_prefix_ranges();
      }, "invalid FilterChainMatch.PrefixRanges[1]: " + kEmbedded + "invalid CidrRange.AddressPrefix: " + kMinBytes),
      Expect<listener::FilterChainMatch>("source prefix length", "source_prefix_ranges { address_prefix: '::' prefix_len { value: 129 } }",
                                         "invalid FilterChainMatch.SourcePrefixRanges[0]: " + kEmbedded + "invalid CidrRange.PrefixLen: value must be less than or equal to 128"),

      ExpectBuilt<listener::FilterChain>("tls context before filters", [](listener::FilterChain& m) {
        // Port 443 lies within [1, 65535], so the match, which is checked first, passes and the
        // check moves on to the TLS context.
        m.mutable_filter_chain_match()->mutable_destination_port()->set_value(443);
        // 4294967296 is 2^32 seconds, exactly the upper bound printed in the expected text:
        // 1193046 hours are 4294965600 seconds, and 28 minutes 16 seconds add 1696. The range is
        // half-open, so the bound itself is already rejected, and one second less would be inside.
        m.mutable_tls_context()->mutable_session_timeout()->set_seconds(4294967296);
        // A filter without a name is a second violation. The expected text mentions only the TLS
        // context, which shows that it is checked before the filters.
        m.add_filters();
      }, "invalid FilterChain.TlsContext: " + kEmbedded + "invalid DownstreamTlsContext.SessionTimeout: value must be inside range [0s, 1193046h28m16s)"),
      Expect<listener::FilterChain>("match first", "filter_chain_match { source_ports: 0 } filters {}",
                                    "invalid FilterChain.FilterChainMatch: " + kEmbedded + "invalid FilterChainMatch.SourcePorts[0]: value must be inside range [1, 65535]"),
      Expect<listener::FilterChain>("transport socket last", "filters { name: 'f' } metadata {} transport_socket {} use_proxy_proto {}",
                                    "invalid FilterChain.TransportSocket: " + kEmbedded + "invalid TransportSocket.Name: " + kMinBytes),

      Expect<listener::ListenerFilter>("empty name", "", "invalid ListenerFilter.Name: " + kMinBytes),
      Expect<listener::ListenerFilter>("struct configuration never entered", "name: 'l' config { fields { key: 'x' value { list_value {} } } }", ""),
      Expect<listener::Filter>("any configuration never entered", "name: 'ostrel.http_connection_manager' typed_config { type_url: 'type.googleapis.com/x' value: '\\377\\377\\377' }", ""),

      Expect<listener::QuicProtocolOptions>("any content", "max_concurrent_streams {} idle_timeout { seconds: -1 } crypto_handshake_timeout { nanos: 2000000000 }", ""),
      Expect<listener::UdpListenerConfig>("any content", "udp_listener_name: '' config {}", ""),
      Expect<listener::ActiveRawUdpListenerConfig>("no fields", "", ""),
      Expect<ostrel::config::listener::v2::ApiListener>("any content", "api_listener { type_url: 'x' value: '\\000' }", ""),
      Expect<v2::LdsDummy>("placeholder", "", ""),
  });
}

}  // namespace
