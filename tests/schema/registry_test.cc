// The process-wide registry: message, map-entry and enum tables, extensions,
// the compressed file descriptors with their contents, index paths, the order
// of registration and what a second registration does.
#include "pkg/proto/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "ostrel/annotations/resource.pb.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/type/hash_policy.pb.h"
#include "ostrel/type/percent.pb.h"
#include "tests/schema/schema_test_util.h"
#include "tests/support/capture.h"
#include "validate/validate.pb.h"

using ostrel::test_support::OutputCapture;
using ostrel::test_support::Stream;

namespace schema_test {
namespace {

namespace gp = google::protobuf;
using ostrel::proto::DescriptorOf;

// Checks the process-wide registry against the descriptors linked into the binary, which this pool
// supplies as the reference. The tests look types, enums and extensions up by name, inflate the
// registered file descriptors and inspect their contents, follow index paths back to the types
// they came from, and compare the registration order with a fixed package list. The tests near the
// end register names a second time. They share the one registry with the rest, so they either
// leave the first entry in place, run in a child process, or use a path that the schema filter
// leaves out.
const gp::DescriptorPool* Pool() { return gp::DescriptorPool::generated_pool(); }

// rfind with start position 0 can match at the beginning only, which makes it a prefix test. The
// published google/protobuf files fall outside, and so does the schema_test path that a later test
// registers, so the file counts do not depend on which tests ran before.
bool IsSchemaFile(const std::string& path) {
  return path.rfind("ostrel/", 0) == 0 || path == "validate/validate.proto";
}

// Keeps the order in which RegisteredFiles lists the paths. The registration order test relies on
// that, so the result must not be sorted here.
std::vector<std::string> SchemaFiles() {
  std::vector<std::string> out;
  for (const std::string& f : ostrel::proto::RegisteredFiles()) {
    if (IsSchemaFile(f)) out.push_back(f);
  }
  return out;
}

// The JSON name rule: each underscore dropped, the character after it upper-cased.
std::string JsonNameOf(const std::string& name) {
  std::string out;
  // Remembers an underscore until the next other character. In "accept_http_10" the h becomes H,
  // while the 1 passes through toupper unchanged, giving "acceptHttp10".
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      // A run of underscores sets the flag again without output, so it raises one letter just as a
      // single underscore does, and a trailing one simply disappears.
      upper = true;
      continue;
    }
    // toupper is undefined for negative arguments, so the character goes through unsigned char
    // first.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// The parser keeps options whose number no linked extension describes as unknown fields.
// HasExtension cannot see those, so this scan of the top-level unknown fields is the way to find
// them by number.
bool HasUnknownField(const gp::Message& options, int number) {
  const gp::UnknownFieldSet& u = options.GetReflection()->GetUnknownFields(options);
  for (int i = 0; i < u.field_count(); ++i) {
    if (u.field(i).number() == number) return true;
  }
  return false;
}

TEST(Registry, MessageTypesByFullName) {
  for (const char* name :
       {"ostrel.type.HashPolicy.SourceIp", "ostrel.api.v2.Cluster", "ostrel.api.v2.Resource",
        "ostrel.api.v2.core.GrpcService.GoogleGrpc.CallCredentials.StsService",
        "ostrel.service.discovery.v2.RtdsDummy", "ostrel.data.accesslog.v2.HTTPAccessLogEntry",
        "ostrel.config.accesslog.v2.FileAccessLog", "validate.FieldRules",
        "ostrel.annotations.ResourceAnnotation"}) {
    // The lookup is checked in both directions: name to descriptor, descriptor back to name, and
    // ResolveType has to return the very same descriptor pointer.
    const gp::Descriptor* d = ostrel::proto::FindMessageType(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->full_name(), name);
    EXPECT_EQ(ostrel::proto::RegisteredName(d), name);
    EXPECT_EQ(ostrel::proto::ResolveType(name), d) << name;
  }
  // The last of these is a nested type written with an underscore. Messages are registered with
  // dots between nesting levels, unlike enums, so that spelling must find nothing.
  for (const char* unknown :
       {"ostrel.type.NoSuchType", "ostrel.api.v2.Nope", "ostrel.type.HashPolicy_SourceIp"}) {
    EXPECT_EQ(ostrel::proto::FindMessageType(unknown), nullptr) << unknown;
  }
}

TEST(Registry, MapEntryTypesHaveATableOfTheirOwn) {
  for (const char* name :
       {"ostrel.api.v2.core.Metadata.FilterMetadataEntry",
        "ostrel.api.v2.DeltaDiscoveryRequest.InitialResourceVersionsEntry",
        "ostrel.api.v2.Cluster.TypedExtensionProtocolOptionsEntry",
        "ostrel.data.accesslog.v2.HTTPResponseProperties.ResponseTrailersEntry"}) {
    // The generic message lookup has to miss these types, so a caller that wants a map entry must
    // ask the map-entry table or go through ResolveType, which finds both kinds.
    EXPECT_EQ(ostrel::proto::FindMessageType(name), nullptr) << name;
    const gp::Descriptor* d = ostrel::proto::FindMapEntryType(name);
    ASSERT_NE(d, nullptr) << name;
    // Confirms that the descriptor really is a synthesized map entry and not an ordinary message
    // whose name happens to end in Entry.
    EXPECT_TRUE(d->options().map_entry()) << name;
    EXPECT_EQ(ostrel::proto::ResolveType(name), d) << name;
  }
}

// One sampled value of an enum table. The size is the number of names in the whole table, so a
// missing or surplus value shows up even when the sampled one is right.
struct EnumCase {
  std::string registered;
  std::string value;
  int number;
  size_t size;
};

TEST(Registry, EnumTablesUnderUnderscoreJoinedNames) {
  const std::vector<EnumCase> cases = {
      {"ostrel.type.StatusCode", "NotFound", 404, 57},
      {"ostrel.type.CodecClientType", "HTTP3", 2, 3},
      {"ostrel.type.FractionalPercent_DenominatorType", "MILLION", 2, 3},
      {"ostrel.api.v2.core.ApiConfigSource_ApiType", "UNSUPPORTED_REST_LEGACY", 0, 4},
      {"ostrel.api.v2.Cluster_LbSubsetConfig_LbSubsetSelector_LbSubsetSelectorFallbackPolicy",
       "KEYS_SUBSET", 4, 5},
      {"ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager_Tracing_"
       "OperationName",
       "EGRESS", 1, 2},
      {"ostrel.service.discovery.v2.Capability_Protocol", "REDIS", 2, 3},
      {"ostrel.data.accesslog.v2.HTTPAccessLogEntry_HTTPVersion", "HTTP3", 4, 5},
      {"ostrel.data.accesslog.v2.ResponseFlags_Unauthorized_Reason", "EXTERNAL_SERVICE", 1, 2},
      {"ostrel.data.accesslog.v2.TLSProperties_TLSVersion", "TLSv1_3", 4, 5},
      {"ostrel.api.v2.core.HealthStatus", "DEGRADED", 5, 6},
  };
  for (const EnumCase& c : cases) {
    const ostrel::proto::EnumValueMap* table = ostrel::proto::FindEnumValueMap(c.registered);
    ASSERT_NE(table, nullptr) << c.registered;
    EXPECT_EQ(table->size(), c.size) << c.registered;
    auto it = table->find(c.value);
    ASSERT_NE(it, table->end()) << c.registered << " " << c.value;
    EXPECT_EQ(it->second, c.number) << c.registered << " " << c.value;
  }
  // One table in full: every value, nothing more.
  const ostrel::proto::EnumValueMap* denominator =
      ostrel::proto::FindEnumValueMap("ostrel.type.FractionalPercent_DenominatorType");
  ASSERT_NE(denominator, nullptr);
  EXPECT_EQ(*denominator,
            (ostrel::proto::EnumValueMap{{"HUNDRED", 0}, {"TEN_THOUSAND", 1}, {"MILLION", 2}}));
  EXPECT_EQ(ostrel::proto::FindEnumValueMap("ostrel.type.FractionalPercent.DenominatorType"),
            nullptr);
  EXPECT_EQ(ostrel::proto::EnumRegisteredName(
                ostrel::type::FractionalPercent::DenominatorType_descriptor()),
            "ostrel.type.FractionalPercent_DenominatorType");
}

// Expected record of one extension, looked up by extended message and number together. The value
// type is a scalar's name or a message's full name, and the wire type follows from it: 0 (varint)
// for bool, 2 (length-delimited) for a message.
struct ExtensionCase {
  std::string extended;
  int number;
  std::string name;
  std::string value_type;
  int wire_type;
  std::string file;
};

TEST(Registry, ExtensionsByOptionsMessageAndNumber) {
  const std::vector<ExtensionCase> cases = {
      {"google.protobuf.ServiceOptions", 265073217, "ostrel.annotations.resource",
       "ostrel.annotations.ResourceAnnotation", 2, "ostrel/annotations/resource.proto"},
      // One number on three options messages: three distinct extensions.
      {"google.protobuf.MessageOptions", 919191, "validate.disabled", "bool", 0,
       "validate/validate.proto"},
      {"google.protobuf.OneofOptions", 919191, "validate.required", "bool", 0,
       "validate/validate.proto"},
      {"google.protobuf.FieldOptions", 919191, "validate.rules", "validate.FieldRules", 2,
       "validate/validate.proto"},
  };
  for (const ExtensionCase& c : cases) {
    // The number alone would be ambiguous, since 919191 appears under three options messages, with
    // a different name in each.
    const ostrel::proto::ExtensionRecord* r = ostrel::proto::FindExtension(c.extended, c.number);
    ASSERT_NE(r, nullptr) << c.extended << " " << c.number;
    EXPECT_EQ(r->extended_type, c.extended);
    EXPECT_EQ(r->number, c.number);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->value_type, c.value_type);
    EXPECT_EQ(r->wire_type, c.wire_type) << c.name;
    EXPECT_EQ(r->file, c.file);
  }
  // The stored rule options sit under 1071, which no extension describes.
  EXPECT_EQ(ostrel::proto::FindExtension("google.protobuf.FieldOptions", 1071), nullptr);
}

// gzip stream: deflate, no file name, modification time zero, maximum compression.
TEST(FileDescriptors, CompressedAsPlainGzip) {
  for (const std::string& path : SchemaFiles()) {
    std::string_view gz = ostrel::proto::FindFileDescriptor(path);
    // Guards the substr below and makes sure that something follows the ten-byte gzip header.
    ASSERT_GT(gz.size(), 10u) << path;
    // The first nine bytes are 1f 8b as the gzip mark, 08 for deflate, 00 for no flags, four zero
    // bytes of time and 02 for the compression level. The tenth header byte, which names the
    // operating system, is left out of the comparison.
    EXPECT_EQ(Hex(gz.substr(0, 9)), "1f8b08000000000002") << path;
  }
}

TEST(FileDescriptors, HoldPathPackageSyntaxAndNoSourceInfo) {
  const std::vector<std::string> files = SchemaFiles();
  // Counts the ostrel files alone; the rules schema is the one further file that SchemaFiles
  // returns, which makes the 59 expected by the registration order test.
  ASSERT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& f) { return f.rfind("ostrel/", 0) == 0; }),
            58);
  for (const std::string& path : files) {
    gp::FileDescriptorProto file;
    ASSERT_TRUE(RegisteredFile(path, &file));
    // The linked descriptor is the yardstick for package and counts, so those need no literals
    // here and follow the schema when it changes.
    const gp::FileDescriptor* linked = Pool()->FindFileByName(path);
    ASSERT_NE(linked, nullptr) << path;
    EXPECT_EQ(file.name(), path);
    EXPECT_EQ(file.package(), linked->package()) << path;
    // The rules schema has no syntax word at all, not even an empty one.
    EXPECT_EQ(file.has_syntax(), path != "validate/validate.proto") << path;
    EXPECT_EQ(file.syntax(), path == "validate/validate.proto" ? "" : "proto3") << path;
    // Source info would carry comments and positions from the .proto files and make the embedded
    // descriptors larger.
    EXPECT_FALSE(file.has_source_code_info()) << path;
    EXPECT_EQ(file.message_type_size(), linked->message_type_count()) << path;
    EXPECT_EQ(file.service_size(), linked->service_count()) << path;
    EXPECT_EQ(file.dependency_size(), linked->dependency_count()) << path;
  }
}

