// Wire and text behaviour of the shared value types, matchers, metadata keys,
// custom tags and the core configuration types.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "ostrel/api/v2/core/address.pb.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/api/v2/core/config_source.pb.h"
#include "ostrel/api/v2/core/grpc_service.pb.h"
#include "ostrel/api/v2/core/health_check.pb.h"
#include "ostrel/api/v2/core/http_uri.pb.h"
#include "ostrel/api/v2/core/protocol.pb.h"
#include "ostrel/api/v2/endpoint/endpoint_components.pb.h"
#include "ostrel/data/accesslog/v2/accesslog.pb.h"
#include "ostrel/type/hash_policy.pb.h"
#include "ostrel/type/http_status.pb.h"
#include "ostrel/type/matcher/metadata.pb.h"
#include "ostrel/type/matcher/number.pb.h"
#include "ostrel/type/matcher/regex.pb.h"
#include "ostrel/type/matcher/string.pb.h"
#include "ostrel/type/matcher/value.pb.h"
#include "ostrel/type/metadata/v2/metadata.pb.h"
#include "ostrel/type/percent.pb.h"
#include "ostrel/type/range.pb.h"
#include "ostrel/type/semantic_version.pb.h"
#include "ostrel/type/token_bucket.pb.h"
#include "ostrel/type/tracing/v2/custom_tag.pb.h"
#include "tests/schema/schema_test_util.h"

