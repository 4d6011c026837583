// Discovery, health-discovery and access-log messages, type URLs, and the
// services as their descriptors describe them.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "google/api/annotations.pb.h"
#include "ostrel/annotations/resource.pb.h"
#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/config/accesslog/v2/als.pb.h"
#include "ostrel/config/accesslog/v2/file.pb.h"
#include "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.pb.h"
#include "ostrel/data/accesslog/v2/accesslog.pb.h"
#include "ostrel/service/accesslog/v2/als.pb.h"
#include "ostrel/service/discovery/v2/hds.pb.h"
#include "ostrel/service/discovery/v2/rtds.pb.h"
#include "pkg/proto/binding.h"
#include "tests/schema/schema_test_util.h"

namespace schema_test {
namespace {

namespace gp = google::protobuf;
namespace v2 = ostrel::api::v2;
namespace sd = ostrel::service::discovery::v2;
namespace dal = ostrel::data::accesslog::v2;
namespace sal = ostrel::service::accesslog::v2;
namespace cal = ostrel::config::accesslog::v2;

// Text and wire order differ wherever a message declares its fields out of number order, and the
// rows state both. The type URL in the first row is 20 bytes of prefix plus 21 of message name,
// hence its length byte 0x29 = 41.
const std::vector<WireCase> kDiscoveryCases = {
    {"RequestAllFields", Build<v2::DiscoveryRequest>([](auto& m) {
       m.set_version_info("v1");
       m.mutable_node()->set_id("n");
       m.add_resource_names("a");
       m.add_resource_names("b");
       m.set_type_url("type.googleapis.com/ostrel.api.v2.Cluster");
       m.set_response_nonce("1");
       // Both setters act on one error_detail message, as the accessor creates it on first use and
       // returns the same object afterwards. Its length 7 is 2 bytes for the code and 5 for the
       // message.
       m.mutable_error_detail()->set_code(3);
       m.mutable_error_detail()->set_message("bad");
     }),
     "version_info:\"v1\" node:<id:\"n\" > resource_names:\"a\" resource_names:\"b\" "
     "type_url:\"type.googleapis.com/ostrel.api.v2.Cluster\" response_nonce:\"1\" "
     "error_detail:<code:3 message:\"bad\" > ",
     "0a02 7631 1203 0a016e 1a0161 1a0162 "
     "2229 747970652e676f6f676c65617069732e636f6d2f6f737472656c2e6170692e76322e436c7573746572 "
     "2a0131 3207 0803 1203 626164"},
    {"DeltaResponseRemovedBeforeNonce", Build<v2::DeltaDiscoveryResponse>([](auto& m) {
       // removed_resources is declared first but numbered 6, and the nonce is 5, so the bytes open
       // with 2a 01 6e while the text opens with the removed name.
       m.add_removed_resources("x");
       m.set_nonce("n");
     }),
     "removed_resources:\"x\" nonce:\"n\" ", "2a016e 320178"},
    {"ResourceDeclarationOrder", Build<v2::Resource>([](auto& m) {
       m.set_name("n");
       m.add_aliases("a");
       m.set_version("v");
       // The Any is left empty but present, so it encodes as 12 00. On the wire it comes second,
       // after the version (field 1) and ahead of name (3) and aliases (4).
       m.mutable_resource();
     }),
     "name:\"n\" aliases:\"a\" version:\"v\" resource:<> ", "0a0176 1200 1a016e 220161"},
    {"DeltaRequestMapInKeyOrder", Build<v2::DeltaDiscoveryRequest>([](auto& m) {
       (*m.mutable_initial_resource_versions())["b"] = "2";
       (*m.mutable_initial_resource_versions())["a"] = "1";
     }),
     "initial_resource_versions:<key:\"a\" value:\"1\" > initial_resource_versions:<key:\"b\" "
     "value:\"2\" > ",
     "2a06 0a0161 120131 2a06 0a0162 120132"},
    {"RuntimeLayer", Build<sd::Runtime>([](auto& m) {
       // The layer is a Struct, so the number sits three levels down: value 9 bytes, map entry 3 +
       // 2 + 9 = 14 (0e), Struct 16 (10). Struct numbers are doubles, hence the eight bytes for 1.
       m.set_name("r");
       (*m.mutable_layer()->mutable_fields())["k"].set_number_value(1);
     }),
     "name:\"r\" layer:<fields:<key:\"k\" value:<number_value:1 > > > ",
     "0a0172 1210 0a0e 0a016b 1209 11 000000000000f03f"},
};
INSTANTIATE_TEST_SUITE_P(Discovery, WireTable, testing::ValuesIn(kDiscoveryCases),
                         CaseName<WireCase>);

// The request and the response of the health stream share one message with a oneof, so an empty
// response must still be written as 12 00 to be told apart from a message with neither member.
const std::vector<WireCase> kHealthDiscoveryCases = {
    {"CapabilityPacked", Build<sd::Capability>([](auto& m) {
       // Repeated enums are packed: one record with tag 0a, length 2 and the values 01 02, instead
       // of one tag per element.
       m.add_health_check_protocols(sd::Capability::TCP);
       m.add_health_check_protocols(sd::Capability::REDIS);
     }),
     "health_check_protocols:TCP health_check_protocols:REDIS ", "0a02 0102"},
    {"NeitherMember", Build<sd::HealthCheckRequestOrEndpointHealthResponse>([](auto&) {}), "", ""},
    {"HealthResponseMember", Build<sd::HealthCheckRequestOrEndpointHealthResponse>([](auto& m) {
       m.mutable_endpoint_health_response();
     }),
     "endpoint_health_response:<> ", "1200"},
};
INSTANTIATE_TEST_SUITE_P(HealthDiscovery, WireTable, testing::ValuesIn(kHealthDiscoveryCases),
                         CaseName<WireCase>);

// Several rows here depend on something empty being kept: a nameless entry in a repeated field (0a
// 00), a map value of "" (12 00 inside its entry) and a format set to "" through its oneof. The
// invalid-headers flag is field 18, so its tag 18*8 = 144 needs two bytes, 90 01.
const std::vector<WireCase> kAccessLogCases = {
    {"ProtocolVersionUnnamed", Build<dal::HTTPAccessLogEntry>([](auto& m) {
       m.set_protocol_version(static_cast<dal::HTTPAccessLogEntry::HTTPVersion>(7));
     }),
     "protocol_version:7 ", "1007"},
    {"InvalidHeadersFlagOnly",
     Build<dal::ResponseFlags>([](auto& m) { m.set_invalid_ostrel_request_headers(true); }),
     "invalid_ostrel_request_headers:true ", "9001 01"},
    {"UnauthorizedBetweenFlags", Build<dal::ResponseFlags>([](auto& m) {
       // The details message is field 13 and lies between two flags, 12 and 14. It is an ordinary
       // submessage rather than a oneof member, so it keeps its place by number: 60 01, 6a 02 08
       // 01, 70 01.
       m.set_rate_limited(true);
       m.mutable_unauthorized_details()->set_reason(
           dal::ResponseFlags::Unauthorized::EXTERNAL_SERVICE);
       m.set_rate_limit_service_error(true);
     }),
     "rate_limited:true unauthorized_details:<reason:EXTERNAL_SERVICE > "
     "rate_limit_service_error:true ",
     "6001 6a02 0801 7001"},
    {"SubjectAltNameEmpty",
     Build<dal::TLSProperties::CertificateProperties::SubjectAltName>([](auto&) {}), "", ""},
    {"SubjectAltNameEmptyInList",
     Build<dal::TLSProperties::CertificateProperties>([](auto& m) { m.add_subject_alt_name(); }),
     "subject_alt_name:<> ", "0a00"},
    {"RequestHeadersInKeyOrder", Build<dal::HTTPRequestProperties>([](auto& m) {
       (*m.mutable_request_headers())["b"] = "2";
       (*m.mutable_request_headers())["a"] = "";
     }),
     "request_headers:<key:\"a\" value:\"\" > request_headers:<key:\"b\" value:\"2\" > ",
     "6a05 0a0161 1200 6a06 0a0162 120132"},
    {"StreamMessageIdentifierOnly", Build<sal::StreamAccessLogsMessage>([](auto& m) {
       // log_name is field 2 of the identifier. No log entries are chosen, and the message encodes
       // without any trace of that oneof.
       m.mutable_identifier()->set_log_name("echo");
     }),
     "identifier:<log_name:\"echo\" > ", "0a06 1204 6563686f"},
    {"StreamResponseEmpty", Build<sal::StreamAccessLogsResponse>([](auto&) {}), "", ""},
    {"FileFormatEmpty", Build<cal::FileAccessLog>([](auto& m) { m.set_format(""); }),
     "format:\"\" ", "1200"},
};
INSTANTIATE_TEST_SUITE_P(AccessLog, WireTable, testing::ValuesIn(kAccessLogCases),
                         CaseName<WireCase>);

// Decoding accepts both encodings of a repeated enum, and encoding again settles on the packed
// one: 08 01 08 02 becomes 0a 02 01 02. An enum number without a name, 7 here, stays in the list
// instead of moving to the unknown fields.
const std::vector<DecodeCase> kDiscoveryDecodeCases = {
    {"CapabilityUnnamedValue", "ostrel.service.discovery.v2.Capability", "0a01 07",
     "health_check_protocols:7 ", "0a01 07"},
    {"CapabilityUnpacked", "ostrel.service.discovery.v2.Capability", "0801 0802",
     "health_check_protocols:TCP health_check_protocols:REDIS ", "0a02 0102"},
};
INSTANTIATE_TEST_SUITE_P(Discovery, DecodeTable, testing::ValuesIn(kDiscoveryDecodeCases),
                         CaseName<DecodeCase>);

// Field 3 is not declared in the delta response. Its bytes 1a 01 78 are length-delimited, so the
// value prints as a quoted string instead of a number.
const std::vector<UnknownCase> kDiscoveryUnknownCases = {
    {"DeltaResponseField3", "ostrel.api.v2.DeltaDiscoveryResponse", "0a0176", "1a0178", "3:\"x\" "},
};
INSTANTIATE_TEST_SUITE_P(Discovery, UnknownTable, testing::ValuesIn(kDiscoveryUnknownCases),
                         CaseName<UnknownCase>);

// The stream message row decodes an identifier and still expects "" for log_entries, which shows
// that other fields don't influence the oneof's state.
const std::vector<MemberCase> kDiscoveryMemberCases = {
    {"HealthResponse", "ostrel.service.discovery.v2.HealthCheckRequestOrEndpointHealthResponse",
     "1200", "request_type", "endpoint_health_response"},
    {"HealthRequest", "ostrel.service.discovery.v2.HealthCheckRequestOrEndpointHealthResponse",
     "0a00", "request_type", "health_check_request"},
    {"HealthNeither", "ostrel.service.discovery.v2.HealthCheckRequestOrEndpointHealthResponse", "",
     "request_type", ""},
    {"StreamMessageNoEntries", "ostrel.service.accesslog.v2.StreamAccessLogsMessage",
     "0a06 1204 6563686f", "log_entries", ""},
    {"SubjectAltNameNone",
     "ostrel.data.accesslog.v2.TLSProperties.CertificateProperties.SubjectAltName", "", "san", ""},
};
INSTANTIATE_TEST_SUITE_P(Discovery, MemberTable, testing::ValuesIn(kDiscoveryMemberCases),
                         CaseName<MemberCase>);

// Packing uses the standard prefix and the full name, and the deterministic
// encoding as the value.
struct TypeUrlCase {
  std::string name;
  // Called once per test run to make a fresh message, so the cases share no message state.
  Builder build;
  // Spelled out in full rather than computed from the descriptor, so a renamed message or package
  // makes the test fail.
  std::string url;
};
// gtest finds this overload through the namespace of the type, so it has to stay beside the
// struct. Without it a failure would print the raw bytes of the case instead of its name.
void PrintTo(const TypeUrlCase& c, std::ostream* os) { *os << c.name; }

class TypeUrls : public testing::TestWithParam<TypeUrlCase> {};

// One message goes through a plain round trip, an unpack under another URL prefix into a target
// that already holds data, and an unpack under the wrong type name, which has to fail.
TEST_P(TypeUrls, PackAndUnpack) {
  const TypeUrlCase& c = GetParam();
  MessagePtr m = c.build();
  gp::Any any;
  ASSERT_TRUE(ostrel::proto::PackAny(*m, &any).ok());
  EXPECT_EQ(any.type_url(), c.url);
  // Comparing with Encoded catches a value that was serialized without map sorting; the Cluster
  // case inserts its keys as b, a for that purpose. Hex makes a mismatch readable.
  EXPECT_EQ(Hex(any.value()), Hex(Encoded(*m)));

  // New creates an empty message of the same concrete type, so the test needs no type switch; the
  // pointer it returns belongs to the caller, and MessagePtr takes it over.
  MessagePtr back(m->New());
  ASSERT_TRUE(ostrel::proto::UnpackAny(any, back.get()).ok());
  EXPECT_EQ(ostrel::proto::TextForm(*back), ostrel::proto::TextForm(*m));

  // Unpacking compares only the name after the last "/", and replaces what
  // the target held (here an unknown field under the largest number).
  gp::Any other_prefix = any;
  // Extra slashes in the prefix check that the name is taken after the last one:
  // "example.com/a/b/" must not leave "a/b/" in the compared part.
  other_prefix.set_type_url("example.com/a/b/" + m->GetDescriptor()->full_name());
  MessagePtr again(m->New());
  // The five tag bytes decode to 0xfffffff8, which is field 536870911, the largest number allowed,
  // with varint type; its value is 1. No message declares it, so it lands in the unknown fields.
  ASSERT_TRUE(ostrel::proto::Decode(FromHex("f8ffffff0f 01"), again.get()).ok());
  EXPECT_TRUE(ostrel::proto::UnpackAny(other_prefix, again.get()).ok());
  // Had the unpack merged into the target, the planted field would still be printed and the two
  // texts would differ.
  EXPECT_EQ(ostrel::proto::TextForm(*again), ostrel::proto::TextForm(*m));

  // Only the URL changes and the bytes stay valid for the target, so the refusal can come from the
  // name comparison alone. Percent must therefore not become a case in the table below.
  gp::Any wrong = any;
  wrong.set_type_url("type.googleapis.com/ostrel.type.Percent");
  MessagePtr refused(m->New());
  EXPECT_FALSE(ostrel::proto::UnpackAny(wrong, refused.get()).ok());
}

// These messages travel inside an Any, as discovery resources or as typed configuration. Their
// URLs are part of the protocol between server and client.
const std::vector<TypeUrlCase> kTypeUrlCases = {
    {"Endpoint", Build<v2::ClusterLoadAssignment>([](auto& m) { m.set_cluster_name("c"); }),
     "type.googleapis.com/ostrel.api.v2.ClusterLoadAssignment"},
    {"Cluster", Build<v2::Cluster>([](auto& m) {
       // The two map entries after the name are inserted in reverse key order, which gives the
       // encoding comparison something to sort.
       m.set_name("c");
       (*m.mutable_typed_extension_protocol_options())["b"];
       (*m.mutable_typed_extension_protocol_options())["a"];
     }),
     "type.googleapis.com/ostrel.api.v2.Cluster"},
    {"Route", Build<v2::RouteConfiguration>([](auto& m) { m.set_name("r"); }),
     "type.googleapis.com/ostrel.api.v2.RouteConfiguration"},
    {"Listener", Build<v2::Listener>([](auto& m) { m.set_name("l"); }),
     "type.googleapis.com/ostrel.api.v2.Listener"},
    {"Secret", Build<v2::auth::Secret>([](auto& m) { m.set_name("s"); }),
     "type.googleapis.com/ostrel.api.v2.auth.Secret"},
    {"Runtime", Build<sd::Runtime>([](auto& m) { m.set_name("r"); }),
     "type.googleapis.com/ostrel.service.discovery.v2.Runtime"},
    {"TcpProxy", Build<ostrel::config::filter::network::tcp_proxy::v2::TcpProxy>([](auto& m) {
       m.set_stat_prefix("tcp");
       m.set_cluster("c");
     }),
     "type.googleapis.com/ostrel.config.filter.network.tcp_proxy.v2.TcpProxy"},
    {"HttpGrpcAccessLogConfig", Build<cal::HttpGrpcAccessLogConfig>([](auto& m) {
       m.mutable_common_config()->set_log_name("echo");
     }),
     "type.googleapis.com/ostrel.config.accesslog.v2.HttpGrpcAccessLogConfig"},
};
INSTANTIATE_TEST_SUITE_P(Resources, TypeUrls, testing::ValuesIn(kTypeUrlCases),
                         CaseName<TypeUrlCase>);

// The discovery services: operations in declaration order, the resource
// annotation and the HTTP rule of the fetch operation.
struct ServiceCase {
  // Used as the test name, so it follows gtest's rules for such names: letters, digits and
  // underscores, unique in the table.
  std::string name;
  std::string service;
  // The path under which the schema file is registered. It serves as the expected file name in one
  // test and as the lookup key in the other.
  std::string file;
  // Order counts, because the tests compare position by position with the declaration order; the
  // listener and secret services start with their Delta operation.
  std::vector<std::string> methods;
  std::string fetch_path;     // "" when the service has no fetch
  std::string resource_type;  // "" when the service carries no annotation
};
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

// Two tests run for each service: one reads the descriptor from the pool of linked schemas, the
// other reads the file descriptor through RegisteredFile. Both compare against the same row, so a
// difference between the two sources shows up.
class DiscoveryServices : public testing::TestWithParam<ServiceCase> {};

// What each operation kind takes and gives, by the prefix of its name.
void CheckMethodShape(const gp::MethodDescriptor* m) {
  const std::string& n = m->name();
  // Searching backwards from position 0 can match at the start and nowhere else, which makes the
  // comparison a starts-with test.
  if (n.rfind("Stream", 0) == 0) {
    EXPECT_EQ(m->input_type()->full_name(), "ostrel.api.v2.DiscoveryRequest") << n;
    EXPECT_EQ(m->output_type()->full_name(), "ostrel.api.v2.DiscoveryResponse") << n;
    EXPECT_TRUE(m->client_streaming() && m->server_streaming()) << n;
  } else if (n.rfind("Delta", 0) == 0) {
    // Delta operations have their own pair of messages but stream in both directions like the
    // Stream ones.
    EXPECT_EQ(m->input_type()->full_name(), "ostrel.api.v2.DeltaDiscoveryRequest") << n;
    EXPECT_EQ(m->output_type()->full_name(), "ostrel.api.v2.DeltaDiscoveryResponse") << n;
    EXPECT_TRUE(m->client_streaming() && m->server_streaming()) << n;
  } else {
    // Any name without one of the three prefixes fails here, so an operation of a new kind needs
    // its own branch. Fetch is the unary form: it shares its messages with Stream, and neither
    // side streams.
    EXPECT_EQ(n.rfind("Fetch", 0), 0u) << n;
    EXPECT_EQ(m->input_type()->full_name(), "ostrel.api.v2.DiscoveryRequest") << n;
    EXPECT_EQ(m->output_type()->full_name(), "ostrel.api.v2.DiscoveryResponse") << n;
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << n;
  }
}

TEST_P(DiscoveryServices, DescriptorOfTheLinkedSchema) {
  const ServiceCase& c = GetParam();
  // The generated pool knows the schemas linked into the binary. A service whose generated file is
  // not linked in gives null, and the assertion below stops the test before it is used.
  const gp::ServiceDescriptor* s =
      gp::DescriptorPool::generated_pool()->FindServiceByName(c.service);
  ASSERT_NE(s, nullptr) << c.service;
  EXPECT_EQ(s->file()->name(), c.file);
  // Has to be an assertion that ends the test: the loop indexes c.methods by the descriptor's
  // count, and a longer service would read past the end of the vector.
  ASSERT_EQ(s->method_count(), static_cast<int>(c.methods.size()));
  for (int i = 0; i < s->method_count(); ++i) {
    const gp::MethodDescriptor* m = s->method(i);
    EXPECT_EQ(m->name(), c.methods[i]);
    CheckMethodShape(m);
    const bool fetch = m->name().rfind("Fetch", 0) == 0;
    // Reading an absent extension returns its default instance, so binding the rule before the
    // presence check is valid for Stream and Delta operations too.
    const auto& rule = m->options().GetExtension(google::api::http);
    // Works in both directions: a fetch without an HTTP rule fails, and so does a rule on a
    // streaming operation.
    EXPECT_EQ(m->options().HasExtension(google::api::http), fetch) << m->name();
    if (fetch) {
      EXPECT_EQ(rule.post(), c.fetch_path);
      EXPECT_EQ(rule.body(), "*");
    }
  }
  // For an empty resource_type the annotation itself must be missing. The next line then compares
  // the default type, an empty string, with the empty expectation, so the aggregated service
  // passes both.
  EXPECT_EQ(s->options().HasExtension(ostrel::annotations::resource), !c.resource_type.empty());
  EXPECT_EQ(s->options().GetExtension(ostrel::annotations::resource).type(), c.resource_type);
}

TEST_P(DiscoveryServices, RegisteredCompressedDescriptor) {
  const ServiceCase& c = GetParam();
  gp::FileDescriptorProto file;
  // The file is a local that owns the parsed message, and the service pointer found below points
  // into it, so both must live until the end of the test.
  ASSERT_TRUE(RegisteredFile(c.file, &file));
  const gp::ServiceDescriptorProto* s = nullptr;
  for (const auto& svc : file.service()) {
    // Names inside a file descriptor message are unqualified, so the package is put in front
    // before comparing: "ostrel.api.v2" + "." + "RouteDiscoveryService". The search is needed
    // because one file can hold several services, as rds.proto does.
    if (file.package() + "." + svc.name() == c.service) s = &svc;
  }
  ASSERT_NE(s, nullptr) << c.service << " not in " << c.file;
  // Guards the indexing of c.methods in the loop, as in the test above. Input and output types are
  // left to that test.
  ASSERT_EQ(s->method_size(), static_cast<int>(c.methods.size()));
  for (int i = 0; i < s->method_size(); ++i) {
    const auto& m = s->method(i);
    EXPECT_EQ(m.name(), c.methods[i]);
    const bool fetch = m.name().rfind("Fetch", 0) == 0;
    EXPECT_EQ(m.options().HasExtension(google::api::http), fetch) << m.name();
    if (fetch) {
      EXPECT_EQ(m.options().GetExtension(google::api::http).post(), c.fetch_path);
    }
  }
  // A service without the annotation yields the extension's default here, whose type is "",
  // matching the empty string in its row.
  EXPECT_EQ(s->options().GetExtension(ostrel::annotations::resource).type(), c.resource_type);
}

// Two rows leave columns empty on purpose. VirtualHosts has just a Delta operation and so no fetch
// path, though it shares rds.proto with Routes. Aggregated has no fetch and names no resource
// type, since it is not tied to a single one. In the other rows the path is "/v2/discovery:" plus
// a lower-case resource name, with a hyphen in scoped-routes.
const std::vector<ServiceCase> kServiceCases = {
    {"Clusters",
     "ostrel.api.v2.ClusterDiscoveryService",
     "ostrel/api/v2/cds.proto",
     {"StreamClusters", "DeltaClusters", "FetchClusters"},
     "/v2/discovery:clusters",
     "ostrel.api.v2.Cluster"},
    {"Endpoints",
     "ostrel.api.v2.EndpointDiscoveryService",
     "ostrel/api/v2/eds.proto",
     {"StreamEndpoints", "DeltaEndpoints", "FetchEndpoints"},
     "/v2/discovery:endpoints",
     "ostrel.api.v2.ClusterLoadAssignment"},
    {"Listeners",
     "ostrel.api.v2.ListenerDiscoveryService",
     "ostrel/api/v2/lds.proto",
     {"DeltaListeners", "StreamListeners", "FetchListeners"},
     "/v2/discovery:listeners",
     "ostrel.api.v2.Listener"},
    {"Routes",
     "ostrel.api.v2.RouteDiscoveryService",
     "ostrel/api/v2/rds.proto",
     {"StreamRoutes", "DeltaRoutes", "FetchRoutes"},
     "/v2/discovery:routes",
     "ostrel.api.v2.RouteConfiguration"},
    {"VirtualHosts",
     "ostrel.api.v2.VirtualHostDiscoveryService",
     "ostrel/api/v2/rds.proto",
     {"DeltaVirtualHosts"},
     "",
     "ostrel.api.v2.route.VirtualHost"},
    {"ScopedRoutes",
     "ostrel.api.v2.ScopedRoutesDiscoveryService",
     "ostrel/api/v2/srds.proto",
     {"StreamScopedRoutes", "DeltaScopedRoutes", "FetchScopedRoutes"},
     "/v2/discovery:scoped-routes",
     "ostrel.api.v2.ScopedRouteConfiguration"},
    {"Aggregated",
     "ostrel.service.discovery.v2.AggregatedDiscoveryService",
     "ostrel/service/discovery/v2/ads.proto",
     {"StreamAggregatedResources", "DeltaAggregatedResources"},
     "",
     ""},
    {"Secrets",
     "ostrel.service.discovery.v2.SecretDiscoveryService",
     "ostrel/service/discovery/v2/sds.proto",
     {"DeltaSecrets", "StreamSecrets", "FetchSecrets"},
     "/v2/discovery:secrets",
     "ostrel.api.v2.auth.Secret"},
    {"Runtime",
     "ostrel.service.discovery.v2.RuntimeDiscoveryService",
     "ostrel/service/discovery/v2/rtds.proto",
     {"StreamRuntime", "DeltaRuntime", "FetchRuntime"},
     "/v2/discovery:runtime",
     "ostrel.service.discovery.v2.Runtime"},
};
// Nine rows and two tests in the fixture make eighteen tests, named with the prefix Schema.
INSTANTIATE_TEST_SUITE_P(Schema, DiscoveryServices, testing::ValuesIn(kServiceCases),
                         CaseName<ServiceCase>);

TEST(HealthDiscoveryService, OperationsAndHttpRule) {
  // Checked apart from the table because CheckMethodShape would reject it: the names start with
  // Stream and Fetch, but the messages are not the discovery request and response.
  const gp::ServiceDescriptor* s = gp::DescriptorPool::generated_pool()->FindServiceByName(
      "ostrel.service.discovery.v2.HealthDiscoveryService");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->file()->name(), "ostrel/service/discovery/v2/hds.proto");
  EXPECT_FALSE(s->options().HasExtension(ostrel::annotations::resource));
  // Must end the test on a mismatch, since methods 0 and 1 are fetched right after and have to
  // exist.
  ASSERT_EQ(s->method_count(), 2);
  const gp::MethodDescriptor* stream = s->method(0);
  const gp::MethodDescriptor* fetch = s->method(1);
  EXPECT_EQ(stream->name(), "StreamHealthCheck");
  EXPECT_TRUE(stream->client_streaming() && stream->server_streaming());
  EXPECT_FALSE(stream->options().HasExtension(google::api::http));
  EXPECT_EQ(fetch->name(), "FetchHealthCheck");
  EXPECT_FALSE(fetch->client_streaming() || fetch->server_streaming());
  // Both operations use the same pair of messages and differ in streaming and in the HTTP rule
  // alone.
  for (const gp::MethodDescriptor* m : {stream, fetch}) {
    EXPECT_EQ(m->input_type()->full_name(),
              "ostrel.service.discovery.v2.HealthCheckRequestOrEndpointHealthResponse");
    EXPECT_EQ(m->output_type()->full_name(), "ostrel.service.discovery.v2.HealthCheckSpecifier");
  }
  // The path ends in health_check with an underscore, unlike the hyphen used for scoped routes, so
  // it can't be derived by one common rule.
  EXPECT_EQ(fetch->options().GetExtension(google::api::http).post(), "/v2/discovery:health_check");
  EXPECT_EQ(fetch->options().GetExtension(google::api::http).body(), "*");
}

TEST(AccessLogService, OneClientStreamingOperation) {
  const gp::ServiceDescriptor* s = gp::DescriptorPool::generated_pool()->FindServiceByName(
      "ostrel.service.accesslog.v2.AccessLogService");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->file()->name(), "ostrel/service/accesslog/v2/als.proto");
  ASSERT_EQ(s->method_count(), 1);
  const gp::MethodDescriptor* m = s->method(0);
  EXPECT_EQ(m->name(), "StreamAccessLogs");
  // The client sends a stream of log messages and gets one response at the end, so just one of the
  // two flags is set; the other services' streams set both.
  EXPECT_TRUE(m->client_streaming());
  EXPECT_FALSE(m->server_streaming());
  EXPECT_EQ(m->input_type()->full_name(), "ostrel.service.accesslog.v2.StreamAccessLogsMessage");
  EXPECT_EQ(m->output_type()->full_name(), "ostrel.service.accesslog.v2.StreamAccessLogsResponse");
}

