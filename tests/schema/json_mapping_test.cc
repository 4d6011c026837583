// The proto3 JSON mapping as the gateway uses it: declared names out, both
// declared and lowerCamelCase names in, enum values by name, Any by type URL.
#include <gtest/gtest.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/core/config_source.pb.h"
#include "ostrel/api/v2/core/health_check.pb.h"
#include "ostrel/api/v2/core/protocol.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.pb.h"
#include "ostrel/data/accesslog/v2/accesslog.pb.h"
#include "ostrel/type/http_status.pb.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/json.h"
#include "tests/schema/schema_test_util.h"

namespace schema_test {
namespace {

namespace core = ostrel::api::v2::core;

// Tests JSON writing and reading through two parameterized tables and two stand-alone tests. For
// writing, a row's builder yields a message, ToJson renders it and the text is compared character
// by character. For reading, a row's type name is turned into a message, FromJson fills it and its
// text form is compared. The stand-alone tests cover input that must be refused and a response
// that is written, read back and compared as encoded bytes.
struct JsonOutCase {
  std::string name;
  Builder build;
  std::string json;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of JsonOutCase.
void PrintTo(const JsonOutCase& c, std::ostream* os) { *os << c.name; }
class JsonOut : public testing::TestWithParam<JsonOutCase> {};

TEST_P(JsonOut, CompactWithDeclaredNames) {
  MessagePtr m = GetParam().build();
  // The string starts out non-empty so that an implementation that appends to the output instead
  // of replacing it fails the comparison.
  std::string out = "stale";
  ASSERT_TRUE(ostrel::proto::ToJson(*m, &out).ok());
  // An exact string match pins the absence of whitespace and the order of the members as well as
  // names and values.
  EXPECT_EQ(out, GetParam().json);
}

const std::vector<JsonOutCase> kJsonOutCases = {
    {"DigitNames", Build<core::Http1ProtocolOptions>([](auto& m) {
       // The digit after the underscore makes this name a hard case: its camel form acceptHttp10
       // no longer shows where the underscore stood, so output must come from the declared name.
       m.set_accept_http_10(true);
       m.set_default_host_for_http_10("h");
     }),
     R"({"accept_http_10":true,"default_host_for_http_10":"h"})"},
    {"VersionInfo",
     Build<ostrel::api::v2::DiscoveryRequest>([](auto& m) { m.set_version_info("v"); }),
     R"({"version_info":"v"})"},
    {"UnsetApiTypeLeftOut", Build<core::ApiConfigSource>([](auto&) {}), "{}"},
    {"ZeroJitterPercentLeftOut",
     Build<core::HealthCheck>([](auto& m) { m.set_interval_jitter_percent(0); }), "{}"},
    {"ZeroWeightLeftOut",
     Build<
         ostrel::config::filter::network::tcp_proxy::v2::TcpProxy::WeightedCluster::ClusterWeight>(
         [](auto& m) {
           m.set_name("c");
           // A plain proto3 scalar does not tell zero from unset, so the explicit 0 vanishes from
           // the output while the name set beside it stays.
           m.set_weight(0);
         }),
     R"({"name":"c"})"},
    {"EnumByName",
     Build<ostrel::type::HttpStatus>([](auto& m) { m.set_code(ostrel::type::NotFound); }),
     R"({"code":"NotFound"})"},
    {"FlagName", Build<ostrel::data::accesslog::v2::ResponseFlags>([](auto& m) {
       m.set_invalid_ostrel_request_headers(true);
     }),
     R"({"invalid_ostrel_request_headers":true})"},
    {"NestedAndListedInFieldOrder", Build<ostrel::api::v2::DiscoveryRequest>([](auto& m) {
       m.set_version_info("v1");
       m.mutable_node()->set_id("n");
       m.add_resource_names("a");
       m.set_type_url("t");
     }),
     R"({"version_info":"v1","node":{"id":"n"},"resource_names":["a"],"type_url":"t"})"},
    {"AnyCarriesItsType", Build<ostrel::api::v2::DiscoveryResponse>([](auto& m) {
       // The packed message's own members are written beside "@type" in the same object, not as
       // encoded bytes.
       ostrel::api::v2::Cluster c;
       c.set_name("c");
       // A failed ASSERT_TRUE returns from this lambda, not from the test, which would go on and
       // then fail on the JSON comparison.
       ASSERT_TRUE(ostrel::proto::PackAny(c, m.add_resources()).ok());
     }),
     R"({"resources":[{"@type":"type.googleapis.com/ostrel.api.v2.Cluster","name":"c"}]})"},
};
// The last argument derives each test's name suffix from its case; GoogleTest requires these to be
// unique within the instantiation and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mapping, JsonOut, testing::ValuesIn(kJsonOutCases), CaseName<JsonOutCase>);

struct JsonInCase {
  std::string name;
  // Full protobuf name with dots, handed to NewMessage; a misspelt one stops the test at the null
  // check instead of crashing it.
  std::string type;
  std::string json;
  std::string text;  // text form of the result
};
void PrintTo(const JsonInCase& c, std::ostream* os) { *os << c.name; }
class JsonIn : public testing::TestWithParam<JsonInCase> {};

TEST_P(JsonIn, ReadsIntoMessage) {
  const JsonInCase& c = GetParam();
  MessagePtr m = NewMessage(c.type);
  ASSERT_NE(m, nullptr);
  absl::Status st = ostrel::proto::FromJson(c.json, m.get());
  ASSERT_TRUE(st.ok()) << st;
  // The text form is one line in which each field ends with a space and nested messages stand in
  // angle brackets, so the expected strings need their trailing space.
  EXPECT_EQ(ostrel::proto::TextForm(*m), c.text);
}

constexpr const char* kHcm =
    "ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager";

// Expected text follows field order, not input order: MixedNamesNested gives type_url before node
// and gets it back last. "1.5s" splits into 1 second and 500000000 nanos. In AnyResource the value
// is the encoded Cluster: \n is byte 10, field 1 with wire type 2 (1 * 8 + 2), then length 1, then
// "c".
const std::vector<JsonInCase> kJsonInCases = {
    {"CamelDigitNames", "ostrel.api.v2.core.Http1ProtocolOptions",
     R"({"acceptHttp10":true,"defaultHostForHttp10":"h"})",
     "accept_http_10:true default_host_for_http_10:\"h\" "},
    {"DeclaredDigitNames", "ostrel.api.v2.core.Http1ProtocolOptions",
     R"({"accept_http_10":true,"default_host_for_http_10":"h"})",
     "accept_http_10:true default_host_for_http_10:\"h\" "},
    {"CamelVersionInfo", "ostrel.api.v2.DiscoveryRequest", R"({"versionInfo":"v"})",
     "version_info:\"v\" "},
    {"DeclaredVersionInfo", "ostrel.api.v2.DiscoveryRequest", R"({"version_info":"v"})",
     "version_info:\"v\" "},
    {"StatusCodeByName", "ostrel.type.HttpStatus", R"({"code":"NotFound"})", "code:NotFound "},
    {"NestedEnumByName", "ostrel.type.FractionalPercent",
     R"({"numerator":5,"denominator":"MILLION"})", "numerator:5 denominator:MILLION "},
    {"DeprecatedEnumValueByName", "ostrel.api.v2.Cluster", R"({"lbPolicy":"ORIGINAL_DST_LB"})",
     "lb_policy:ORIGINAL_DST_LB "},
    {"FlagCamelName", "ostrel.data.accesslog.v2.ResponseFlags",
     R"({"invalidOstrelRequestHeaders":true})", "invalid_ostrel_request_headers:true "},
    {"DurationCamelName", "ostrel.data.accesslog.v2.AccessLogCommon",
     R"({"timeToLastRxByte":"1.5s"})", "time_to_last_rx_byte:<seconds:1 nanos:500000000 > "},
    {"ConnectionManagerDeclared", kHcm, R"({"stat_prefix":"s","rds":{"route_config_name":"r"}})",
     "stat_prefix:\"s\" rds:<route_config_name:\"r\" > "},
    {"MixedNamesNested", "ostrel.api.v2.DiscoveryRequest",
     R"({"versionInfo":"v","type_url":"t","node":{"userAgentName":"x"}})",
     "version_info:\"v\" node:<user_agent_name:\"x\" > type_url:\"t\" "},
    {"ConnectionManagerCamel", kHcm, R"({"statPrefix":"s","rds":{"routeConfigName":"r"}})",
     "stat_prefix:\"s\" rds:<route_config_name:\"r\" > "},
    // The Any's type URL is resolved to its message type for the members.
    {"AnyResource", "ostrel.api.v2.DiscoveryResponse",
     R"({"resources":[{"@type":"type.googleapis.com/ostrel.api.v2.Cluster","name":"c"}]})",
     "resources:<type_url:\"type.googleapis.com/ostrel.api.v2.Cluster\" value:\"\\n\\001c\" > "},
};
INSTANTIATE_TEST_SUITE_P(Mapping, JsonIn, testing::ValuesIn(kJsonInCases), CaseName<JsonInCase>);

// A plain TEST can share the name JsonIn with the fixture because the parameterized tests run
// under the suite name Mapping/JsonIn.
TEST(JsonIn, RejectsWhatTheTypeDoesNotDefine) {
  // The rows are an unknown member, a name that is neither declared nor lowerCamelCase
  // (VersionInfo), an unknown enum value, truncated text, an Any of an unknown type, and an array
  // where an object is needed.
  for (const auto& [type, json] : std::vector<std::pair<std::string, std::string>>{
           {"ostrel.api.v2.DiscoveryRequest", R"({"bogus":1})"},
           {"ostrel.api.v2.DiscoveryRequest", R"({"VersionInfo":"v"})"},
           {"ostrel.type.HttpStatus", R"({"code":"NoSuchStatus"})"},
           {"ostrel.api.v2.DiscoveryRequest", R"({"version_info":)"},
           {"ostrel.api.v2.DiscoveryResponse",
            R"({"resources":[{"@type":"type.googleapis.com/ostrel.NoSuchType"}]})"},
           {"ostrel.api.v2.DiscoveryRequest", "[]"},
       }) {
    MessagePtr m = NewMessage(type);
    ASSERT_NE(m, nullptr);
    absl::Status st = ostrel::proto::FromJson(json, m.get());
    // Syntax errors and schema errors share one status code, so a caller can tell them apart by
    // the message at most; hence the check that it is not empty.
    EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument) << json;
    EXPECT_FALSE(st.message().empty()) << json;
  }
}

TEST(JsonOut, ResponseRoundTripsThroughJson) {
  ostrel::api::v2::DiscoveryResponse resp;
  resp.set_version_info("v0");
  // Set before the resources but expected after them in the JSON, which shows that the output
  // follows field order and not the order of the setters.
  resp.set_type_url("type.googleapis.com/ostrel.api.v2.Cluster");
  ostrel::api::v2::Cluster cluster;
  cluster.set_name("c");
  ASSERT_TRUE(ostrel::proto::PackAny(cluster, resp.add_resources()).ok());
  std::string json;
  ASSERT_TRUE(ostrel::proto::ToJson(resp, &json).ok());
  EXPECT_EQ(
      json,
      R"({"version_info":"v0","resources":[{"@type":"type.googleapis.com/ostrel.api.v2.Cluster",)"
      R"("name":"c"}],"type_url":"type.googleapis.com/ostrel.api.v2.Cluster"})");
  ostrel::api::v2::DiscoveryResponse back;
  ASSERT_TRUE(ostrel::proto::FromJson(json, &back).ok());
  // Comparing encodings also covers the bytes inside the Any: reading must re-encode the Cluster
  // to the same value that PackAny produced. Hex keeps a mismatch readable.
  EXPECT_EQ(Hex(Encoded(back)), Hex(Encoded(resp)));
}

}  // namespace
}  // namespace schema_test