// Visits every message of a file descriptor with its path of names.
void ForEachMessage(const gp::DescriptorProto& m,
                    const std::function<void(const gp::DescriptorProto&)>& f) {
  // The parent is visited before its nested types. Map-entry types are nested types too, so
  // callers see them and have to sort them out themselves where it matters.
  f(m);
  for (const auto& n : m.nested_type()) ForEachMessage(n, f);
}

TEST(FileDescriptors, JsonNamesFollowTheUnderscoreRule) {
  int fields = 0;
  for (const std::string& path : SchemaFiles()) {
    gp::FileDescriptorProto file;
    ASSERT_TRUE(RegisteredFile(path, &file));
    for (const auto& top : file.message_type()) {
      ForEachMessage(top, [&](const gp::DescriptorProto& m) {
        for (const auto& f : m.field()) {
          ++fields;
          // The name must be stored in the descriptor, although a reader could derive it from the
          // field name.
          EXPECT_TRUE(f.has_json_name()) << path << " " << m.name() << "." << f.name();
          EXPECT_EQ(f.json_name(), JsonNameOf(f.name()))
              << path << " " << m.name() << "." << f.name();
          EXPECT_FALSE(f.has_default_value()) << path << " " << f.name();
        }
      });
    }
  }
  // Without this the test would pass if no file or no field were visited at all.
  EXPECT_GT(fields, 0);
  // Checks the helper itself against literal results, since the loop above can be no better than
  // the rule it compares with.
  EXPECT_EQ(JsonNameOf("accept_http_10"), "acceptHttp10");
  EXPECT_EQ(JsonNameOf("source_ip"), "sourceIp");
}

