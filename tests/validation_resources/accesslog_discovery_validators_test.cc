// Validators of access-log entries, the access-log service messages and sinks, and of
// the discovery, health-discovery and runtime messages; also the parts of the error
// values that callers read (type name, field, reason, cause, key).
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/api/v2/cluster.validation.h"
#include "ostrel/api/v2/cluster/filter.validation.h"
#include "ostrel/api/v2/discovery.validation.h"
#include "ostrel/api/v2/listener.validation.h"
#include "ostrel/api/v2/listener/listener_components.validation.h"
#include "ostrel/api/v2/scoped_route.validation.h"
#include "ostrel/config/accesslog/v2/als.validation.h"
#include "ostrel/config/accesslog/v2/file.validation.h"
#include "ostrel/data/accesslog/v2/accesslog.validation.h"
#include "ostrel/service/accesslog/v2/als.validation.h"
#include "ostrel/service/discovery/v2/ads.validation.h"
#include "ostrel/service/discovery/v2/hds.validation.h"
#include "ostrel/service/discovery/v2/rtds.validation.h"
#include "ostrel/service/discovery/v2/sds.validation.h"
#include "tests/validation_resources/resource_cases.h"

namespace {

using namespace resource_validation_test;  // NOLINT: case helpers and text pieces

namespace data = ostrel::data::accesslog::v2;
namespace als = ostrel::service::accesslog::v2;
namespace sink = ostrel::config::accesslog::v2;
namespace discovery = ostrel::service::discovery::v2;
namespace v2 = ostrel::api::v2;

// The innermost part of several expected texts. The range excludes 0 and includes 1, so the proto3
// default of an unset sample_rate already fails it.
const std::string kSampleRate = "invalid AccessLogCommon.SampleRate: value must be inside range (0, 1]";
// Starts at the level that owns the port; rows put the text of the enclosing levels in front of
// it.
const std::string kPortAbove = "invalid Endpoint_HealthCheckConfig.PortValue: value must be less than or equal to 65535";

// Makes a builder for one sample rate, so that values such as the next double above 1, negative
// zero, infinity and NaN reach the field exactly as C++ produces them, with no decimal text in
// between.
std::function<void(data::AccessLogCommon&)> SampleRate(double rate) {
  // The rate is captured by value because the returned function runs after this call has ended.
  return [rate](data::AccessLogCommon& m) { m.set_sample_rate(rate); };
}

// Rows that expect "" must validate; the others must fail with exactly the given text. That text
// is assembled from the outside in: each enclosing message adds "invalid Type.Field: " and
// kEmbedded before the text of the level below. A sample rate of 0 inside an entry thus reads as
// the HTTPAccessLogEntry.CommonProperties part, then kEmbedded, then kSampleRate.
TEST(AccessLogEntryValidators, EntriesServiceAndSinks) {
  // A valid identifier with a trailing space, so that further text can be appended directly. Rows
  // about log entries use it to keep the identifier from being the reason for a failure. It isn't
  // required, as the row with one tcp entry and no identifier passes.
  const std::string kIdentifier = "identifier { node { id: 'n' } log_name: 'l' } ";
  // Presence decides many rows: an absent common_properties passes, an empty one fails on its
  // sample rate of 0. An absent flush interval passes, an empty one is 0s and fails, and one
  // nanosecond is enough. A message with two faults reports one: identifier {} lacks both node and
  // log name, and the node is named. A duration that can't be converted is reported as such before
  // its value is compared, so -315576000001 seconds gives the seconds error and not "greater than
  // 0s".
  RunTable({
      Expect<data::HTTPAccessLogEntry>("sample rate left at 0", "common_properties {}",
                                       "invalid HTTPAccessLogEntry.CommonProperties: " + kEmbedded + kSampleRate),
      Expect<data::HTTPAccessLogEntry>("without common properties", "response { response_code { value: 999 } }", ""),
      Expect<data::HTTPAccessLogEntry>("last request method", "common_properties { sample_rate: 1 } request { request_method: PATCH }", ""),
      ExpectBuilt<data::HTTPAccessLogEntry>("request method 10", [](data::HTTPAccessLogEntry& m) {
        // A rate inside the range keeps common_properties valid, so the expected failure can only
        // come from the request.
        m.mutable_common_properties()->set_sample_rate(0.5);
        // The cast is needed because the row wants a number that the enum does not define; proto3
        // enum fields keep such numbers instead of dropping them. The neighbouring row shows that
        // PATCH, a defined method, passes.
        m.mutable_request()->set_request_method(static_cast<ostrel::api::v2::core::RequestMethod>(10));
      }, "invalid HTTPAccessLogEntry.Request: " + kEmbedded + "invalid HTTPRequestProperties.RequestMethod: " + kUndefinedEnum),
      ExpectBuilt<data::HTTPAccessLogEntry>("protocol version without rule", [](data::HTTPAccessLogEntry& m) {
        // This field carries no rule, so a number outside the enum is accepted, unlike the request
        // method in the row before. The entry has no common_properties either, which is also
        // allowed. The sample rate rows that follow walk along the edges of the range: the
        // smallest positive double passes and the first double above 1 fails. Negative zero
        // compares equal to 0 and fails. NaN is expected to pass, which holds as long as the check
        // rejects on "at most 0 or above 1", both false for NaN; rewriting it as "not inside the
        // range" would change that result.
        m.set_protocol_version(static_cast<data::HTTPAccessLogEntry::HTTPVersion>(77));
      }, ""),

      ExpectBuilt<data::AccessLogCommon>("sample rate 1", SampleRate(1), ""),
      ExpectBuilt<data::AccessLogCommon>("sample rate 0.0001", SampleRate(0.0001), ""),
      ExpectBuilt<data::AccessLogCommon>("smallest positive sample rate", SampleRate(std::numeric_limits<double>::denorm_min()), ""),
      ExpectBuilt<data::AccessLogCommon>("sample rate 1.0000001", SampleRate(1.0000001), kSampleRate),
      ExpectBuilt<data::AccessLogCommon>("sample rate just above 1", SampleRate(std::nextafter(1.0, 2.0)), kSampleRate),
      ExpectBuilt<data::AccessLogCommon>("sample rate -0.5", SampleRate(-0.5), kSampleRate),
      ExpectBuilt<data::AccessLogCommon>("negative zero sample rate", SampleRate(-0.0), kSampleRate),
      ExpectBuilt<data::AccessLogCommon>("NaN sample rate", SampleRate(std::numeric_limits<double>::quiet_NaN()), ""),
      ExpectBuilt<data::AccessLogCommon>("infinite sample rate", SampleRate(std::numeric_limits<double>::infinity()), kSampleRate),
      Expect<data::AccessLogCommon>("addresses after the sample rate", "sample_rate: 0.5 downstream_local_address { socket_address { address: '' } }",
                                    "invalid AccessLogCommon.DownstreamLocalAddress: " + kEmbedded + "invalid Address.SocketAddress: " + kEmbedded +
                                        "invalid SocketAddress.Address: " + kMinBytes),
      Expect<data::AccessLogCommon>("last address", "sample_rate: 0.5 downstream_direct_remote_address {}",
                                    "invalid AccessLogCommon.DownstreamDirectRemoteAddress: " + kEmbedded + "invalid Address.Address: " + kRequired),
      Expect<data::AccessLogCommon>("fields without rules and members that never fail",
                                    "sample_rate: 0.5 start_time { seconds: -99999999999 } time_to_last_rx_byte { seconds: 1 nanos: -1 } "
                                    "response_flags { unauthorized_details { reason: EXTERNAL_SERVICE } } tls_properties { tls_cipher_suite {} "
                                    "peer_certificate_properties { subject_alt_name { uri: '' } } } filter_state_objects { key: 'k' value { type_url: '?' } }",
                                    ""),

      Expect<data::TCPAccessLogEntry>("any connection properties", "common_properties { sample_rate: 1 } connection_properties { received_bytes: 18446744073709551615 }", ""),

      Expect<als::StreamAccessLogsMessage>("no log entries", kIdentifier, "invalid StreamAccessLogsMessage.LogEntries: " + kRequired),
      Expect<als::StreamAccessLogsMessage>("empty http logs", kIdentifier + "http_logs {}",
                                           "invalid StreamAccessLogsMessage.HttpLogs: " + kEmbedded +
                                               "invalid StreamAccessLogsMessage_HTTPAccessLogEntries.LogEntry: value must contain at least 1 item(s)"),
      Expect<als::StreamAccessLogsMessage>("empty tcp logs", kIdentifier + "tcp_logs {}",
                                           "invalid StreamAccessLogsMessage.TcpLogs: " + kEmbedded +
                                               "invalid StreamAccessLogsMessage_TCPAccessLogEntries.LogEntry: value must contain at least 1 item(s)"),
      Expect<als::StreamAccessLogsMessage>("no identifier and one tcp entry", "tcp_logs { log_entry { common_properties { sample_rate: 1 } } }", ""),
      Expect<als::StreamAccessLogsMessage>("identifier without node, empty log name", "identifier {} tcp_logs { log_entry {} }",
                                           "invalid StreamAccessLogsMessage.Identifier: " + kEmbedded + "invalid StreamAccessLogsMessage_Identifier.Node: " + kRequired),
      Expect<als::StreamAccessLogsMessage>("identifier with empty log name", "identifier { node {} } tcp_logs { log_entry {} }",
                                           "invalid StreamAccessLogsMessage.Identifier: " + kEmbedded + "invalid StreamAccessLogsMessage_Identifier.LogName: " + kMinBytes),
      Expect<als::StreamAccessLogsMessage>("second http entry sample rate",
                                           kIdentifier + "http_logs { log_entry { common_properties { sample_rate: 1 } } log_entry { common_properties {} } }",
                                           "invalid StreamAccessLogsMessage.HttpLogs: " + kEmbedded + "invalid StreamAccessLogsMessage_HTTPAccessLogEntries.LogEntry[1]: " +
                                               kEmbedded + "invalid HTTPAccessLogEntry.CommonProperties: " + kEmbedded + kSampleRate),
      Expect<als::StreamAccessLogsResponse>("no fields", "", ""),

      Expect<sink::CommonGrpcAccessLogConfig>("empty log name first", "buffer_flush_interval {}", "invalid CommonGrpcAccessLogConfig.LogName: " + kMinBytes),
      Expect<sink::CommonGrpcAccessLogConfig>("no grpc service", "log_name: 'l'", "invalid CommonGrpcAccessLogConfig.GrpcService: " + kRequired),
      Expect<sink::CommonGrpcAccessLogConfig>("grpc service entered", "log_name: 'l' grpc_service { ostrel_grpc {} }",
                                              "invalid CommonGrpcAccessLogConfig.GrpcService: " + kEmbedded + "invalid GrpcService.OstrelGrpc: " + kEmbedded +
                                                  "invalid GrpcService_OstrelGrpc.ClusterName: " + kMinBytes),
      Expect<sink::CommonGrpcAccessLogConfig>("zero flush interval", "log_name: 'l' grpc_service { ostrel_grpc { cluster_name: 'xds_cluster' } } buffer_flush_interval {}",
                                              "invalid CommonGrpcAccessLogConfig.BufferFlushInterval: value must be greater than 0s"),
      Expect<sink::CommonGrpcAccessLogConfig>("one nanosecond", "log_name: 'l' grpc_service { ostrel_grpc { cluster_name: 'c' } } buffer_flush_interval { nanos: 1 }", ""),
      Expect<sink::CommonGrpcAccessLogConfig>("absent interval", "log_name: 'l' grpc_service { ostrel_grpc { cluster_name: 'c' } } buffer_size_bytes {}", ""),
      Expect<sink::CommonGrpcAccessLogConfig>("opposite signs", "log_name: 'l' grpc_service { ostrel_grpc { cluster_name: 'c' } } buffer_flush_interval { seconds: 1 nanos: -1 }",
                                              "invalid CommonGrpcAccessLogConfig.BufferFlushInterval: " + kNotDuration + "seconds:1 nanos:-1 : seconds and nanos have different signs"),
      Expect<sink::CommonGrpcAccessLogConfig>("seconds below the limit", "log_name: 'l' grpc_service { ostrel_grpc { cluster_name: 'c' } } buffer_flush_interval { seconds: -315576000001 }",
                                              "invalid CommonGrpcAccessLogConfig.BufferFlushInterval: " + kNotDuration + "seconds:-315576000001 : seconds out of range"),
      Expect<sink::HttpGrpcAccessLogConfig>("no common config", "additional_request_headers_to_log: ''", "invalid HttpGrpcAccessLogConfig.CommonConfig: " + kRequired),
      Expect<sink::HttpGrpcAccessLogConfig>("common config entered", "common_config {}",
                                            "invalid HttpGrpcAccessLogConfig.CommonConfig: " + kEmbedded + "invalid CommonGrpcAccessLogConfig.LogName: " + kMinBytes),
      Expect<sink::TcpGrpcAccessLogConfig>("no common config", "", "invalid TcpGrpcAccessLogConfig.CommonConfig: " + kRequired),

      Expect<sink::FileAccessLog>("empty path", "format: 'x'", "invalid FileAccessLog.Path: " + kMinBytes),
      Expect<sink::FileAccessLog>("path and no format", "path: '/dev/stdout'", ""),
      Expect<sink::FileAccessLog>("path and a json format", "path: '/p' json_format { fields { key: 'a' value { string_value: '%START_TIME%' } } }", ""),
  });
}

// Many of these messages have few rules or none, so a good part of the table shows what must be
// let through: undefined enum numbers, empty type URLs, a negative interval. The failing rows
// mostly check how an error deep inside repeated and nested messages is labelled on its way out.
TEST(DiscoveryValidators, DiscoveryHealthAndRuntime) {
  // Covers two levels, an Endpoint whose Address is present but has no member chosen. An endpoint
  // with no address at all is valid, as the "endpoint without address" row shows, so the empty
  // address {} is what triggers this text.
  const std::string kEndpointUnaddressed = "invalid Endpoint.Address: " + kEmbedded + "invalid Address.Address: " + kRequired;
  // Indexes in the expected texts count from 0 and name the failing element: two endpoints with
  // the second one bad give Endpoints[1], and the third health entry gives EndpointsHealth[2].
  // Ports are tried on both sides of the limit, 65535 passing and 65536 failing. In
  // ClusterHealthCheck both lists hold a bad element and the health check is the one reported, so
  // swapping the order of those checks would break that row. An empty health check lacks its
  // timeout first; once the timeout is set, the missing interval is reported. Doubled backslashes
  // leave the escape for the text parser to decode.
  RunTable({
      Expect<discovery::Runtime>("empty name whatever the layer", "layer { fields { key: 'k' value {} } }", "invalid Runtime.Name: " + kMinBytes),
      Expect<discovery::Runtime>("one-byte name and no layer", "name: 'r'", ""),
      Expect<discovery::Runtime>("one-byte name and a layer", "name: 'r' layer { fields { key: 'k' value { struct_value {} } } }", ""),
      Expect<discovery::RtdsDummy>("placeholder", "", ""),
      Expect<discovery::AdsDummy>("placeholder", "", ""),
      Expect<discovery::SdsDummy>("placeholder", "", ""),

      Expect<v2::DiscoveryRequest>("anything", "node {} type_url: '' error_detail { code: 99 message: 'x' details { type_url: '?' } }", ""),
      Expect<v2::DiscoveryResponse>("anything", "resources { type_url: 'x' value: '\\377' } control_plane {}", ""),
      Expect<v2::DeltaDiscoveryRequest>("anything", "node { user_agent_build_version {} } initial_resource_versions { key: '' value: '' }", ""),
      Expect<v2::DeltaDiscoveryResponse>("anything", "resources {} resources { resource { type_url: 'q' } }", ""),
      Expect<v2::Resource>("any packed resource", "resource { type_url: 'ostrel.api.v2.Cluster' value: '\\012\\000' }", ""),

      ExpectBuilt<discovery::HealthCheckRequest>("undefined protocols", [](discovery::HealthCheckRequest& m) {
        // Fills the node as well, so the request is populated on both sides and still has to pass.
        m.mutable_node()->set_id("n");
        // The number 42 stands outside the enum. The repeated protocols field has no rule on its
        // elements, so neither the request nor the nested capability may report it.
        m.mutable_capability()->add_health_check_protocols(static_cast<discovery::Capability::Protocol>(42));
      }, ""),
      ExpectBuilt<discovery::Capability>("undefined protocols", [](discovery::Capability& m) {
        // The same field checked directly on Capability, without the request around it. Protobuf
        // enums are 32-bit signed integers, so a negative number can be stored too and has to pass
        // as well.
        m.add_health_check_protocols(static_cast<discovery::Capability::Protocol>(-3));
      }, ""),

      Expect<discovery::LocalityEndpoints>("second endpoint port 70000", "endpoints {} endpoints { health_check_config { port_value: 70000 } }",
                                           "invalid LocalityEndpoints.Endpoints[1]: " + kEmbedded + "invalid Endpoint.HealthCheckConfig: " + kEmbedded + kPortAbove),
      Expect<discovery::LocalityEndpoints>("second endpoint port 65535", "locality {} endpoints {} endpoints { health_check_config { port_value: 65535 } }", ""),

      Expect<discovery::EndpointHealth>("address without member", "endpoint { address {} }", "invalid EndpointHealth.Endpoint: " + kEmbedded + kEndpointUnaddressed),
      Expect<discovery::EndpointHealth>("endpoint without address", "endpoint {} health_status: DRAINING", ""),

      Expect<discovery::ClusterHealthCheck>("health check before locality endpoints", "health_checks {} locality_endpoints { endpoints { address {} } }",
                                            "invalid ClusterHealthCheck.HealthChecks[0]: " + kEmbedded + "invalid HealthCheck.Timeout: " + kRequired),
      Expect<discovery::ClusterHealthCheck>("locality endpoints", "cluster_name: '' locality_endpoints {} locality_endpoints { endpoints { address {} } }",
                                            "invalid ClusterHealthCheck.LocalityEndpoints[1]: " + kEmbedded + "invalid LocalityEndpoints.Endpoints[0]: " + kEmbedded +
                                                kEndpointUnaddressed),

      Expect<discovery::HealthCheckSpecifier>("negative interval and no checks", "interval { seconds: -5 }", ""),
      Expect<discovery::HealthCheckSpecifier>("cluster health check item", "cluster_health_checks {} cluster_health_checks { health_checks { timeout { seconds: 1 } } }",
                                              "invalid HealthCheckSpecifier.ClusterHealthChecks[1]: " + kEmbedded + "invalid ClusterHealthCheck.HealthChecks[0]: " + kEmbedded +
                                                  "invalid HealthCheck.Interval: " + kRequired),

      Expect<discovery::HealthCheckRequestOrEndpointHealthResponse>("no member", "", ""),
      Expect<discovery::HealthCheckRequestOrEndpointHealthResponse>("request member", "health_check_request { node {} capability {} }", ""),
      Expect<discovery::HealthCheckRequestOrEndpointHealthResponse>("third health entry",
                                                                    "endpoint_health_response { endpoints_health {} endpoints_health { endpoint {} } "
                                                                    "endpoints_health { endpoint { health_check_config { port_value: 65536 } } } }",
                                                                    "invalid HealthCheckRequestOrEndpointHealthResponse.EndpointHealthResponse: " + kEmbedded +
                                                                        "invalid EndpointHealthResponse.EndpointsHealth[2]: " + kEmbedded + "invalid EndpointHealth.Endpoint: " +
                                                                        kEmbedded + "invalid Endpoint.HealthCheckConfig: " + kEmbedded + kPortAbove),
  });
}

// Error types of equal names in two packages stay apart, and nested binding
// names join with underscores. The parts of a cluster's error chains (a
// filter's failure, a duration's) are in the runtime's error-shape table.
TEST(ResourceValidationErrors, SameNamedTypesAndNestedNames) {
  // The listener filter has its own error type of the same name and an identical text.
  const auto listener_err = ostrel::api::v2::listener::Validate(ostrel::api::v2::listener::Filter());
  // The lines below read through the pointer, so a missing error has to end the test here.
  ASSERT_NE(listener_err, nullptr);
  // The cast is what tells the two packages apart: the error must be the listener's class.
  EXPECT_NE(dynamic_cast<const ostrel::api::v2::listener::FilterValidationError*>(listener_err.get()), nullptr);
  // It must not be the cluster's class as well. If both packages shared one error type, or one
  // derived from the other, code that picks its handling by type could take a listener failure for
  // a cluster failure.
  EXPECT_EQ(dynamic_cast<const ostrel::api::v2::cluster::FilterValidationError*>(listener_err.get()), nullptr);
  // The name leaves out the package, so it is the same string for both filter types and can't be
  // used to tell them apart.
  EXPECT_EQ(listener_err->ErrorName(), "FilterValidationError");
  // The text has the same limit: it begins with the bare message name, Filter, and matches the
  // text that the runtime test expects for a cluster filter without a name.
  EXPECT_EQ(listener_err->Error(), "invalid Filter.Name: " + kMinBytes);

  // A nested binding name joins the enclosing names with underscores.
  const auto rate_err = v2::Validate(v2::Cluster_RefreshRate());
  // A default refresh rate must fail, but which rule it breaks does not matter here; the failure
  // is only a way to obtain an error object of the nested type.
  ASSERT_NE(rate_err, nullptr);
  // Built from the enclosing message Cluster, an underscore, the nested RefreshRate and the suffix
  // ValidationError. Callers that match on the name depend on this exact form.
  EXPECT_EQ(rate_err->ErrorName(), "Cluster_RefreshRateValidationError");
}

// The overloads that take a pointer treat null as "nothing to check" and return no error. Whether
// a submessage has to be there is a rule of the message that holds it, reported there as a
// required field. The casts choose the overload, since a bare nullptr carries no message type to
// choose by.
TEST(ResourceValidationErrors, AbsentMessagesAreValid) {
  EXPECT_EQ(v2::Validate(static_cast<const v2::Cluster*>(nullptr)), nullptr);
  EXPECT_EQ(v2::Validate(static_cast<const v2::Listener*>(nullptr)), nullptr);
  EXPECT_EQ(v2::Validate(static_cast<const v2::ScopedRouteConfiguration*>(nullptr)), nullptr);
  // Nested types have the pointer overload too. The result agrees with the table above, where a
  // log message without an identifier passes while an empty identifier fails for its missing node.
  EXPECT_EQ(als::Validate(static_cast<const als::StreamAccessLogsMessage_Identifier*>(nullptr)), nullptr);
  // Three outcomes for the same config belong together: null is valid here, an empty one fails on
  // LogName, and an absent one makes HttpGrpcAccessLogConfig fail because its CommonConfig is
  // required. Returning an error for null would mix up the last case with the first.
  EXPECT_EQ(sink::Validate(static_cast<const sink::CommonGrpcAccessLogConfig*>(nullptr)), nullptr);
  // Null differs from a default object: a Runtime that exists but has an empty name fails in the
  // discovery table.
  EXPECT_EQ(discovery::Validate(static_cast<const discovery::Runtime*>(nullptr)), nullptr);
}

}  // namespace