namespace schema_test {
namespace {

namespace core = ostrel::api::v2::core;
namespace type = ostrel::type;
namespace matcher = ostrel::type::matcher;

// "127.0.0.1" port 18080, as the snapshot generator writes every endpoint.
void FillLocalAddress(core::Address& a) {
  // Taking the mutable pointer already selects the socket_address member, so the address would be
  // present on the wire even if neither setter below ran.
  auto* s = a.mutable_socket_address();
  s->set_address("127.0.0.1");
  // The port sits in the port_specifier oneof, so this call also decides which member of it is
  // set; a named port set later would replace it.
  s->set_port_value(18080);
}
// Field 1 holds 0x0f = 15 bytes: 2 + 9 for the address text and 1 + 3 for the port. The port is a
// varint, low seven bits first: 18080 = 32 + 13*128 + 1*16384, which gives a0 8d 01 once the
// continuation bit is set on the first two bytes. Keep the string in step with FillLocalAddress,
// the outer length included.
constexpr const char* kLocalAddressHex = "0a0f 1209 3132372e302e302e31 18a08d01";

// A row holds the test name, a builder, the expected text form and the expected bytes in hex.
// Three rules meet here: a plain scalar at its default leaves no trace, a submessage that is
// present is written even when empty, and an enum number without a name is kept and printed as
// digits. Code 404 is 3*128 + 20, hence 94 03. A negative enum or int64 is sign-extended to 64
// bits, so -1 takes ten bytes.
const std::vector<WireCase> kCommonValueCases = {
    {"HttpStatusZero", Build<type::HttpStatus>([](auto&) {}), "", ""},
    {"HttpStatusNamed", Build<type::HttpStatus>([](auto& m) { m.set_code(type::NotFound); }),
     "code:NotFound ", "08 9403"},
    {"HttpStatusUnnamed",
     Build<type::HttpStatus>([](auto& m) { m.set_code(static_cast<type::StatusCode>(299)); }),
     "code:299 ", "08 ab02"},
    {"HttpStatusNegative",
     Build<type::HttpStatus>([](auto& m) { m.set_code(static_cast<type::StatusCode>(-1)); }),
     "code:-1 ", "08 ffffffffffffffffff01"},
    {"FractionalPercentDefaultDenominator", Build<type::FractionalPercent>([](auto& m) {
       m.set_numerator(5);
       // HUNDRED has number 0, so naming it explicitly equals leaving it unset, and the
       // numerator's 08 05 is all that remains in both forms.
       m.set_denominator(type::FractionalPercent::HUNDRED);
     }),
     "numerator:5 ", "0805"},
    {"FractionalPercentMillion", Build<type::FractionalPercent>([](auto& m) {
       m.set_numerator(5);
       // MILLION has number 2, which is not the default, so 10 02 is written and the text form
       // prints the name.
       m.set_denominator(type::FractionalPercent::MILLION);
     }),
     "numerator:5 denominator:MILLION ", "0805 1002"},
    {"PercentHundred", Build<type::Percent>([](auto& m) { m.set_value(100); }), "value:100 ",
     "09 0000000000005940"},
    {"PercentZero", Build<type::Percent>([](auto& m) { m.set_value(0); }), "", ""},
    {"Int64RangeNegativeEnd", Build<type::Int64Range>([](auto& m) { m.set_end(-1); }), "end:-1 ",
     "10 ffffffffffffffffff01"},
    {"HashPolicyEmpty", Build<type::HashPolicy>([](auto&) {}), "", ""},
    {"HashPolicySourceIp", Build<type::HashPolicy>([](auto& m) { m.mutable_source_ip(); }),
     "source_ip:<> ", "0a00"},
    {"TokenBucketZeroWrapper",
     Build<type::TokenBucket>([](auto& m) { m.mutable_tokens_per_fill()->set_value(0); }),
     "tokens_per_fill:<> ", "1200"},
};
// CaseName supplies the last part of each test name. gtest accepts letters, digits and underscores
// there and rejects duplicates within one instantiation, so a new row needs a fresh name of that
// shape. The prefix must differ from those of the other WireTable instantiations below.
INSTANTIATE_TEST_SUITE_P(CommonValues, WireTable, testing::ValuesIn(kCommonValueCases),
                         CaseName<WireCase>);

// Members of a oneof are written whenever they are set, whatever their value. That is why
// present_match false yields 28 00 and an exact match of 0 yields a tag with eight zero bytes,
// while a ValueMatcher with nothing set yields no bytes.
const std::vector<WireCase> kMatcherCases = {
    {"StringPrefix", Build<matcher::StringMatcher>([](auto& m) { m.set_prefix("ab"); }),
     "prefix:\"ab\" ", "12 02 6162"},
    {"StringDeprecatedRegex", Build<matcher::StringMatcher>([](auto& m) { m.set_regex("a.*"); }),
     "regex:\"a.*\" ", "22 03 612e2a"},
    {"ValuePresentFalse", Build<matcher::ValueMatcher>([](auto& m) { m.set_present_match(false); }),
     "present_match:false ", "2800"},
    {"ValueEmpty", Build<matcher::ValueMatcher>([](auto&) {}), "", ""},
    {"ValueListOfValue", Build<matcher::ValueMatcher>([](auto& m) {
       // The chain creates each nested message on the way down. The bytes nest the same way: 32 04
       // wraps 0a 02, which wraps 20 01 for the bool.
       m.mutable_list_match()->mutable_one_of()->set_bool_match(true);
     }),
     "list_match:<one_of:<bool_match:true > > ", "32 04 0a02 2001"},
    {"DoubleExactZero", Build<matcher::DoubleMatcher>([](auto& m) { m.set_exact(0); }), "exact:0 ",
     "11 0000000000000000"},
    {"DoubleRange", Build<matcher::DoubleMatcher>([](auto& m) {
       // Both calls reach the same range message, since asking again for the member already
       // selected does not clear it. Its length 0x12 = 18 is two doubles of one tag byte and eight
       // value bytes each; 1.0 ends in f0 3f because doubles are little-endian.
       m.mutable_range()->set_start(1);
       m.mutable_range()->set_end(5);
     }),
     "range:<start:1 end:5 > ", "0a12 09000000000000f03f 110000000000001440"},
    // The engine oneof is declared before `regex` but written after it.
    {"RegexEngineBeforeRegex", Build<matcher::RegexMatcher>([](auto& m) {
       // The engine message stays empty, and its presence alone carries the choice. It ends up as
       // the final 0a 00, although its field number 1 is lower than the 2 of regex.
       m.mutable_google_re2();
       m.set_regex("a+");
     }),
     "google_re2:<> regex:\"a+\" ", "12 02 612b 0a00"},
    {"MetadataPathInListOrder", Build<matcher::MetadataMatcher>([](auto& m) {
       m.set_filter("f");
       // Path segments are a sequence with meaning, so "b" must stay ahead of "a". Sorting them,
       // as is done for map keys, would name a different path.
       m.add_path()->set_key("b");
       m.add_path()->set_key("a");
     }),
     "filter:\"f\" path:<key:\"b\" > path:<key:\"a\" > ", "0a0166 1203 0a0162 1203 0a0161"},
};
INSTANTIATE_TEST_SUITE_P(Matchers, WireTable, testing::ValuesIn(kMatcherCases), CaseName<WireCase>);

// In these messages the selected kind is often an empty message, so what matters is that 12 00 for
// route survives inside its parent. An unset kind, as in MetadataKindEmpty, gives empty text and
// no bytes.
const std::vector<WireCase> kMetadataAndTagCases = {
    {"CustomTagRequestHeader", Build<ostrel::type::tracing::v2::CustomTag>([](auto& m) {
       m.set_tag("t");
       // request_header is field 4 with a length-delimited value, so its tag is 4*8 + 2 = 0x22;
       // the length 3 covers 0a 01 68.
       m.mutable_request_header()->set_name("h");
     }),
     "tag:\"t\" request_header:<name:\"h\" > ", "0a0174 2203 0a0168"},
    {"CustomTagMetadataRouteKind",
     Build<ostrel::type::tracing::v2::CustomTag::Metadata>(
         [](auto& m) { m.mutable_kind()->mutable_route(); }),
     "kind:<route:<> > ", "0a02 1200"},
    {"MetadataKeyTwoSegments", Build<ostrel::type::metadata::v2::MetadataKey>([](auto& m) {
       m.set_key("k");
       // Each add_path appends one segment, and each segment is a message of its own. Hence two
       // separate records of 12 03 rather than one joined list.
       m.add_path()->set_key("a");
       m.add_path()->set_key("b");
     }),
     "key:\"k\" path:<key:\"a\" > path:<key:\"b\" > ", "0a016b 1203 0a0161 1203 0a0162"},
    {"MetadataKindEmpty", Build<ostrel::type::metadata::v2::MetadataKind>([](auto&) {}), "", ""},
};
INSTANTIATE_TEST_SUITE_P(MetadataAndTags, WireTable, testing::ValuesIn(kMetadataAndTagCases),
                         CaseName<WireCase>);

// Most of the ordering rules are pinned here: plain fields go out by number, a set oneof member
// goes after them, map entries are sorted by key, and the text form follows declaration order
// throughout.
const std::vector<WireCase> kBaseCases = {
    {"RequestMethodNamed", Build<ostrel::data::accesslog::v2::HTTPRequestProperties>([](auto& m) {
       m.set_request_method(core::PATCH);
     }),
     "request_method:PATCH ", "0809"},
    {"RequestMethodUnnamed", Build<ostrel::data::accesslog::v2::HTTPRequestProperties>([](auto& m) {
       // Proto3 enums are open, so a number the schema doesn't name passes through the setter and
       // the encoder unchanged. The cast is needed because the setter takes the enum type; 10
       // comes right after PATCH, which is 9.
       m.set_request_method(static_cast<core::RequestMethod>(10));
     }),
     "request_method:10 ", "080a"},
    {"SocketStateListening",
     Build<core::SocketOption>([](auto& m) { m.set_state(core::SocketOption::STATE_LISTENING); }),
     "state:STATE_LISTENING ", "3002"},
    // `state` (6) is a plain field and is written before the oneof member (4).
    {"SocketOptionStateBeforeValue", Build<core::SocketOption>([](auto& m) {
       // The order of the setter calls has no effect on the output. Level (2) gives 10 01, state
       // gives 30 01, and the oneof member closes with 20 05.
       m.set_level(1);
       m.set_int_value(5);
       m.set_state(core::SocketOption::STATE_BOUND);
     }),
     "level:1 int_value:5 state:STATE_BOUND ", "1001 3001 2005"},
    {"SocketOptionBufValue",
     Build<core::SocketOption>([](auto& m) { m.set_buf_value("\x01\xff"); }),
     "buf_value:\"\\001\\377\" ", "2a02 01ff"},
    {"MetadataKeysInOrder", Build<core::Metadata>([](auto& m) {
       auto& map = *m.mutable_filter_metadata();
       // Indexing a protobuf map inserts the key with an empty value, so these bare expressions do
       // create entries. They go in as c, a, b to prove that the output is sorted and does not
       // follow insertion or hash order. Each entry is 5 bytes: the key 0a 01 61 and the empty
       // value, which is still written as 12 00.
       map["c"];
       map["a"];
       map["b"];
     }),
     "filter_metadata:<key:\"a\" value:<> > filter_metadata:<key:\"b\" value:<> > "
     "filter_metadata:<key:\"c\" value:<> > ",
     "0a05 0a0161 1200 0a05 0a0162 1200 0a05 0a0163 1200"},
    {"MetadataNestedStruct", Build<core::Metadata>([](auto& m) {
       // The lengths add up from the inside: the value 1a 01 79 is 3 bytes, the fields entry is 3
       // + 2 + 3 = 8, the Struct is 2 + 8 = 10 (0a), and the outer map entry is 3 + 2 + 10 = 15
       // (0f).
       google::protobuf::Value v;
       v.set_string_value("y");
       (*(*m.mutable_filter_metadata())["a"].mutable_fields())["x"] = v;
     }),
     "filter_metadata:<key:\"a\" value:<fields:<key:\"x\" value:<string_value:\"y\" > > > > ",
     "0a0f 0a0161 120a 0a08 0a0178 1203 1a0179"},
    {"MetadataEmpty", Build<core::Metadata>([](auto&) {}), "", ""},
    // The set oneof member (field 7) follows every plain field, 10 included,
    // while the text form keeps declaration order.
    {"NodeOneofAfterPlainFields", Build<core::Node>([](auto& m) {
       m.set_user_agent_name("u");
       // The version string is the oneof member here. It prints second in the text form but its 3a
       // 01 76 comes last on the wire.
       m.set_user_agent_version("v");
       m.add_extensions()->set_name("e");
       m.add_client_features("f");
     }),
     "user_agent_name:\"u\" user_agent_version:\"v\" extensions:<name:\"e\" > "
     "client_features:\"f\" ",
     "320175 4a03 0a0165 520166 3a0176"},
    {"DataSourceEmptyInlineString",
     Build<core::DataSource>([](auto& m) { m.set_inline_string(""); }), "inline_string:\"\" ",
     "1a00"},
    {"TransportSocketDeprecatedConfig", Build<core::TransportSocket>([](auto& m) {
       m.set_name("t");
       // Calling the accessor without using its result is enough to select config; the empty
       // Struct then appears as 12 00.
       m.mutable_config();
     }),
     "name:\"t\" config:<> ", "0a0174 1200"},
    {"TransportSocketTypedConfig", Build<core::TransportSocket>([](auto& m) {
       m.set_name("t");
       // Selecting typed_config instead of config changes the field from 2 to 3. The Any has a
       // type URL and no value, so its three bytes hold the URL alone.
       m.mutable_typed_config()->set_type_url("x");
     }),
     "name:\"t\" typed_config:<type_url:\"x\" > ", "0a0174 1a03 0a0178"},
};
INSTANTIATE_TEST_SUITE_P(BaseTypes, WireTable, testing::ValuesIn(kBaseCases), CaseName<WireCase>);

// The port rows contrast two kinds of zero. port_value is a oneof member, so 0 is written as 18 00
// and differs from having no port. prefix_len is a wrapper message, so it is present with 12 00
// even when the number inside is left at its default.
const std::vector<WireCase> kAddressCases = {
    {"GeneratorAddress", Build<core::Address>(FillLocalAddress),
     "socket_address:<address:\"127.0.0.1\" port_value:18080 > ", kLocalAddressHex},
    {"PortValueZero", Build<core::SocketAddress>([](auto& m) { m.set_port_value(0); }),
     "port_value:0 ", "1800"},
    {"NoPortMember", Build<core::SocketAddress>([](auto& m) { m.set_address("a"); }),
     "address:\"a\" ", "120161"},
    {"AllFieldsPortLast", Build<core::SocketAddress>([](auto& m) {
       m.set_protocol(core::SocketAddress::UDP);
       m.set_address("a");
       // named_port is field 4 and the selected port member, so its 22 04 follows resolver_name
       // (2a) and ipv4_compat (30) on the wire while the text form keeps it third.
       m.set_named_port("http");
       m.set_resolver_name("r");
       m.set_ipv4_compat(true);
     }),
     "protocol:UDP address:\"a\" named_port:\"http\" resolver_name:\"r\" ipv4_compat:true ",
     "0801 120161 2a0172 3001 2204 68747470"},
    {"ProtocolUnnamed", Build<core::SocketAddress>([](auto& m) {
       m.set_protocol(static_cast<core::SocketAddress::Protocol>(2));
     }),
     "protocol:2 ", "0802"},
    {"PrefixLenPresentZero", Build<core::CidrRange>([](auto& m) { m.mutable_prefix_len(); }),
     "prefix_len:<> ", "1200"},
    {"PrefixLenAbsent", Build<core::CidrRange>([](auto& m) { m.set_address_prefix("10.0.0.0"); }),
     "address_prefix:\"10.0.0.0\" ", "0a08 31302e302e302e30"},
};
INSTANTIATE_TEST_SUITE_P(Addresses, WireTable, testing::ValuesIn(kAddressCases),
                         CaseName<WireCase>);

// Many of these option messages are meaningful when empty, so the table separates "present and
// empty" from "absent" for key formats, wrappers and the cluster of an HTTP URI.
const std::vector<WireCase> kProtocolCases = {
    // Declaration order 1, 3, 2 in the text form, number order on the wire.
    {"HttpProtocolOptionsOrder", Build<core::HttpProtocolOptions>([](auto& m) {
       // The three values 1, 2 and 3 differ so that a swap shows up: on the wire the header count
       // 3 (field 2) lands between the idle timeout 1 and the connection duration 2.
       m.mutable_idle_timeout()->set_seconds(1);
       m.mutable_max_connection_duration()->set_seconds(2);
       m.mutable_max_headers_count()->set_value(3);
     }),
     "idle_timeout:<seconds:1 > max_connection_duration:<seconds:2 > max_headers_count:<value:3 > ",
     "0a020801 12020803 1a020802"},
    {"TcpProtocolOptionsEmpty", Build<core::TcpProtocolOptions>([](auto&) {}), "", ""},
    {"HeaderKeyFormatEmpty", Build<core::Http1ProtocolOptions::HeaderKeyFormat>([](auto&) {}), "",
     ""},
    {"ProperCaseWordsEmpty",
     Build<core::Http1ProtocolOptions::HeaderKeyFormat::ProperCaseWords>([](auto&) {}), "", ""},
    {"HeaderKeyFormatProperCase", Build<core::Http1ProtocolOptions::HeaderKeyFormat>([](auto& m) {
       // The empty message is the whole choice: 0a 00 says proper-case words, whereas a format
       // with no member encodes to nothing.
       m.mutable_proper_case_words();
     }),
     "proper_case_words:<> ", "0a00"},
    {"Http1EmptyHeaderKeyFormat",
     Build<core::Http1ProtocolOptions>([](auto& m) { m.mutable_header_key_format(); }),
     "header_key_format:<> ", "2200"},
    {"HttpUriEmptyCluster", Build<core::HttpUri>([](auto& m) { m.set_cluster(""); }),
     "cluster:\"\" ", "1200"},
    {"HttpUriNoCluster", Build<core::HttpUri>([](auto& m) { m.set_uri("u"); }), "uri:\"u\" ",
     "0a0175"},
    {"Http2MaxStreamsZero",
     Build<core::Http2ProtocolOptions>([](auto& m) { m.mutable_max_concurrent_streams(); }),
     "max_concurrent_streams:<> ", "1200"},
    {"Http2MaxStreamsAbsent", Build<core::Http2ProtocolOptions>([](auto&) {}), "", ""},
    {"Http1DigitNames", Build<core::Http1ProtocolOptions>([](auto& m) {
       // Field names ending in digits must print exactly as declared, underscores included;
       // accept_http_10 is one name, not a name with a suffix.
       m.set_accept_http_10(true);
       m.set_default_host_for_http_10("h");
     }),
     "accept_http_10:true default_host_for_http_10:\"h\" ", "1001 1a0168"},
};
INSTANTIATE_TEST_SUITE_P(ProtocolOptions, WireTable, testing::ValuesIn(kProtocolCases),
                         CaseName<WireCase>);

// Config source members such as ads and self carry no data, so an empty record is the only sign of
// which one was picked.
const std::vector<WireCase> kConfigSourceCases = {
    {"ApiTypeUnset", Build<core::ApiConfigSource>([](auto&) {}), "", ""},
    {"ApiConfigSourceOrder", Build<core::ApiConfigSource>([](auto& m) {
       // transport_api_version is field 8 but declared ahead of the cluster names, field 2. The
       // text form therefore starts with V2 and the bytes start with 12 01 63.
       m.set_transport_api_version(core::V2);
       m.add_cluster_names("c");
     }),
     "transport_api_version:V2 cluster_names:\"c\" ", "120163 4001"},
    {"ApiTypeUnnamed", Build<core::ApiConfigSource>([](auto& m) {
       m.set_api_type(static_cast<core::ApiConfigSource::ApiType>(7));
     }),
     "api_type:7 ", "0807"},
    {"Ads", Build<core::ConfigSource>([](auto& m) { m.mutable_ads(); }), "ads:<> ", "1a00"},
    {"Self", Build<core::ConfigSource>([](auto& m) { m.mutable_self(); }), "self:<> ", "2a00"},
    {"AdsAfterPlainTimeout", Build<core::ConfigSource>([](auto& m) {
       // ads is field 3 and the timeout field 4, yet the timeout's 22 02 08 01 comes first,
       // because the oneof member waits until the plain fields are done.
       m.mutable_ads();
       m.mutable_initial_fetch_timeout()->set_seconds(1);
     }),
     "ads:<> initial_fetch_timeout:<seconds:1 > ", "22020801 1a00"},
    {"NoSpecifier", Build<core::ConfigSource>([](auto&) {}), "", ""},
};
INSTANTIATE_TEST_SUITE_P(ConfigSources, WireTable, testing::ValuesIn(kConfigSourceCases),
                         CaseName<WireCase>);

using GoogleGrpc = core::GrpcService::GoogleGrpc;
// A service with a timeout but no target is valid to encode, and an access token set to an empty
// string still counts as chosen: 0a 00.
const std::vector<WireCase> kGrpcServiceCases = {
    {"NoTarget", Build<core::GrpcService>([](auto& m) { m.mutable_timeout()->set_seconds(1); }),
     "timeout:<seconds:1 > ", "1a020801"},
    {"GoogleDefault",
     Build<GoogleGrpc::ChannelCredentials>([](auto& m) { m.mutable_google_default(); }),
     "google_default:<> ", "1200"},
    {"LocalCredentials",
     Build<GoogleGrpc::ChannelCredentials>([](auto& m) { m.mutable_local_credentials(); }),
     "local_credentials:<> ", "1a00"},
    {"EmptyAccessToken",
     Build<GoogleGrpc::CallCredentials>([](auto& m) { m.set_access_token(""); }),
     "access_token:\"\" ", "0a00"},
    {"GeneratorService", Build<core::GrpcService>([](auto& m) {
       // The cluster name is 11 bytes (0b); with its tag and length the inner message is 13 (0d).
       m.mutable_ostrel_grpc()->set_cluster_name("xds_cluster");
     }),
     "ostrel_grpc:<cluster_name:\"xds_cluster\" > ", "0a0d 0a0b 7864735f636c7573746572"},
};
INSTANTIATE_TEST_SUITE_P(GrpcServices, WireTable, testing::ValuesIn(kGrpcServiceCases),
                         CaseName<WireCase>);

// Payload has text as field 1 and binary as field 2, so the empty variants 0a 00 and 12 00 stay
// distinguishable although neither holds a byte of data.
const std::vector<WireCase> kHealthCheckCases = {
    {"PayloadEmptyBinary", Build<core::HealthCheck::Payload>([](auto& m) { m.set_binary(""); }),
     "binary:\"\" ", "1200"},
    {"PayloadEmptyText", Build<core::HealthCheck::Payload>([](auto& m) { m.set_text(""); }),
     "text:\"\" ", "0a00"},
    {"UseHttp2", Build<core::HealthCheck::HttpHealthCheck>([](auto& m) { m.set_use_http2(true); }),
     "use_http2:true ", "3801"},
    {"UseHttp2AfterHeadersToRemove", Build<core::HealthCheck::HttpHealthCheck>([](auto& m) {
       // Neither field is in a oneof, so number order decides: use_http2 (7) is written as 38 01
       // before the header list (8), the reverse of the text form.
       m.add_request_headers_to_remove("x");
       m.set_use_http2(true);
     }),
     "request_headers_to_remove:\"x\" use_http2:true ", "3801 420178"},
    {"JitterPercentZeroAltPortZero", Build<core::HealthCheck>([](auto& m) {
       // The jitter is a plain integer, so setting 0 leaves nothing behind. The port on the next
       // line is a wrapper, so its 0 survives as an empty message, 32 00.
       m.set_interval_jitter_percent(0);
       m.mutable_alt_port()->set_value(0);
     }),
     "alt_port:<> ", "3200"},
    {"HealthStatusUnnamed", Build<ostrel::api::v2::endpoint::LbEndpoint>([](auto& m) {
       m.set_health_status(static_cast<core::HealthStatus>(9));
     }),
     "health_status:9 ", "1009"},
};
INSTANTIATE_TEST_SUITE_P(HealthChecks, WireTable, testing::ValuesIn(kHealthCheckCases),
                         CaseName<WireCase>);

// A row names the message type by its full name, then gives bytes of known fields, bytes of a
// field the type doesn't declare, and how that field prints. With no name available it prints by
// number: 20 09 is tag 4*8 + 0 with value 9, so "4:9 ". RuntimeUInt32 covers an unknown number
// below the known ones.
const std::vector<UnknownCase> kCoreUnknownCases = {
    {"SemanticVersionField4", "ostrel.type.SemanticVersion", "0801 1802", "2009", "4:9 "},
    {"RuntimeUInt32Field1", "ostrel.api.v2.core.RuntimeUInt32", "1005 1a016b", "0807", "1:7 "},
    {"GrpcServiceReserved4", "ostrel.api.v2.core.GrpcService", "1a020801", "2001", "4:1 "},
    {"HealthCheckReserved10", "ostrel.api.v2.core.HealthCheck", "0a020801", "5005", "10:5 "},
};
INSTANTIATE_TEST_SUITE_P(CoreTypes, UnknownTable, testing::ValuesIn(kCoreUnknownCases),
                         CaseName<UnknownCase>);

// Each row gives input bytes, the text form after decoding and the bytes from encoding again. In
// the first row the input holds two members, 0a 00 then 22 00, and the later one alone comes back
// out.
const std::vector<DecodeCase> kCoreDecodeCases = {
    // Each occurrence of a oneof member replaces the oneof: `host` stays.
    {"MetadataKindLastMemberWins", "ostrel.type.metadata.v2.MetadataKind", "0a00 2200", "host:<> ",
     "2200"},
    {"CustomTagRequestHeaderFromField4", "ostrel.type.tracing.v2.CustomTag", "2203 0a0168",
     "request_header:<name:\"h\" > ", "2203 0a0168"},
    {"StringMatcherRegexFromField4", "ostrel.type.matcher.StringMatcher", "2201 61", "regex:\"a\" ",
     "220161"},
};
INSTANTIATE_TEST_SUITE_P(CoreTypes, DecodeTable, testing::ValuesIn(kCoreDecodeCases),
                         CaseName<DecodeCase>);

// The last two columns name a oneof and the member that must be set after decoding, with ""
// meaning none. A member counts as set because its tag was seen, not because its value is
// non-zero.
const std::vector<MemberCase> kCoreMemberCases = {
    {"DataSourceEmptyInlineString", "ostrel.api.v2.core.DataSource", "1a00", "specifier",
     "inline_string"},
    {"SocketAddressPortZero", "ostrel.api.v2.core.SocketAddress", "1800", "port_specifier",
     "port_value"},
    {"SocketAddressNoPort", "ostrel.api.v2.core.SocketAddress", "120161", "port_specifier", ""},
    {"ConfigSourceAds", "ostrel.api.v2.core.ConfigSource", "1a00", "config_source_specifier",
     "ads"},
    {"ConfigSourceSelf", "ostrel.api.v2.core.ConfigSource", "2a00", "config_source_specifier",
     "self"},
    {"ConfigSourceNone", "ostrel.api.v2.core.ConfigSource", "", "config_source_specifier", ""},
    {"GrpcServiceNoTarget", "ostrel.api.v2.core.GrpcService", "1a020801", "target_specifier", ""},
    {"ChannelGoogleDefault", "ostrel.api.v2.core.GrpcService.GoogleGrpc.ChannelCredentials", "1200",
     "credential_specifier", "google_default"},
    {"CallEmptyAccessToken", "ostrel.api.v2.core.GrpcService.GoogleGrpc.CallCredentials", "0a00",
     "credential_specifier", "access_token"},
    {"PayloadEmptyBinary", "ostrel.api.v2.core.HealthCheck.Payload", "1200", "payload", "binary"},
    {"HttpUriEmptyCluster", "ostrel.api.v2.core.HttpUri", "1200", "http_upstream_type", "cluster"},
    {"HeaderKeyFormatProperCase", "ostrel.api.v2.core.Http1ProtocolOptions.HeaderKeyFormat", "0a00",
     "header_format", "proper_case_words"},
    {"TransportSocketConfig", "ostrel.api.v2.core.TransportSocket", "1200", "config_type",
     "config"},
};
INSTANTIATE_TEST_SUITE_P(CoreTypes, MemberTable, testing::ValuesIn(kCoreMemberCases),
                         CaseName<MemberCase>);

// Wrapper presence survives the wire: present with 0 differs from absent.
TEST(CoreTypes, WrapperPresenceSurvivesDecoding) {
  // Tag 12 with length 0 is a prefix_len wrapper with nothing inside, which reads as a length of 0
  // that was stated. The empty input below leaves the wrapper out altogether.
  auto present = Decoded("ostrel.api.v2.core.CidrRange", "1200");
  auto absent = Decoded("ostrel.api.v2.core.CidrRange", "");
  ASSERT_NE(present, nullptr);
  ASSERT_NE(absent, nullptr);
  // The static_cast does no checking, so the type here must match the name passed to Decoded. The
  // null assertions above end the test before a null result could be dereferenced.
  EXPECT_TRUE(static_cast<core::CidrRange&>(*present).has_prefix_len());
  EXPECT_FALSE(static_cast<core::CidrRange&>(*absent).has_prefix_len());

  // The same bytes decoded as another message: field 2 is max_concurrent_streams here, so a limit
  // of 0 is told apart from no limit given.
  auto h2 = Decoded("ostrel.api.v2.core.Http2ProtocolOptions", "1200");
  ASSERT_NE(h2, nullptr);
  EXPECT_TRUE(static_cast<core::Http2ProtocolOptions&>(*h2).has_max_concurrent_streams());
}

// The unset api type reads as its value 0, which the enum names.
TEST(CoreTypes, UnsetApiTypeReadsZeroName) {
  auto m = Decoded("ostrel.api.v2.core.ApiConfigSource", "");
  ASSERT_NE(m, nullptr);
  const auto& src = static_cast<core::ApiConfigSource&>(*m);
  // An enum field that is absent from the input reads as 0 in proto3; the accessor gives no hint
  // that it was never set.
  EXPECT_EQ(src.api_type(), core::ApiConfigSource::UNSUPPORTED_REST_LEGACY);
  EXPECT_EQ(core::ApiConfigSource::ApiType_Name(src.api_type()), "UNSUPPORTED_REST_LEGACY");
}

}  // namespace
}  // namespace schema_test