// Option counts the registered descriptors of the 58 API files carry. Rules
// sit under 1071 only: neither the extension number 919191 nor its tag (wire
// type 0 or 2) appears in the stored field options.
TEST(FileDescriptors, OptionsCarriedInTheApiFiles) {
  const std::string rule_tags[] = {std::string("\xb8\xe9\xc0\x03", 4),
                                   std::string("\xba\xe9\xc0\x03", 4)};
  std::set<std::string> rule_carriers;  // "path Message.member"
  int field_rules = 0, oneof_rules = 0, deprecated_fields = 0, deprecated_messages = 0,
      deprecated_values = 0, map_entries = 0, messages = 0, enums = 0, annotated_services = 0;
  for (const std::string& path : SchemaFiles()) {
    if (path.rfind("ostrel/", 0) != 0) continue;
    gp::FileDescriptorProto file;
    ASSERT_TRUE(RegisteredFile(path, &file));
    auto count_enum = [&](const gp::EnumDescriptorProto& e) {
      ++enums;
      for (const auto& v : e.value()) deprecated_values += v.options().deprecated();
    };
    for (const auto& e : file.enum_type()) count_enum(e);
    for (const auto& top : file.message_type()) {
      ForEachMessage(top, [&](const gp::DescriptorProto& m) {
        if (m.options().map_entry()) {
          ++map_entries;
        } else {
          ++messages;
        }
        deprecated_messages += m.options().deprecated();
        for (const auto& e : m.enum_type()) count_enum(e);
        for (const auto& f : m.field()) {
          deprecated_fields += f.options().deprecated();
          if (HasUnknownField(f.options(), 1071)) {
            ++field_rules;
            rule_carriers.insert(path + " " + m.name() + "." + f.name());
          }
          EXPECT_FALSE(f.options().HasExtension(validate::rules)) << path << " " << f.name();
          EXPECT_FALSE(HasUnknownField(f.options(), 919191)) << path << " " << f.name();
          const std::string bytes = f.options().SerializeAsString();
          for (const std::string& tag : rule_tags) {
            EXPECT_EQ(bytes.find(tag), std::string::npos) << path << " " << f.name();
          }
        }
        for (const auto& o : m.oneof_decl()) {
          if (HasUnknownField(o.options(), 1071)) {
            ++oneof_rules;
            rule_carriers.insert(path + " " + m.name() + "." + o.name());
          }
        }
      });
    }
    for (const auto& s : file.service()) {
      annotated_services += s.options().HasExtension(ostrel::annotations::resource);
    }
  }
  EXPECT_EQ(messages, 261);
  EXPECT_EQ(map_entries, 15);
  EXPECT_EQ(enums, 35);
  EXPECT_EQ(field_rules, 238);
  EXPECT_EQ(oneof_rules, 36);
  EXPECT_EQ(deprecated_fields, 38);
  EXPECT_EQ(deprecated_messages, 1);
  EXPECT_EQ(deprecated_values, 2);
  EXPECT_EQ(annotated_services, 8);
  for (const char* carrier : {"ostrel/api/v2/cluster.proto Cluster.name",
                              "ostrel/api/v2/core/base.proto DataSource.specifier",
                              "ostrel/api/v2/core/base.proto SocketOption.value"}) {
    EXPECT_EQ(rule_carriers.count(carrier), 1u) << carrier;
  }
}

