// Validators of the core and common messages: one table per schema area, each case a
// message and the exact error text (first violated rule) or "" for valid.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/api/v2/cluster.validation.h"
#include "ostrel/api/v2/core/address.validation.h"
#include "ostrel/api/v2/core/base.validation.h"
#include "ostrel/api/v2/core/config_source.validation.h"
#include "ostrel/api/v2/core/grpc_service.validation.h"
#include "ostrel/api/v2/core/health_check.validation.h"
#include "ostrel/api/v2/core/http_uri.validation.h"
#include "ostrel/api/v2/core/protocol.validation.h"
#include "ostrel/api/v2/endpoint.validation.h"
#include "ostrel/api/v2/listener/listener_components.validation.h"
#include "ostrel/config/filter/accesslog/v2/accesslog.validation.h"
#include "ostrel/type/hash_policy.validation.h"
#include "ostrel/type/http_status.validation.h"
#include "ostrel/type/matcher/metadata.validation.h"
#include "ostrel/type/matcher/number.validation.h"
#include "ostrel/type/matcher/regex.validation.h"
#include "ostrel/type/matcher/string.validation.h"
#include "ostrel/type/matcher/value.validation.h"
#include "ostrel/type/metadata/v2/metadata.validation.h"
#include "ostrel/type/percent.validation.h"
#include "ostrel/type/range.validation.h"
#include "ostrel/type/semantic_version.validation.h"
#include "ostrel/type/token_bucket.validation.h"
#include "ostrel/type/tracing/v2/custom_tag.validation.h"
#include "tests/validation/case_table.h"