// Every service file starts with its empty placeholder message.
TEST(DiscoveryServices, PlaceholderMessageComesFirstAndIsEmpty) {
  // Pairs the registered path of a schema file with the full name expected for its first message.
  // rds.proto appears once although it declares two services.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ostrel/api/v2/cds.proto", "ostrel.api.v2.CdsDummy"},
      {"ostrel/api/v2/eds.proto", "ostrel.api.v2.EdsDummy"},
      {"ostrel/api/v2/lds.proto", "ostrel.api.v2.LdsDummy"},
      {"ostrel/api/v2/rds.proto", "ostrel.api.v2.RdsDummy"},
      {"ostrel/api/v2/srds.proto", "ostrel.api.v2.SrdsDummy"},
      {"ostrel/service/discovery/v2/ads.proto", "ostrel.service.discovery.v2.AdsDummy"},
      {"ostrel/service/discovery/v2/sds.proto", "ostrel.service.discovery.v2.SdsDummy"},
      {"ostrel/service/discovery/v2/rtds.proto", "ostrel.service.discovery.v2.RtdsDummy"},
  };
  for (const auto& [path, dummy] : files) {
    const gp::FileDescriptor* f = gp::DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(f, nullptr) << path;
    // Message 0 is read next, so a file without messages has to stop the test here.
    ASSERT_GE(f->message_type_count(), 1) << path;
    // Index 0 is the first message in declaration order, so placing a new message ahead of the
    // placeholder in a schema file breaks this check.
    EXPECT_EQ(f->message_type(0)->full_name(), dummy);
    EXPECT_EQ(f->message_type(0)->field_count(), 0) << dummy;
  }
}

}  // namespace
}  // namespace schema_test