// The rule stored under 1071 is the encoded rules message.
TEST(FileDescriptors, RuleOptionDecodesAsFieldRules) {
  gp::FileDescriptorProto file;
  ASSERT_TRUE(RegisteredFile("ostrel/type/percent.proto", &file));
  ASSERT_GE(file.message_type_size(), 1);
  const auto& value = file.message_type(0).field(0);
  // The field is reached by index, so its name is confirmed before its options are read.
  ASSERT_EQ(value.name(), "value");
  const gp::UnknownFieldSet& u = value.options().GetReflection()->GetUnknownFields(value.options());
  ASSERT_EQ(u.field_count(), 1);
  EXPECT_EQ(u.field(0).number(), 1071);
  // Must hold before length_delimited() is called below, which is valid for this kind of unknown
  // field alone.
  ASSERT_EQ(u.field(0).type(), gp::UnknownField::TYPE_LENGTH_DELIMITED);
  validate::FieldRules rules;
  ASSERT_TRUE(rules.ParseFromString(u.field(0).length_delimited()));
  EXPECT_EQ(rules.double_().lte(), 100.0);
  EXPECT_EQ(rules.double_().gte(), 0.0);
  // A lower bound of 0.0 equals the default of an unset field, so presence is what proves that the
  // bound was really stored.
  EXPECT_TRUE(rules.double_().has_gte());
}

TEST(FileDescriptors, PublicImportsAndUmbrellaFiles) {
  const std::vector<std::pair<std::string, std::string>> public_imports = {
      {"ostrel/api/v2/cds.proto", "ostrel/api/v2/cluster.proto"},
      {"ostrel/api/v2/eds.proto", "ostrel/api/v2/endpoint.proto"},
      {"ostrel/api/v2/lds.proto", "ostrel/api/v2/listener.proto"},
      {"ostrel/api/v2/rds.proto", "ostrel/api/v2/route.proto"},
      {"ostrel/api/v2/srds.proto", "ostrel/api/v2/scoped_route.proto"},
      {"ostrel/api/v2/endpoint/endpoint.proto", "ostrel/api/v2/endpoint/endpoint_components.proto"},
      {"ostrel/api/v2/listener/listener.proto", "ostrel/api/v2/listener/listener_components.proto"},
      {"ostrel/api/v2/route/route.proto", "ostrel/api/v2/route/route_components.proto"},
  };
  for (const auto& [path, imported] : public_imports) {
    gp::FileDescriptorProto file;
    ASSERT_TRUE(RegisteredFile(path, &file));
    // public_dependency holds indexes into the dependency list, not paths, so the next line takes
    // two steps: the index first, then the import at that index.
    ASSERT_EQ(file.public_dependency_size(), 1) << path;
    EXPECT_EQ(file.dependency(file.public_dependency(0)), imported) << path;
  }
  // These files declare no messages or enums of their own; what they offer comes through the
  // public import checked above.
  for (const char* umbrella :
       {"ostrel/api/v2/endpoint/endpoint.proto", "ostrel/api/v2/listener/listener.proto",
        "ostrel/api/v2/route/route.proto"}) {
    gp::FileDescriptorProto file;
    ASSERT_TRUE(RegisteredFile(umbrella, &file));
    EXPECT_EQ(file.message_type_size(), 0) << umbrella;
    EXPECT_EQ(file.enum_type_size(), 0) << umbrella;
  }
}