namespace {

using validation_test::Case;
using validation_test::Expect;
using validation_test::RunTable;

namespace core = ostrel::api::v2::core;
namespace type = ostrel::type;
namespace matcher = ostrel::type::matcher;

// The shared start of the error for a Duration that cannot be converted. The expected texts append
// the duration's own text form and then the reason, as in "seconds:1 nanos:-1 : seconds and nanos
// have different signs". The spacing is part of the comparison, including the two spaces before
// "is out of range" in the int64 case below.
const std::string kNoDuration = "value is not a valid duration | caused by: duration: ";

// The pointer form of Validate takes null as an absent message and returns no error. Whether a
// field may be absent is therefore for the enclosing message to say: an HttpUri without its
// timeout fails with "value is required", while an absent optional message passes.
TEST(FrameworkValidators, AbsentMessagesAreValid) {
  // The cast names the message type, which a bare nullptr would not do.
  EXPECT_EQ(core::Validate(static_cast<const core::HttpUri*>(nullptr)), nullptr);
  EXPECT_EQ(core::Validate(static_cast<const core::HealthCheck*>(nullptr)), nullptr);
  EXPECT_EQ(type::Validate(static_cast<const type::Int64Range*>(nullptr)), nullptr);
}

// Validate reports one error, the first rule broken, so the cases with several faults pin the
// order of the checks: uri, then timeout, then the required oneof. A duration must first be valid
// in itself before its lower bound counts. The limits are 315576000000 seconds either way and
// 999999999 nanos, and each is missed by one here. It must also fit in signed 64-bit nanoseconds:
// 10000000000 s is 10^19 ns and too large, while 9223372036 s and 854775807 ns make exactly 2^63 -
// 1 and pass.
TEST(FrameworkValidators, HttpUriOrderAndDurations) {
  // An empty "timeout {}" is a present duration of zero, which satisfies both "required" and the
  // bound of at least 0s, so those cases reach the rule they are after. A text that does not parse
  // makes the case return "<bad test input>", so a typing error in a message cannot pass for a
  // valid one.
  RunTable({
      Expect<core::HttpUri>("empty uri before absent timeout", "", "invalid HttpUri.Uri: value length must be at least 1 bytes"),
      Expect<core::HttpUri>("plain timeout before oneof", "uri: 'u' cluster: 'c'", "invalid HttpUri.Timeout: value is required"),
      Expect<core::HttpUri>("required oneof unset", "uri: 'u' timeout {}", "invalid HttpUri.HttpUpstreamType: value is required"),
      Expect<core::HttpUri>("empty cluster member", "uri: 'u' timeout {} cluster: ''", "invalid HttpUri.Cluster: value length must be at least 1 bytes"),
      Expect<core::HttpUri>("valid", "uri: 'u' timeout {} cluster: 'c'", ""),
      Expect<core::HttpUri>("negative timeout", "uri: 'u' timeout { seconds: -1 } cluster: 'c'", "invalid HttpUri.Timeout: value must be greater than or equal to 0s"),
      Expect<core::HttpUri>("seconds above range", "uri: 'u' timeout { seconds: 315576000001 } cluster: 'c'",
                            "invalid HttpUri.Timeout: " + kNoDuration + "seconds:315576000001 : seconds out of range"),
      Expect<core::HttpUri>("seconds below range", "uri: 'u' timeout { seconds: -315576000001 } cluster: 'c'",
                            "invalid HttpUri.Timeout: " + kNoDuration + "seconds:-315576000001 : seconds out of range"),
      Expect<core::HttpUri>("nanos out of range", "uri: 'u' timeout { nanos: 1000000000 } cluster: 'c'",
                            "invalid HttpUri.Timeout: " + kNoDuration + "nanos:1000000000 : nanos out of range"),
      Expect<core::HttpUri>("opposite signs", "uri: 'u' timeout { seconds: 1 nanos: -1 } cluster: 'c'",
                            "invalid HttpUri.Timeout: " + kNoDuration + "seconds:1 nanos:-1 : seconds and nanos have different signs"),
      Expect<core::HttpUri>("beyond int64 nanoseconds", "uri: 'u' timeout { seconds: 10000000000 } cluster: 'c'",
                            "invalid HttpUri.Timeout: " + kNoDuration + "seconds:10000000000  is out of range for a signed 64-bit nanosecond count"),
      Expect<core::HttpUri>("largest convertible", "uri: 'u' timeout { seconds: 9223372036 nanos: 854775807 } cluster: 'c'", ""),
  });
}

// Bounds, enum rules and wrapper fields of the small shared types. Several cases break more than
// one rule on purpose. A TokenBucket with only "tokens_per_fill { value: 0 }" has a zero
// max_tokens, a zero wrapper and no interval, and max_tokens must be named; with max_tokens set to
// 1, the wrapper is named before the missing interval. An HttpStatus with code 0 must fail on the
// forbidden list and not on the defined values.
TEST(CommonTypeValidators, Table) {
  // NaN is neither below 0 nor above 100, and the table expects Percent to let it through. A check
  // rewritten to demand that the value lies inside the range would reject NaN and break that case.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An absent wrapper skips its rule, but a present one is checked even when it holds zero, which
  // is why "tokens_per_fill { value: 0 }" fails while leaving the field out passes. The interval
  // must be greater than 0s, so one nanosecond is the smallest that passes. A lone "nanos: -1" is
  // a valid duration and fails on that bound; "seconds: 1 nanos: -1" is no valid duration and
  // fails earlier with the other text. The range types have no rules, so a start above the end is
  // accepted.
  RunTable({
      Expect<type::Percent>("lower bound", "value: 0", ""),
      Expect<type::Percent>("upper bound", "value: 100", ""),
      Expect<type::Percent>("below", "value: -0.1", "invalid Percent.Value: value must be inside range [0, 100]"),
      Expect<type::Percent>("above", "value: 100.1", "invalid Percent.Value: value must be inside range [0, 100]"),
      Expect<type::Percent>("NaN passes", "", "", [nan](type::Percent& m) { m.set_value(nan); }),
      Expect<type::Percent>("negative zero is zero", "", "", [](type::Percent& m) { m.set_value(-0.0); }),
      Expect<type::FractionalPercent>("numerator unchecked", "numerator: 5000000 denominator: MILLION", ""),
      Expect<type::FractionalPercent>("undefined denominator", "", "invalid FractionalPercent.Denominator: value must be one of the defined enum values",
                                      [](type::FractionalPercent& m) { m.set_denominator(static_cast<type::FractionalPercent::DenominatorType>(3)); }),
      Expect<type::HttpStatus>("not-in before defined", "", "invalid HttpStatus.Code: value must not be in list [0]"),
      Expect<type::HttpStatus>("undeclared code", "", "invalid HttpStatus.Code: value must be one of the defined enum values",
                               [](type::HttpStatus& m) { m.set_code(static_cast<type::StatusCode>(418)); }),
      Expect<type::HttpStatus>("declared 200", "code: OK", ""),
      Expect<type::HttpStatus>("declared 511", "", "", [](type::HttpStatus& m) { m.set_code(static_cast<type::StatusCode>(511)); }),
      Expect<type::TokenBucket>("valid one nanosecond", "max_tokens: 1 fill_interval { nanos: 1 }", ""),
      Expect<type::TokenBucket>("missing interval", "max_tokens: 1", "invalid TokenBucket.FillInterval: value is required"),
      Expect<type::TokenBucket>("zero max tokens first", "tokens_per_fill { value: 0 }", "invalid TokenBucket.MaxTokens: value must be greater than 0"),
      Expect<type::TokenBucket>("present zero wrapper", "max_tokens: 1 tokens_per_fill { value: 0 }", "invalid TokenBucket.TokensPerFill: value must be greater than 0"),
      Expect<type::TokenBucket>("zero interval", "max_tokens: 1 fill_interval {}", "invalid TokenBucket.FillInterval: value must be greater than 0s"),
      Expect<type::TokenBucket>("negative interval", "max_tokens: 1 fill_interval { nanos: -1 }", "invalid TokenBucket.FillInterval: value must be greater than 0s"),
      Expect<type::TokenBucket>("invalid interval", "max_tokens: 1 fill_interval { seconds: 1 nanos: -1 }",
                                "invalid TokenBucket.FillInterval: " + kNoDuration + "seconds:1 nanos:-1 : seconds and nanos have different signs"),
      Expect<type::HashPolicy>("source ip", "source_ip {}", ""),
      Expect<type::HashPolicy>("nothing set", "", "invalid HashPolicy.PolicySpecifier: value is required"),
      Expect<type::Int64Range>("no rules", "start: 5 end: 1", ""),
      Expect<type::DoubleRange>("NaN bounds", "start: nan end: nan", ""),
      Expect<type::SemanticVersion>("no rules", "major: 1", ""),
  });
}

// Oneofs and nested messages. A oneof counts as set once a member is chosen, even with a default
// value: "exact: ''" and "present_match: false" pass, whereas "prefix: ''" fails on the length
// rule of that member. When a nested message fails, its parent wraps the error as "embedded
// message failed validation | caused by: " followed by the inner error, so the text reads from the
// outermost field to the innermost cause. Changing the wording of an inner rule changes the
// expected text of its parents too.
TEST(MatcherValidators, Table) {
  // Indexes in the errors count from 0, so the third bad pattern is Patterns[2]. The check stops
  // at the first bad item, and items come before a required oneof: a MetadataMatcher with an empty
  // second path item and no value names Path[1]. The value matcher and the list matcher contain
  // each other, so "list_match { one_of {} }" gives a chain of three errors, ending in the inner
  // matcher that has no pattern. The regex limit counts 1024 bytes as allowed and 1025 as too
  // many.
  RunTable({
      Expect<matcher::StringMatcher>("nothing set", "", "invalid StringMatcher.MatchPattern: value is required"),
      Expect<matcher::StringMatcher>("empty exact", "exact: ''", ""),
      Expect<matcher::StringMatcher>("empty prefix", "prefix: ''", "invalid StringMatcher.Prefix: value length must be at least 1 bytes"),
      Expect<matcher::StringMatcher>("empty suffix", "suffix: ''", "invalid StringMatcher.Suffix: value length must be at least 1 bytes"),
      Expect<matcher::StringMatcher>("regex 1024 bytes", "", "", [](matcher::StringMatcher& m) { m.set_regex(std::string(1024, 'a')); }),
      Expect<matcher::StringMatcher>("regex 1025 bytes", "", "invalid StringMatcher.Regex: value length must be at most 1024 bytes",
                                     [](matcher::StringMatcher& m) { m.set_regex(std::string(1025, 'a')); }),
      Expect<matcher::StringMatcher>("safe regex chain", "safe_regex { google_re2 {} }",
                                     "invalid StringMatcher.SafeRegex: embedded message failed validation | caused by: invalid RegexMatcher.Regex: value length must be at least 1 bytes"),
      Expect<matcher::RegexMatcher>("plain regex before engine", "", "invalid RegexMatcher.Regex: value length must be at least 1 bytes"),
      Expect<matcher::RegexMatcher>("no engine", "regex: 'a'", "invalid RegexMatcher.EngineType: value is required"),
      Expect<matcher::RegexMatcher>("empty engine", "regex: 'a' google_re2 {}", ""),
      Expect<matcher::ListStringMatcher>("no patterns", "", "invalid ListStringMatcher.Patterns: value must contain at least 1 item(s)"),
      Expect<matcher::ListStringMatcher>("third pattern empty prefix", "patterns { exact: 'a' } patterns { exact: 'b' } patterns { prefix: '' }",
                                         "invalid ListStringMatcher.Patterns[2]: embedded message failed validation | caused by: invalid StringMatcher.Prefix: value length must be at least 1 bytes"),
      Expect<matcher::ListStringMatcher>("second pattern unset", "patterns { exact: 'a' } patterns {}",
                                         "invalid ListStringMatcher.Patterns[1]: embedded message failed validation | caused by: invalid StringMatcher.MatchPattern: value is required"),
      Expect<matcher::MetadataMatcher>("no value", "filter: 'f' path { key: 'k' }", "invalid MetadataMatcher.Value: value is required"),
      Expect<matcher::MetadataMatcher>("empty value", "filter: 'f' path { key: 'k' } value {}",
                                       "invalid MetadataMatcher.Value: embedded message failed validation | caused by: invalid ValueMatcher.MatchPattern: value is required"),
      Expect<matcher::MetadataMatcher>("path item before value", "filter: 'f' path { key: 'k' } path {}",
                                       "invalid MetadataMatcher.Path[1]: embedded message failed validation | caused by: invalid MetadataMatcher_PathSegment.Segment: value is required"),
      Expect<matcher::ValueMatcher>("mutual nesting", "list_match { one_of {} }",
                                    "invalid ValueMatcher.ListMatch: embedded message failed validation | caused by: invalid ListMatcher.OneOf: embedded message failed validation | caused by: invalid ValueMatcher.MatchPattern: value is required"),
      Expect<matcher::ValueMatcher>("false bool member", "present_match: false", ""),
      Expect<matcher::DoubleMatcher>("reversed range", "range { start: 2 end: 1 }", ""),
      Expect<ostrel::type::metadata::v2::MetadataKey>("path segment key", "key: 'k' path { key: '' }",
                                                      "invalid MetadataKey.Path[0]: embedded message failed validation | caused by: invalid MetadataKey_PathSegment.Key: value length must be at least 1 bytes"),
      Expect<ostrel::type::metadata::v2::MetadataKey>("key before path", "path {}", "invalid MetadataKey.Key: value length must be at least 1 bytes"),
      Expect<ostrel::type::metadata::v2::MetadataKind>("host", "host {}", ""),
      Expect<ostrel::type::metadata::v2::MetadataKind>("nothing set", "", "invalid MetadataKind.Kind: value is required"),
      Expect<ostrel::type::tracing::v2::CustomTag>("empty tag first", "literal { value: '' }", "invalid CustomTag.Tag: value length must be at least 1 bytes"),
      Expect<ostrel::type::tracing::v2::CustomTag>("no type", "tag: 't'", "invalid CustomTag.Type: value is required"),
      Expect<ostrel::type::tracing::v2::CustomTag>("literal chain", "tag: 't' literal {}",
                                                   "invalid CustomTag.Literal: embedded message failed validation | caused by: invalid CustomTag_Literal.Value: value length must be at least 1 bytes"),
      Expect<ostrel::type::tracing::v2::CustomTag>("empty metadata", "tag: 't' metadata {}", ""),
  });
}

// Numeric limits of addresses and protocol options, tried on both sides of the edge where it
// matters: pipe mode 511 (octal 777) passes and 512 fails, port 65535 passes and 65536 fails,
// prefix length 128 passes and 129 fails. Port 0 and an empty named port are accepted, because
// choosing the member is what satisfies the required port oneof. The undefined protocol 2 must be
// named ahead of the empty address and the unset port in the same message.
TEST(AddressAndProtocolValidators, Table) {
  // The HTTP/2 options are wrappers, so an empty Http2ProtocolOptions is valid while a present 0
  // is checked against the range. The upper limit 2147483647 is 2^31 - 1, and a stream count of
  // 2147483648 misses it by one; window sizes start at 65535, so 65534 fails. The last case holds
  // a negative duration and one with mixed signs, and both pass: fields without a rule are not
  // looked at, not even to see whether the duration is valid in itself.
  RunTable({
      Expect<core::Pipe>("mode 511", "path: 'p' mode: 511", ""),
      Expect<core::Pipe>("mode 512", "path: 'p' mode: 512", "invalid Pipe.Mode: value must be less than or equal to 511"),
      Expect<core::Pipe>("empty path first", "mode: 999", "invalid Pipe.Path: value length must be at least 1 bytes"),
      Expect<core::SocketAddress>("undefined protocol first", "", "invalid SocketAddress.Protocol: value must be one of the defined enum values",
                                  [](core::SocketAddress& m) { m.set_protocol(static_cast<core::SocketAddress::Protocol>(2)); }),
      Expect<core::SocketAddress>("empty address", "port_value: 1", "invalid SocketAddress.Address: value length must be at least 1 bytes"),
      Expect<core::SocketAddress>("no port", "address: 'a'", "invalid SocketAddress.PortSpecifier: value is required"),
      Expect<core::SocketAddress>("port 0", "address: 'a' port_value: 0", ""),
      Expect<core::SocketAddress>("port 65535", "address: 'a' port_value: 65535", ""),
      Expect<core::SocketAddress>("port 65536", "address: 'a' port_value: 65536", "invalid SocketAddress.PortValue: value must be less than or equal to 65535"),
      Expect<core::SocketAddress>("empty named port", "address: 'a' named_port: ''", ""),
      Expect<core::Address>("nothing set", "", "invalid Address.Address: value is required"),
      Expect<core::Address>("socket address chain", "socket_address { port_value: 1 }",
                            "invalid Address.SocketAddress: embedded message failed validation | caused by: invalid SocketAddress.Address: value length must be at least 1 bytes"),
      Expect<core::BindConfig>("source required", "socket_options { int_value: 1 }", "invalid BindConfig.SourceAddress: value is required"),
      Expect<core::BindConfig>("second socket option", "source_address { address: 'a' port_value: 1 } socket_options { int_value: 1 } socket_options {}",
                               "invalid BindConfig.SocketOptions[1]: embedded message failed validation | caused by: invalid SocketOption.Value: value is required"),
      Expect<core::CidrRange>("prefix 128", "address_prefix: 'a' prefix_len { value: 128 }", ""),
      Expect<core::CidrRange>("prefix 129", "address_prefix: 'a' prefix_len { value: 129 }", "invalid CidrRange.PrefixLen: value must be less than or equal to 128"),
      Expect<core::CidrRange>("absent prefix length", "address_prefix: 'a'", ""),
      Expect<core::CidrRange>("empty prefix", "", "invalid CidrRange.AddressPrefix: value length must be at least 1 bytes"),
      Expect<core::Http2ProtocolOptions>("all absent", "", ""),
      Expect<core::Http2ProtocolOptions>("streams 0", "max_concurrent_streams { value: 0 }", "invalid Http2ProtocolOptions.MaxConcurrentStreams: value must be inside range [1, 2147483647]"),
      Expect<core::Http2ProtocolOptions>("streams 2^31", "max_concurrent_streams { value: 2147483648 }", "invalid Http2ProtocolOptions.MaxConcurrentStreams: value must be inside range [1, 2147483647]"),
      Expect<core::Http2ProtocolOptions>("window 65534", "initial_stream_window_size { value: 65534 }", "invalid Http2ProtocolOptions.InitialStreamWindowSize: value must be inside range [65535, 2147483647]"),
      Expect<core::Http2ProtocolOptions>("window 65535", "initial_stream_window_size { value: 65535 }", ""),
      Expect<core::Http2ProtocolOptions>("outbound frames 0", "max_outbound_frames { value: 0 }", "invalid Http2ProtocolOptions.MaxOutboundFrames: value must be greater than or equal to 1"),
      Expect<core::GrpcProtocolOptions>("nested window", "http2_protocol_options { initial_connection_window_size { value: 0 } }",
                                        "invalid GrpcProtocolOptions.Http2ProtocolOptions: embedded message failed validation | caused by: invalid Http2ProtocolOptions.InitialConnectionWindowSize: value must be inside range [65535, 2147483647]"),
      Expect<core::Http1ProtocolOptions>("empty header format", "header_key_format {}",
                                         "invalid Http1ProtocolOptions.HeaderKeyFormat: embedded message failed validation | caused by: invalid Http1ProtocolOptions_HeaderKeyFormat.HeaderFormat: value is required"),
      Expect<core::Http1ProtocolOptions>("absent header format", "", ""),
      Expect<core::HttpProtocolOptions>("headers count 0", "max_headers_count { value: 0 }", "invalid HttpProtocolOptions.MaxHeadersCount: value must be greater than or equal to 1"),
      Expect<core::HttpProtocolOptions>("unchecked invalid duration", "idle_timeout { seconds: -1 } max_connection_duration { seconds: 1 nanos: -1 }", ""),
  });
}

// Where configuration comes from, and how API sources are described. The tables show which
// combinations are left alone: a GRPC api_type with cluster names but no services is valid, an
// empty path is valid, and a negative refresh_delay is valid, since no rule ties those fields
// together or bounds them. A request_timeout is optional, but once present it must be above 0s, so
// "request_timeout {}" fails and one nanosecond passes.
TEST(ConfigSourceValidators, Table) {
  // The fill rate must be greater than 0, yet NaN is expected to pass. That holds only if the
  // check rejects values that are less than or equal to 0; one that rejects whatever is not
  // greater than 0 would also refuse NaN. Negative zero equals 0 and is refused.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The edit runs after the text is parsed and adds to it. In the "api type chain" case the text
  // has already chosen api_config_source, and the edit only puts the undefined type 4 into it. In
  // "plain enum before oneof" the version 3 is undefined and the specifier is unset as well, so
  // the expected text fixes that plain fields are checked ahead of the required oneof.
  RunTable({
      Expect<core::ConfigSource>("ads", "ads {}", ""),
      Expect<core::ConfigSource>("nothing set", "", "invalid ConfigSource.ConfigSourceSpecifier: value is required"),
      Expect<core::ConfigSource>("plain enum before oneof", "", "invalid ConfigSource.ResourceApiVersion: value must be one of the defined enum values",
                                 [](core::ConfigSource& m) { m.set_resource_api_version(static_cast<core::ApiVersion>(3)); }),
      Expect<core::ConfigSource>("empty path passes", "path: ''", ""),
      Expect<core::ConfigSource>("api type chain", "api_config_source {}",
                                 "invalid ConfigSource.ApiConfigSource: embedded message failed validation | caused by: invalid ApiConfigSource.ApiType: value must be one of the defined enum values",
                                 [](core::ConfigSource& m) { m.mutable_api_config_source()->set_api_type(static_cast<core::ApiConfigSource::ApiType>(4)); }),
      Expect<core::ApiConfigSource>("grpc without services", "api_type: GRPC cluster_names: 'x'", ""),
      Expect<core::ApiConfigSource>("deprecated default api type", "api_type: UNSUPPORTED_REST_LEGACY", ""),
      Expect<core::ApiConfigSource>("field 8 second", "", "invalid ApiConfigSource.TransportApiVersion: value must be one of the defined enum values",
                                    [](core::ApiConfigSource& m) {
                                      // The number 5 is not a defined version. The cast is needed
                                      // because the setter takes the enum type, and the message
                                      // stores the number as given.
                                      m.set_transport_api_version(static_cast<core::ApiVersion>(5));
                                      // A second fault in the same message: an empty service has
                                      // no target and would fail as GrpcServices[0]. The expected
                                      // error names the version, so this line is what makes the
                                      // case a test of order.
                                      m.add_grpc_services();
                                    }),
      Expect<core::ApiConfigSource>("second grpc service", "grpc_services { ostrel_grpc { cluster_name: 'c' } } grpc_services {}",
                                    "invalid ApiConfigSource.GrpcServices[1]: embedded message failed validation | caused by: invalid GrpcService.TargetSpecifier: value is required"),
      Expect<core::ApiConfigSource>("zero request timeout", "request_timeout {}", "invalid ApiConfigSource.RequestTimeout: value must be greater than 0s"),
      Expect<core::ApiConfigSource>("one nanosecond", "request_timeout { nanos: 1 }", ""),
      Expect<core::ApiConfigSource>("unchecked refresh delay", "refresh_delay { seconds: -5 }", ""),
      Expect<core::ApiConfigSource>("zero fill rate", "rate_limit_settings { fill_rate { value: 0 } }",
                                    "invalid ApiConfigSource.RateLimitSettings: embedded message failed validation | caused by: invalid RateLimitSettings.FillRate: value must be greater than 0"),
      Expect<core::ApiConfigSource>("positive fill rate", "rate_limit_settings { fill_rate { value: 0.5 } }", ""),
      Expect<core::RateLimitSettings>("NaN fill rate", "", "", [nan](core::RateLimitSettings& m) { m.mutable_fill_rate()->set_value(nan); }),
      Expect<core::RateLimitSettings>("negative zero fill rate", "", "invalid RateLimitSettings.FillRate: value must be greater than 0",
                                      [](core::RateLimitSettings& m) { m.mutable_fill_rate()->set_value(-0.0); }),
  });
}

// Header sizes, data sources, runtime values and socket options. A header key needs 1 to 16384
// bytes, while a value has only the upper limit, so "headers { key: 'a' }" is valid with no value.
// Required wrappers are about presence: a default_value holding false satisfies
// RuntimeFeatureFlag. Likewise "int_value: 0" and "buf_value: ''" satisfy the value oneof of
// SocketOption, although an empty inline_bytes in a DataSource fails, because that member has a
// length rule of its own.
TEST(BaseTypeValidators, Table) {
  // Exactly at the limit, for both key and value. The edits capture these strings by reference,
  // which works because RunTable calls them before this test body ends; a table kept for longer
  // would need copies.
  const std::string max(16384, 'k');
  // One byte past the limit. The "long value" case takes its key from the text, so that the value
  // is the field at fault.
  const std::string over(16385, 'k');
  // The TransportSocket case shows that a packed config is not opened: it names the DataSource
  // type with no content, and an empty DataSource fails by itself with "value is required", yet
  // the socket is valid. In RemoteDataSource the uri is checked before the hash, so an empty
  // message names HttpUri; the "empty sha" case needs a complete uri with timeout and cluster to
  // get as far as Sha256. Node has no rules that its empty parts could break.
  RunTable({
      Expect<core::HeaderValue>("both at limit", "", "", [&](core::HeaderValue& m) { m.set_key(max); m.set_value(max); }),
      Expect<core::HeaderValue>("empty key", "value: 'v'", "invalid HeaderValue.Key: value length must be between 1 and 16384 bytes, inclusive"),
      Expect<core::HeaderValue>("long key", "", "invalid HeaderValue.Key: value length must be between 1 and 16384 bytes, inclusive",
                                [&](core::HeaderValue& m) { m.set_key(over); }),
      Expect<core::HeaderValue>("long value", "key: 'k'", "invalid HeaderValue.Value: value length must be at most 16384 bytes",
                                [&](core::HeaderValue& m) { m.set_value(over); }),
      Expect<core::HeaderValue>("bytes not characters", "", "invalid HeaderValue.Key: value length must be between 1 and 16384 bytes, inclusive",
                                [](core::HeaderValue& m) {
                                  // Tells a limit in bytes from one in characters. The loop
                                  // appends a character of three UTF-8 bytes 5462 times, giving
                                  // 16386 bytes, which is over 16384, though the character count
                                  // is far below it. One repetition fewer would give 16383 bytes
                                  // and a valid key. The value stays empty, which is allowed, so
                                  // the key is the only fault.
                                  std::string key;
                                  for (int i = 0; i < 5462; ++i) key += "\xE2\x82\xAC";
                                  m.set_key(key);
                                }),
      Expect<core::HeaderValueOption>("header required", "append { value: false }", "invalid HeaderValueOption.Header: value is required"),
      Expect<core::HeaderValueOption>("header chain", "header {}",
                                      "invalid HeaderValueOption.Header: embedded message failed validation | caused by: invalid HeaderValue.Key: value length must be between 1 and 16384 bytes, inclusive"),
      Expect<core::HeaderMap>("third header", "headers { key: 'a' } headers { key: 'b' } headers {}",
                              "invalid HeaderMap.Headers[2]: embedded message failed validation | caused by: invalid HeaderValue.Key: value length must be between 1 and 16384 bytes, inclusive"),
      Expect<core::DataSource>("nothing set", "", "invalid DataSource.Specifier: value is required"),
      Expect<core::DataSource>("empty bytes", "inline_bytes: ''", "invalid DataSource.InlineBytes: value length must be at least 1 bytes"),
      Expect<core::DataSource>("empty filename", "filename: ''", "invalid DataSource.Filename: value length must be at least 1 bytes"),
      Expect<core::DataSource>("empty inline string", "inline_string: ''", "invalid DataSource.InlineString: value length must be at least 1 bytes"),
      Expect<core::AsyncDataSource>("local chain", "local {}",
                                    "invalid AsyncDataSource.Local: embedded message failed validation | caused by: invalid DataSource.Specifier: value is required"),
      Expect<core::AsyncDataSource>("nothing set", "", "invalid AsyncDataSource.Specifier: value is required"),
      Expect<core::RemoteDataSource>("uri required first", "", "invalid RemoteDataSource.HttpUri: value is required"),
      Expect<core::RemoteDataSource>("uri chain", "http_uri {} sha256: 's'",
                                     "invalid RemoteDataSource.HttpUri: embedded message failed validation | caused by: invalid HttpUri.Uri: value length must be at least 1 bytes"),
      Expect<core::RemoteDataSource>("empty sha", "http_uri { uri: 'u' timeout {} cluster: 'c' }", "invalid RemoteDataSource.Sha256: value length must be at least 1 bytes"),
      Expect<core::RuntimeFeatureFlag>("default first", "", "invalid RuntimeFeatureFlag.DefaultValue: value is required"),
      Expect<core::RuntimeFeatureFlag>("false default", "default_value { value: false } runtime_key: 'k'", ""),
      Expect<core::RuntimeUInt32>("empty key", "default_value: 3", "invalid RuntimeUInt32.RuntimeKey: value length must be at least 1 bytes"),
      Expect<core::SocketOption>("undefined state first", "", "invalid SocketOption.State: value must be one of the defined enum values",
                                 [](core::SocketOption& m) { m.set_state(static_cast<core::SocketOption::SocketState>(3)); }),
      Expect<core::SocketOption>("no value", "state: STATE_BOUND", "invalid SocketOption.Value: value is required"),
      Expect<core::SocketOption>("zero value", "int_value: 0", ""),
      Expect<core::SocketOption>("empty buffer", "buf_value: ''", ""),
      Expect<core::TransportSocket>("config never entered", "name: 'n' typed_config { type_url: 'type.googleapis.com/ostrel.api.v2.core.DataSource' }", ""),
      Expect<core::TransportSocket>("empty name", "", "invalid TransportSocket.Name: value length must be at least 1 bytes"),
      Expect<core::RuntimeFractionalPercent>("default required", "runtime_key: 'k'", "invalid RuntimeFractionalPercent.DefaultValue: value is required"),
      Expect<core::RuntimeFractionalPercent>("default chain", "", "invalid RuntimeFractionalPercent.DefaultValue: embedded message failed validation | caused by: invalid FractionalPercent.Denominator: value must be one of the defined enum values",
                                             [](core::RuntimeFractionalPercent& m) {
                                               // The mutable accessor creates default_value, so the
                                               // "required" rule is met and the check goes on into
                                               // the nested message, where 7 is no defined
                                               // denominator. With the field left out, the error
                                               // would be that of the "default required" case.
                                               m.mutable_default_value()->set_denominator(static_cast<type::FractionalPercent::DenominatorType>(7));
                                             }),
      Expect<core::Node>("anything", "extensions {} extensions { version {} } user_agent_build_version {} locality {}", ""),
  });
}

// Targets and credentials of gRPC services. In GrpcService the metadata items are checked before
// the target oneof: with a bad second item and no target, InitialMetadata[1] is named. In
// GoogleGrpc the target uri comes first and the stat prefix last, after the credentials, so the
// case with an unset second call credential and no stat prefix names CallCredentials[1]. The
// service's timeout has no rule, and one with mixed signs passes.
TEST(GrpcServiceValidators, Table) {
  using GoogleGrpc = core::GrpcService::GoogleGrpc;
  // Nested message types appear in the errors with their names joined by underscores, down to
  // GrpcService_GoogleGrpc_CallCredentials_StsService. The deepest chain starts at the channel
  // credentials, goes through root_certs and ends at a DataSource with no specifier;
  // "ssl_credentials {}" is valid because absent certificates are not entered. An empty
  // access_token and a plugin with an empty name pass, since choosing the member is enough there.
  RunTable({
      Expect<core::GrpcService>("no target", "initial_metadata { key: 'a' }", "invalid GrpcService.TargetSpecifier: value is required"),
      Expect<core::GrpcService>("list items before oneof", "initial_metadata { key: 'a' } initial_metadata { key: '' }",
                                "invalid GrpcService.InitialMetadata[1]: embedded message failed validation | caused by: invalid HeaderValue.Key: value length must be between 1 and 16384 bytes, inclusive"),
      Expect<core::GrpcService>("cluster chain", "ostrel_grpc {}",
                                "invalid GrpcService.OstrelGrpc: embedded message failed validation | caused by: invalid GrpcService_OstrelGrpc.ClusterName: value length must be at least 1 bytes"),
      Expect<core::GrpcService>("timeout unchecked", "ostrel_grpc { cluster_name: 'c' } timeout { seconds: 1 nanos: -1 }", ""),
      Expect<GoogleGrpc>("target first", "stat_prefix: ''", "invalid GrpcService_GoogleGrpc.TargetUri: value length must be at least 1 bytes"),
      Expect<GoogleGrpc>("stat prefix last", "target_uri: 't' channel_credentials { google_default {} } call_credentials { access_token: '' }",
                         "invalid GrpcService_GoogleGrpc.StatPrefix: value length must be at least 1 bytes"),
      Expect<GoogleGrpc>("credentials before stat prefix", "target_uri: 't' call_credentials { access_token: '' } call_credentials {}",
                         "invalid GrpcService_GoogleGrpc.CallCredentials[1]: embedded message failed validation | caused by: invalid GrpcService_GoogleGrpc_CallCredentials.CredentialSpecifier: value is required"),
      Expect<GoogleGrpc>("channel credentials unset", "target_uri: 't' stat_prefix: 's' channel_credentials {}",
                         "invalid GrpcService_GoogleGrpc.ChannelCredentials: embedded message failed validation | caused by: invalid GrpcService_GoogleGrpc_ChannelCredentials.CredentialSpecifier: value is required"),
      Expect<GoogleGrpc::ChannelCredentials>("three-level chain", "ssl_credentials { root_certs {} }",
                                             "invalid GrpcService_GoogleGrpc_ChannelCredentials.SslCredentials: embedded message failed validation | caused by: invalid GrpcService_GoogleGrpc_SslCredentials.RootCerts: embedded message failed validation | caused by: invalid DataSource.Specifier: value is required"),
      Expect<GoogleGrpc::ChannelCredentials>("empty ssl", "ssl_credentials {}", ""),
      Expect<GoogleGrpc::CallCredentials>("from plugin anything", "from_plugin { name: '' }", ""),
      Expect<GoogleGrpc::CallCredentials::StsService>("path first", "subject_token_type: ''", "invalid GrpcService_GoogleGrpc_CallCredentials_StsService.SubjectTokenPath: value length must be at least 1 bytes"),
      Expect<GoogleGrpc::CallCredentials::StsService>("type second", "subject_token_path: 'p'", "invalid GrpcService_GoogleGrpc_CallCredentials_StsService.SubjectTokenType: value length must be at least 1 bytes"),
  });
}

// Health checks and their nested checkers. Timeout, interval and both thresholds are required, the
// other intervals are optional but must be above 0s when present, and the checker oneof is tested
// last. The early cases grow the message one field at a time, so that each stops at the next
// missing one: with timeout and interval given, the unhealthy threshold is named.
TEST(HealthCheckValidators, Table) {
  using HC = core::HealthCheck;
  // The required fields at accepted values, to which the cases add what they test. No checker is
  // included, so this text alone is not a valid message. The empty thresholds are present wrappers
  // holding 0, which the rules allow. The space at the end separates the appended text from the
  // last brace.
  const std::string ok = "timeout { nanos: 1 } interval { seconds: 1 } unhealthy_threshold {} healthy_threshold {} ";
  // With both edge intervals zero, the unhealthy one is named, and the missing checker in the same
  // message stays unreported. An expected_statuses range from 9 down to 1 passes, because ranges
  // have no rules, which leaves the undefined codec type 3 as the only fault in its case. Payloads
  // treat their members differently: an empty text fails on its length, while an empty binary is
  // accepted. The receive list names its second, unset payload as Receive[1].
  RunTable({
      Expect<HC>("timeout first", "interval {}", "invalid HealthCheck.Timeout: value is required"),
      Expect<HC>("zero timeout", "timeout {}", "invalid HealthCheck.Timeout: value must be greater than 0s"),
      Expect<HC>("invalid timeout", "timeout { seconds: -1 nanos: 5 }",
                 "invalid HealthCheck.Timeout: " + kNoDuration + "seconds:-1 nanos:5 : seconds and nanos have different signs"),
      Expect<HC>("interval required", "timeout { nanos: 1 }", "invalid HealthCheck.Interval: value is required"),
      Expect<HC>("unhealthy threshold required", "timeout { nanos: 1 } interval { nanos: 1 }", "invalid HealthCheck.UnhealthyThreshold: value is required"),
      Expect<HC>("zero no-traffic interval", ok + "no_traffic_interval {}", "invalid HealthCheck.NoTrafficInterval: value must be greater than 0s"),
      Expect<HC>("optional intervals in order", ok + "unhealthy_edge_interval {} healthy_edge_interval {}",
                 "invalid HealthCheck.UnhealthyEdgeInterval: value must be greater than 0s"),
      Expect<HC>("checker last", ok + "no_traffic_interval { seconds: 1 }", "invalid HealthCheck.HealthChecker: value is required"),
      Expect<HC>("grpc checker", ok + "grpc_health_check {}", ""),
      Expect<HC>("http checker chain", ok + "http_health_check {}",
                 "invalid HealthCheck.HttpHealthCheck: embedded message failed validation | caused by: invalid HealthCheck_HttpHealthCheck.Path: value length must be at least 1 bytes"),
      Expect<HC::HttpHealthCheck>("too many headers", "", "invalid HealthCheck_HttpHealthCheck.RequestHeadersToAdd: value must contain no more than 1000 item(s)",
                                  [](HC::HttpHealthCheck& m) {
                                    // An empty path is an error in itself, as the "http checker
                                    // chain" case shows; setting one leaves the headers as the
                                    // only fault.
                                    m.set_path("/");
                                    // One more than the limit of 1000. The options are left empty,
                                    // so each would also fail for its missing header; the expected
                                    // text names the whole list, which fixes that the count is
                                    // checked before the items.
                                    for (int i = 0; i < 1001; ++i) m.add_request_headers_to_add();
                                  }),
      Expect<HC::HttpHealthCheck>("at most, each validated", "",
                                  "invalid HealthCheck_HttpHealthCheck.RequestHeadersToAdd[5]: embedded message failed validation | caused by: invalid HeaderValueOption.Header: value is required",
                                  [](HC::HttpHealthCheck& m) {
                                    m.set_path("/");
                                    // Exactly 1000 items, which the count rule accepts, so the
                                    // check moves on to the items themselves.
                                    for (int i = 0; i < 1000; ++i) {
                                      auto* h = m.add_request_headers_to_add();
                                      // Index 5 alone is left without a header. The mutable
                                      // accessor creates the header in the others, and the key "k"
                                      // makes it valid, as a header value may be empty. The error
                                      // must therefore name RequestHeadersToAdd[5].
                                      if (i != 5) h->mutable_header()->set_key("k");
                                    }
                                  }),
      Expect<HC::HttpHealthCheck>("codec last", "path: '/' expected_statuses { start: 9 end: 1 }",
                                  "invalid HealthCheck_HttpHealthCheck.CodecClientType: value must be one of the defined enum values",
                                  [](HC::HttpHealthCheck& m) { m.set_codec_client_type(static_cast<type::CodecClientType>(3)); }),
      Expect<HC::HttpHealthCheck>("send chain", "path: '/' send {}",
                                  "invalid HealthCheck_HttpHealthCheck.Send: embedded message failed validation | caused by: invalid HealthCheck_Payload.Payload: value is required"),
      Expect<HC::Payload>("empty binary", "binary: ''", ""),
      Expect<HC::Payload>("empty text", "text: ''", "invalid HealthCheck_Payload.Text: value length must be at least 1 bytes"),
      Expect<HC::TcpHealthCheck>("second receive", "receive { text: 'a' } receive {}",
                                 "invalid HealthCheck_TcpHealthCheck.Receive[1]: embedded message failed validation | caused by: invalid HealthCheck_Payload.Payload: value is required"),
      Expect<HC::CustomHealthCheck>("empty name", "typed_config {}", "invalid HealthCheck_CustomHealthCheck.Name: value length must be at least 1 bytes"),
  });
}

// Item rules, map values and rune counts appear only in resource messages; a few
// cases pin how the generated checks treat each of them.
TEST(GeneratedShapes, ItemsMapValuesAndRunes) {
  namespace accesslog = ostrel::config::filter::accesslog::v2;
  // The error lists the allowed flags in a fixed order with single spaces, so adding or reordering
  // a flag in the rule means changing this text. The flag cases put an index in front of it: 'UH'
  // followed by 'XX' gives Flags[1], and a lone 'uh' gives Flags[0], since the comparison respects
  // case. Repeating a known flag is no error.
  const std::string flags = "value must be in list [LH UH UT LR UR UF UC UO NR DI FI RL UAEX RLSE DC URX SI IH DPE]";
  // Items of plain type carry their rules one by one: the ports 1 and 65535 are the two ends of
  // the range, and the 0 after them is named as SourcePorts[2]. Map values are named by key
  // instead of index, so the endpoint under 'b' with port 70000 appears as NamedEndpoints[b],
  // while the empty endpoint under 'a' is valid. The name of a TransportSocketMatch is measured in
  // runes: the single byte 0xFF is not valid UTF-8, yet counts as one rune and meets the minimum
  // of 1.
  RunTable({
      Expect<accesslog::ResponseFlagFilter>("second flag unknown", "flags: 'UH' flags: 'XX'", "invalid ResponseFlagFilter.Flags[1]: " + flags),
      Expect<accesslog::ResponseFlagFilter>("set is case-exact", "flags: 'uh'", "invalid ResponseFlagFilter.Flags[0]: " + flags),
      Expect<accesslog::ResponseFlagFilter>("repeated known flags", "flags: 'DPE' flags: 'DPE'", ""),
      Expect<accesslog::GrpcStatusFilter>("undefined enum item", "", "invalid GrpcStatusFilter.Statuses[1]: value must be one of the defined enum values",
                                          [](accesslog::GrpcStatusFilter& m) {
                                            // A valid first item, so that the expected index 1
                                            // shows that the check goes past items it accepts.
                                            m.add_statuses(accesslog::GrpcStatusFilter::OK);
                                            // No status is defined for 99; repeated enum fields
                                            // store the number as given, so the rule for items is
                                            // what has to catch it.
                                            m.add_statuses(static_cast<accesslog::GrpcStatusFilter::Status>(99));
                                          }),
      Expect<ostrel::api::v2::listener::FilterChainMatch>("port item out of range", "source_ports: 1 source_ports: 65535 source_ports: 0",
                                                          "invalid FilterChainMatch.SourcePorts[2]: value must be inside range [1, 65535]"),
      Expect<ostrel::api::v2::ClusterLoadAssignment>(
          "map value key in field text",
          "cluster_name: 'c' named_endpoints { key: 'a' value {} } named_endpoints { key: 'b' value { health_check_config { port_value: 70000 } } }",
          "invalid ClusterLoadAssignment.NamedEndpoints[b]: embedded message failed validation | caused by: invalid Endpoint.HealthCheckConfig: embedded message failed validation | caused by: invalid Endpoint_HealthCheckConfig.PortValue: value must be less than or equal to 65535"),
      Expect<ostrel::api::v2::Cluster::TransportSocketMatch>("no runes", "", "invalid Cluster_TransportSocketMatch.Name: value length must be at least 1 runes"),
      Expect<ostrel::api::v2::Cluster::TransportSocketMatch>("one invalid byte is one rune", "", "",
                                                             [](ostrel::api::v2::Cluster::TransportSocketMatch& m) { m.set_name("\xFF"); }),
  });
}

}  // namespace