// The path holds one index per nesting level, starting at the file. Only the last element depends
// on is_enum, since messages and enums are numbered separately: in http_status.proto both
// StatusCode and HttpStatus have the path {0}.
struct PathCase {
  std::string name;
  bool is_enum;
  std::string file;
  std::vector<int> path;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class IndexPaths : public testing::TestWithParam<PathCase> {};

TEST_P(IndexPaths, DescriptorAccessGivesFileAndPath) {
  const PathCase& c = GetParam();
  ostrel::proto::DescriptorRef ref;
  if (c.is_enum) {
    // The pool wants the full name with dots for enums as well, not the underscore-joined name
    // under which the registry keeps their tables.
    const gp::EnumDescriptor* e = Pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    ref = DescriptorOf(e);
  } else {
    const gp::Descriptor* d = Pool()->FindMessageTypeByName(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    ref = DescriptorOf(d);
  }
  EXPECT_EQ(ref.path, c.path);
  // If the access and the lookup both came back empty, the comparison below would still succeed,
  // so emptiness is ruled out first.
  EXPECT_FALSE(ref.compressed.empty());
  EXPECT_EQ(ref.compressed, ostrel::proto::FindFileDescriptor(c.file));
}

std::string PathName(const testing::TestParamInfo<PathCase>& info) {
  std::string out;
  for (char ch : info.param.name)
    out.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return out;
}

// Indexes follow the order of declaration in the .proto file, so moving a type there changes its
// row. For StsService, {0, 1, 3, 3} reads as message 0 of the file (GrpcService), its nested
// message 1 (GoogleGrpc), in that 3 (CallCredentials), and in that 3 again.
const std::vector<PathCase> kPathCases = {
    {"ostrel.type.FractionalPercent", false, "ostrel/type/percent.proto", {1}},
    {"ostrel.type.HashPolicy", false, "ostrel/type/hash_policy.proto", {0}},
    {"ostrel.type.HashPolicy.SourceIp", false, "ostrel/type/hash_policy.proto", {0, 0}},
    {"ostrel.type.FractionalPercent.DenominatorType", true, "ostrel/type/percent.proto", {1, 0}},
    {"ostrel.type.StatusCode", true, "ostrel/type/http_status.proto", {0}},
    {"ostrel.type.HttpStatus", false, "ostrel/type/http_status.proto", {0}},
    {"ostrel.type.matcher.ValueMatcher.NullMatch",
     false,
     "ostrel/type/matcher/value.proto",
     {0, 0}},
    {"ostrel.type.matcher.ListMatcher", false, "ostrel/type/matcher/value.proto", {1}},
    {"ostrel.type.metadata.v2.MetadataKind.Host",
     false,
     "ostrel/type/metadata/v2/metadata.proto",
     {1, 3}},
    {"ostrel.type.tracing.v2.CustomTag.Metadata",
     false,
     "ostrel/type/tracing/v2/custom_tag.proto",
     {0, 3}},
    {"ostrel.api.v2.core.ControlPlane", false, "ostrel/api/v2/core/base.proto", {16}},
    {"ostrel.api.v2.core.SocketOption.SocketState", true, "ostrel/api/v2/core/base.proto", {14, 0}},
    {"ostrel.api.v2.core.TrafficDirection", true, "ostrel/api/v2/core/base.proto", {2}},
    {"ostrel.api.v2.core.CidrRange", false, "ostrel/api/v2/core/address.proto", {5}},
    {"ostrel.api.v2.core.Http1ProtocolOptions.HeaderKeyFormat.ProperCaseWords",
     false,
     "ostrel/api/v2/core/protocol.proto",
     {3, 0, 0}},
    {"ostrel.api.v2.core.ApiVersion", true, "ostrel/api/v2/core/config_source.proto", {0}},
    {"ostrel.api.v2.core.ConfigSource", false, "ostrel/api/v2/core/config_source.proto", {4}},
    {"ostrel.api.v2.core.GrpcService.GoogleGrpc.CallCredentials.StsService",
     false,
     "ostrel/api/v2/core/grpc_service.proto",
     {0, 1, 3, 3}},
    {"ostrel.api.v2.core.HealthCheck.CustomHealthCheck",
     false,
     "ostrel/api/v2/core/health_check.proto",
     {0, 5}},
    {"ostrel.api.v2.auth.Secret", false, "ostrel/api/v2/auth/cert.proto", {9}},
    {"ostrel.api.v2.auth.TlsParameters.TlsProtocol", true, "ostrel/api/v2/auth/cert.proto", {0, 0}},
    {"ostrel.api.v2.Cluster.RefreshRate", false, "ostrel/api/v2/cluster.proto", {0, 8}},
    {"ostrel.api.v2.Cluster.LbSubsetConfig.LbSubsetSelector.LbSubsetSelectorFallbackPolicy",
     true,
     "ostrel/api/v2/cluster.proto",
     {0, 3, 0, 0}},
    {"ostrel.api.v2.Cluster.RingHashLbConfig.HashFunction",
     true,
     "ostrel/api/v2/cluster.proto",
     {0, 5, 0}},
    {"ostrel.api.v2.UpstreamConnectionOptions", false, "ostrel/api/v2/cluster.proto", {3}},
    {"ostrel.api.v2.ClusterLoadAssignment.Policy.DropOverload",
     false,
     "ostrel/api/v2/endpoint.proto",
     {0, 0, 0}},
    {"ostrel.api.v2.endpoint.LocalityLbEndpoints",
     false,
     "ostrel/api/v2/endpoint/endpoint_components.proto",
     {2}},
    {"ostrel.api.v2.listener.FilterChainMatch.ConnectionSourceType",
     true,
     "ostrel/api/v2/listener/listener_components.proto",
     {1, 0}},
    {"ostrel.api.v2.listener.ActiveRawUdpListenerConfig",
     false,
     "ostrel/api/v2/listener/udp_listener_config.proto",
     {1}},
    {"ostrel.api.v2.ScopedRouteConfiguration.Key.Fragment",
     false,
     "ostrel/api/v2/scoped_route.proto",
     {0, 0, 0}},
    {"ostrel.api.v2.route.VirtualHost.TlsRequirementType",
     true,
     "ostrel/api/v2/route/route_components.proto",
     {0, 0}},
    {"ostrel.api.v2.route.HeaderMatcher",
     false,
     "ostrel/api/v2/route/route_components.proto",
     {15}},
    {"ostrel.api.v2.route.RouteAction.InternalRedirectAction",
     true,
     "ostrel/api/v2/route/route_components.proto",
     {6, 1}},
    {"ostrel.api.v2.route.RateLimit.Action.HeaderValueMatch",
     false,
     "ostrel/api/v2/route/route_components.proto",
     {14, 0, 5}},
    {"ostrel.config.filter.network.http_connection_manager.v2.ScopedRoutes.ScopeKeyBuilder."
     "FragmentBuilder.HeaderValueExtractor.KvElement",
     false,
     "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.proto",
     {3, 0, 0, 0, 0}},
    {"ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager.Tracing."
     "OperationName",
     true,
     "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.proto",
     {0, 0, 0}},
    {"ostrel.config.filter.accesslog.v2.GrpcStatusFilter.Status",
     true,
     "ostrel/config/filter/accesslog/v2/accesslog.proto",
     {12, 0}},
    {"ostrel.config.filter.network.tcp_proxy.v2.TcpProxy.WeightedCluster.ClusterWeight",
     false,
     "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.proto",
     {0, 1, 0}},
    {"ostrel.api.v2.Resource", false, "ostrel/api/v2/discovery.proto", {4}},
    {"ostrel.service.discovery.v2.Runtime", false, "ostrel/service/discovery/v2/rtds.proto", {1}},
    {"ostrel.service.discovery.v2.Capability.Protocol",
     true,
     "ostrel/service/discovery/v2/hds.proto",
     {0, 0}},
    {"ostrel.service.discovery.v2.HealthCheckSpecifier",
     false,
     "ostrel/service/discovery/v2/hds.proto",
     {7}},
    {"ostrel.data.accesslog.v2.HTTPAccessLogEntry.HTTPVersion",
     true,
     "ostrel/data/accesslog/v2/accesslog.proto",
     {1, 0}},
    {"ostrel.data.accesslog.v2.ResponseFlags.Unauthorized.Reason",
     true,
     "ostrel/data/accesslog/v2/accesslog.proto",
     {4, 0, 0}},
    {"ostrel.data.accesslog.v2.TLSProperties.CertificateProperties.SubjectAltName",
     false,
     "ostrel/data/accesslog/v2/accesslog.proto",
     {5, 0, 0}},
    {"validate.TimestampRules", false, "validate/validate.proto", {22}},
};
INSTANTIATE_TEST_SUITE_P(Schema, IndexPaths, testing::ValuesIn(kPathCases), PathName);

// The typed access gives what the access by descriptor gives.
TEST(IndexPaths, TypedAccessMatchesDescriptorAccess) {
  const std::pair<ostrel::proto::DescriptorRef, std::vector<int>> cases[] = {
      {DescriptorOf<ostrel::type::HashPolicy::SourceIp>(), {0, 0}},
      {DescriptorOf<ostrel::type::FractionalPercent>(), {1}},
  };
  EXPECT_EQ(cases[0].first.compressed,
            ostrel::proto::FindFileDescriptor("ostrel/type/hash_policy.proto"));
  EXPECT_EQ(cases[1].first.compressed,
            ostrel::proto::FindFileDescriptor("ostrel/type/percent.proto"));
  for (const auto& [ref, path] : cases) EXPECT_EQ(ref.path, path);
}

// Follows an index path through an inflated descriptor: messages, then the
// last element as a message or an enum.
const gp::DescriptorProto* MessageAt(const gp::FileDescriptorProto& f, const std::vector<int>& path,
                                     size_t len) {
  // The length is tested first so that path[0] is not read from an empty path. An index past the
  // end gives null instead of running into a protobuf bounds failure.
  if (len == 0 || path[0] >= f.message_type_size()) return nullptr;
  const gp::DescriptorProto* m = &f.message_type(path[0]);
  // Starts at 1 because the first element selected a message of the file and the later ones select
  // nested messages. Passing a length below the path's size stops at a parent.
  for (size_t i = 1; i < len; ++i) {
    if (path[i] >= m->nested_type_size()) return nullptr;
    m = &m->nested_type(path[i]);
  }
  return m;
}

// Returns the simple name, without package or parents, or an empty string when the path leads
// nowhere. As no type has an empty name, a bad path then fails the caller's comparison.
std::string NameAt(const gp::FileDescriptorProto& f, const std::vector<int>& path, bool is_enum) {
  if (path.empty()) return "";
  if (!is_enum) {
    const gp::DescriptorProto* m = MessageAt(f, path, path.size());
    return m == nullptr ? "" : m->name();
  }
  // A one-element enum path has no parent message and indexes the file's own enums.
  if (path.size() == 1) return path[0] < f.enum_type_size() ? f.enum_type(path[0]).name() : "";
  // For a nested enum the last index counts enums, so the walk through the messages ends one
  // element earlier. With {1, 0} in percent.proto it goes to message 1 and then takes that
  // message's enum 0.
  const gp::DescriptorProto* parent = MessageAt(f, path, path.size() - 1);
  if (parent == nullptr || path.back() >= parent->enum_type_size()) return "";
  return parent->enum_type(path.back()).name();
}

// Every message and enum of every schema file: its descriptor access leads to
// it inside its own file's registered descriptor, and the tables know it.
TEST(IndexPaths, EveryTypeLeadsToItselfInItsFile) {
  // Where the table of paths uses fixed numbers, this walks the linked descriptors of the schema
  // files, so new types are covered without a new row.
  for (const std::string& path : SchemaFiles()) {
    const gp::FileDescriptor* file = Pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    gp::FileDescriptorProto inflated;
    ASSERT_TRUE(RegisteredFile(path, &inflated));
    const std::string_view compressed = ostrel::proto::FindFileDescriptor(path);

    auto check_enum = [&](const gp::EnumDescriptor* e) {
      ostrel::proto::DescriptorRef ref = DescriptorOf(e);
      // Equal bytes show that the reference leads to the descriptor of the file that declares the
      // type.
      EXPECT_EQ(ref.compressed, compressed) << e->full_name();
      EXPECT_EQ(NameAt(inflated, ref.path, true), e->name()) << e->full_name();
      const auto* table = ostrel::proto::FindEnumValueMap(ostrel::proto::EnumRegisteredName(e));
      // Inside a lambda this returns from the lambda alone, so the remaining types are still
      // checked after a failure.
      ASSERT_NE(table, nullptr) << e->full_name();
      EXPECT_EQ(table->size(), static_cast<size_t>(e->value_count())) << e->full_name();
    };
    // A std::function because the lambda calls itself for nested messages, which a lambda held in
    // an auto variable could not do by name.
    std::function<void(const gp::Descriptor*)> check_message = [&](const gp::Descriptor* d) {
      // Map entries are looked up in their own table and go no further: FindMessageType would miss
      // them, and their places in the paths have a test of their own.
      if (d->options().map_entry()) {
        EXPECT_EQ(ostrel::proto::FindMapEntryType(d->full_name()), d) << d->full_name();
        return;
      }
      ostrel::proto::DescriptorRef ref = DescriptorOf(d);
      EXPECT_EQ(ref.compressed, compressed) << d->full_name();
      EXPECT_EQ(NameAt(inflated, ref.path, false), d->name()) << d->full_name();
      EXPECT_EQ(ostrel::proto::FindMessageType(d->full_name()), d) << d->full_name();
      for (int i = 0; i < d->enum_type_count(); ++i) check_enum(d->enum_type(i));
      for (int i = 0; i < d->nested_type_count(); ++i) check_message(d->nested_type(i));
    };
    for (int i = 0; i < file->enum_type_count(); ++i) check_enum(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) check_message(file->message_type(i));
  }
}

// Map-entry types count among the nested messages of their parent.
TEST(IndexPaths, MapEntriesTakeNestedPlaces) {
  // The entries follow the declared types in the numbering: RefreshRate is {0, 8} in the path
  // table and the two entries of Cluster come next, at 9 and 10. Code that skipped entries while
  // counting would get the paths of later siblings wrong.
  const std::vector<std::tuple<std::string, std::vector<int>, std::string>> cases = {
      {"ostrel/api/v2/cluster.proto", {0, 9}, "ExtensionProtocolOptionsEntry"},
      {"ostrel/api/v2/cluster.proto", {0, 10}, "TypedExtensionProtocolOptionsEntry"},
      {"ostrel/api/v2/route/route_components.proto", {0, 0}, "PerFilterConfigEntry"},
      {"ostrel/api/v2/route/route_components.proto", {0, 1}, "TypedPerFilterConfigEntry"},
      {"ostrel/api/v2/core/base.proto", {4, 0}, "FilterMetadataEntry"},
  };
  for (const auto& [path, index, name] : cases) {
    gp::FileDescriptorProto file;
    ASSERT_TRUE(RegisteredFile(path, &file));
    const gp::DescriptorProto* m = MessageAt(file, index, index.size());
    ASSERT_NE(m, nullptr) << path;
    EXPECT_EQ(m->name(), name);
    EXPECT_TRUE(m->options().map_entry()) << name;
  }
}

// Packages in dependency order, files within a package by name.
TEST(RegistrationOrder, PackagesInOrderAndFilesByName) {
  // The position in this list is the package's rank. The order is not alphabetical:
  // ostrel.api.v2.core stands before ostrel.type.matcher but after ostrel.type.
  const std::vector<std::string> packages = {
      "ostrel.annotations",
      "validate",
      "ostrel.type",
      "ostrel.api.v2.core",
      "ostrel.type.matcher",
      "ostrel.api.v2.auth",
      "ostrel.api.v2.cluster",
      "ostrel.api.v2.endpoint",
      "ostrel.api.v2.listener",
      "ostrel.config.listener.v2",
      "ostrel.type.metadata.v2",
      "ostrel.type.tracing.v2",
      "ostrel.api.v2.route",
      "ostrel.api.v2",
      "ostrel.config.filter.accesslog.v2",
      "ostrel.config.filter.network.http_connection_manager.v2",
      "ostrel.service.discovery.v2",
      "ostrel.data.accesslog.v2",
      "ostrel.service.accesslog.v2",
      "ostrel.config.accesslog.v2",
      "ostrel.config.filter.network.tcp_proxy.v2"};
  std::map<std::string, int> rank;
  for (size_t i = 0; i < packages.size(); ++i) rank[packages[i]] = static_cast<int>(i);

  const std::vector<std::string> files = SchemaFiles();
  ASSERT_EQ(files.size(), 59u);
  std::vector<std::pair<int, std::string>> keys;
  for (const std::string& f : files) {
    const gp::FileDescriptor* fd = Pool()->FindFileByName(f);
    ASSERT_NE(fd, nullptr) << f;
    auto it = rank.find(fd->package());
    // A schema file in a package that the list lacks stops the test here, so a new package must be
    // entered above at its place.
    ASSERT_NE(it, rank.end()) << fd->package();
    keys.emplace_back(it->second, f);
  }
  // Pairs compare by rank first and by path second, so sorting gives the required order. If the
  // sorted copy equals the original, the files were registered in that order already.
  std::vector<std::pair<int, std::string>> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);

  // Pairs of every registered file (published google/protobuf files
  // included): files by name within a package whatever they import, and
  // packages in their order.
  const std::vector<std::string> all = ostrel::proto::RegisteredFiles();
  // Uses EXPECT because ASSERT needs a function that returns void. For a missing file the result
  // is the size of the list, after the failure has been recorded.
  auto pos = [&](const std::string& f) {
    auto it = std::find(all.begin(), all.end(), f);
    EXPECT_NE(it, all.end()) << f;
    return it - all.begin();
  };
  // The google/protobuf files do not form one block: descriptor.proto comes before any.proto, and
  // wrappers.proto comes after validate/validate.proto.
  const std::pair<const char*, const char*> before[] = {
      {"ostrel/api/v2/core/config_source.proto", "ostrel/api/v2/core/grpc_service.proto"},
      {"ostrel/type/matcher/metadata.proto", "ostrel/type/matcher/value.proto"},
      {"ostrel/service/discovery/v2/hds.proto", "ostrel/service/discovery/v2/rtds.proto"},
      {"google/protobuf/descriptor.proto", "google/protobuf/any.proto"},
      {"validate/validate.proto", "google/protobuf/wrappers.proto"},
      {"ostrel/type/range.proto", "google/protobuf/struct.proto"},
      {"ostrel/api/v2/core/base.proto", "ostrel/type/matcher/string.proto"},
      {"ostrel/api/v2/route/route_components.proto", "ostrel/api/v2/cds.proto"},
      {"ostrel/config/accesslog/v2/file.proto",
       "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.proto"},
  };
  // Only the relative order of each pair matters, so further files may be registered between them.
  for (const auto& [first, second] : before) EXPECT_LT(pos(first), pos(second)) << first;
  // Umbrella files register their descriptor.
  EXPECT_FALSE(ostrel::proto::FindFileDescriptor("ostrel/api/v2/route/route.proto").empty());
}

// A second message or map-entry type under a registered name keeps the first
// and logs one dated line.
TEST(DuplicateRegistration, TypeKeepsFirstAndLogsOneDatedLine) {
  // Lookup and registration are passed as functions so that the message table and the map-entry
  // table go through identical steps. The other descriptor differs from the registered one, so a
  // replacement would be noticed.
  const struct {
    std::string name;
    std::function<const gp::Descriptor*(const std::string&)> find;
    std::function<bool(const std::string&, const gp::Descriptor*)> add;
    const gp::Descriptor* other;
  } cases[] = {
      {"ostrel.type.Percent",
       [](const std::string& n) { return ostrel::proto::FindMessageType(n); },
       [](const std::string& n, const gp::Descriptor* d) {
         return ostrel::proto::RegisterMessageType(n, d);
       },
       ostrel::type::FractionalPercent::descriptor()},
      {"ostrel.api.v2.core.Metadata.FilterMetadataEntry",
       [](const std::string& n) { return ostrel::proto::FindMapEntryType(n); },
       [](const std::string& n, const gp::Descriptor* d) {
         return ostrel::proto::RegisterMapEntryType(n, d);
       },
       ostrel::type::Percent::descriptor()},
  };
  for (const auto& c : cases) {
    const gp::Descriptor* first = c.find(c.name);
    ASSERT_NE(first, nullptr) << c.name;
    OutputCapture err_capture(Stream::kStderr);
    const bool taken = c.add(c.name, c.other);
    // The capture ends before the checks begin, so the text is what the registration wrote and
    // nothing from the checks.
    const std::string err = err_capture.Stop();
    EXPECT_FALSE(taken) << c.name;
    EXPECT_EQ(c.find(c.name), first) << c.name;
    const std::string line = "proto: duplicate proto type registered: " + c.name + "\n";
    // The strict comparison also protects the index arithmetic below: with equal sizes, err.size()
    // - line.size() - 1 would wrap around, as the sizes are unsigned.
    ASSERT_GT(err.size(), line.size()) << "the line carries a date and time prefix: " << err;
    // The date and time vary from run to run, so the line is compared from its end, then the blank
    // that separates it from the prefix, then the number of newlines.
    EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
    EXPECT_EQ(err[err.size() - line.size() - 1], ' ') << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(ostrel::proto::FindMessageType("ostrel.type.Percent"),
            ostrel::type::Percent::descriptor());
}

// A second enum table or extension ends the process with exit status 2.
TEST(DuplicateRegistrationDeathTest, EnumOrExtensionEndsTheProcess) {
  // GoogleTest runs suites whose names end in DeathTest ahead of the others, so this test cannot
  // count on an earlier one having set up the registry.
  ostrel::proto::InitRegistry();
  // An empty table and one with an unrelated value are both refused, so the name alone decides
  // what counts as a duplicate.
  for (const ostrel::proto::EnumValueMap& values :
       {ostrel::proto::EnumValueMap{}, ostrel::proto::EnumValueMap{{"X", 1}}}) {
    // The call runs in a child process, which leaves the registry of this process untouched. The
    // last argument is a pattern searched for in the child's stderr, so a prefix before it does no
    // harm.
    EXPECT_EXIT(ostrel::proto::RegisterEnum("ostrel.type.StatusCode", values),
                testing::ExitedWithCode(2),
                "proto: duplicate enum registered: ostrel.type.StatusCode");
  }
  // One row has an empty name and the other repeats the registered name; both are duplicates,
  // since the extended type and the number form the key.
  const struct {
    std::string extended_type;
    int32_t number;
    std::string name;
  } extensions[] = {
      {"google.protobuf.FieldOptions", 919191, ""},
      {"google.protobuf.ServiceOptions", 265073217, "ostrel.annotations.resource"},
  };
  for (const auto& x : extensions) {
    ostrel::proto::ExtensionRecord again;
    again.extended_type = x.extended_type;
    again.number = x.number;
    again.name = x.name;
    EXPECT_EXIT(ostrel::proto::RegisterExtension(again), testing::ExitedWithCode(2),
                "proto: duplicate extension registered: " + x.extended_type + " " +
                    std::to_string(x.number));
  }
}

TEST(DuplicateRegistration, FileDescriptorIsReplacedSilently) {
  OutputCapture err_capture2(Stream::kStderr);
  // The path lies outside the prefixes that IsSchemaFile accepts, and the contents are no gzip
  // stream. The entry must therefore stay out of SchemaFiles, whose users inflate what they find.
  ostrel::proto::RegisterFileDescriptor("schema_test/replaced.proto", "first");
  ostrel::proto::RegisterFileDescriptor("schema_test/replaced.proto", "second");
  EXPECT_EQ(err_capture2.Stop(), "");
  // The last registration wins here, the opposite of message types, where the first one stays.
  EXPECT_EQ(ostrel::proto::FindFileDescriptor("schema_test/replaced.proto"), "second");
}

}  // namespace
}  // namespace schema_test
