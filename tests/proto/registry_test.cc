/*
 * Checks the descriptor registry against protobuf's generated descriptors. Compressed file
 * descriptors come from DescriptorOf, paired with an index path, or from FindFileDescriptor by
 * file name; Inflate turns them back into a FileDescriptorProto, whose names and options are then
 * inspected. The remaining checks look up message types, enum value maps and extensions by name or
 * number. The tests keep no state between them.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/core/grpc_service.pb.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/api/v2/core/address.pb.h"
#include "ostrel/type/hash_policy.pb.h"
#include "ostrel/type/percent.pb.h"
#include "pkg/proto/registry.h"

namespace {

using google::protobuf::FileDescriptorProto;

// The parse check is EXPECT rather than ASSERT because ASSERT returns without a value, which does
// not compile in a function that returns a message. After a failure the caller still gets fdp,
// empty or partly filled.
FileDescriptorProto Inflate(std::string_view gz) {
  FileDescriptorProto fdp;
  EXPECT_TRUE(fdp.ParseFromString(ostrel::proto::Gunzip(gz)));
  return fdp;
}

TEST(Registry, DescriptorAccess) {
  // The path lists declaration indexes from the file downwards: HashPolicy is message 0 of its
  // file and SourceIp is nested message 0 inside it, hence {0, 0}.
  ostrel::proto::DescriptorRef ref = ostrel::proto::DescriptorOf<ostrel::type::HashPolicy::SourceIp>();
  EXPECT_EQ(ref.path, (std::vector<int>{0, 0}));
  EXPECT_EQ(ref.compressed, ostrel::proto::FindFileDescriptor("ostrel/type/hash_policy.proto"));
  // gzip header: magic, deflate, no name, mtime 0, maximum compression.
  ASSERT_GT(ref.compressed.size(), 10u);
  // The explicit length is needed because the literal holds a NUL byte: built from the pointer
  // alone, the expected string would stop after \x08 and have three bytes.
  EXPECT_EQ(std::string(ref.compressed.substr(0, 4)), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(std::string(ref.compressed.substr(4, 4)), std::string(4, '\0'));
  EXPECT_EQ(ref.compressed[8], '\x02');

  FileDescriptorProto fdp = Inflate(ref.compressed);
  EXPECT_EQ(fdp.name(), "ostrel/type/hash_policy.proto");
  EXPECT_EQ(fdp.package(), "ostrel.type");
  EXPECT_EQ(fdp.syntax(), "proto3");
  EXPECT_FALSE(fdp.has_source_code_info());
  const auto& hp = fdp.message_type(0);
  EXPECT_EQ(hp.name(), "HashPolicy");
  for (const auto& f : hp.field()) {
    EXPECT_TRUE(f.has_json_name()) << f.name();
    if (f.name() == "source_ip") {
      EXPECT_EQ(f.json_name(), "sourceIp");
    }
  }
}

TEST(Registry, IndexPaths) {
  using google::protobuf::Descriptor;
  struct Case {
    std::vector<int> got;
    std::vector<int> want;
  };
  // For an enum the last index counts the enums of the enclosing message, not its nested messages:
  // DenominatorType is enum 0 of message 1, so {1, 0}. Deeper types add one index per level, so
  // StsService, three levels below GrpcService, has four.
  const Case cases[] = {
      {ostrel::proto::DescriptorOf<ostrel::type::FractionalPercent>().path, {1}},
      {ostrel::proto::DescriptorOf(
           ostrel::api::v2::core::GrpcService::GoogleGrpc::CallCredentials::StsService::descriptor())
           .path,
       {0, 1, 3, 3}},
      {ostrel::proto::DescriptorOf(ostrel::type::FractionalPercent::DenominatorType_descriptor()).path, {1, 0}},
      {ostrel::proto::DescriptorOf(
           ostrel::api::v2::Cluster::LbSubsetConfig::LbSubsetSelector::LbSubsetSelectorFallbackPolicy_descriptor())
           .path,
       {0, 3, 0, 0}},
      {ostrel::proto::DescriptorOf(ostrel::api::v2::core::SocketOption::SocketState_descriptor()).path, {14, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // An enum descriptor leads to the bytes of the whole file that declares it, the same bytes a
  // lookup by file name gives.
  EXPECT_EQ(ostrel::proto::DescriptorOf(ostrel::type::FractionalPercent::DenominatorType_descriptor()).compressed,
            ostrel::proto::FindFileDescriptor("ostrel/type/percent.proto"));
}

TEST(Registry, RuleOptionsStoredUnder1071) {
  FileDescriptorProto fdp = Inflate(ostrel::proto::FindFileDescriptor("ostrel/api/v2/cluster.proto"));
  const google::protobuf::DescriptorProto* cluster = nullptr;
  for (const auto& m : fdp.message_type()) {
    if (m.name() == "Cluster") cluster = &m;
  }
  ASSERT_NE(cluster, nullptr);
  bool field_rule = false;
  for (const auto& f : cluster->field()) {
    if (f.name() != "name") continue;
    // Options that no registered extension claims stay in the unknown field set when parsed, so
    // the rule is searched there by number. If an extension numbered 1071 were linked in, protobuf
    // would parse it as an extension and this loop would not see it.
    const auto& unknown = f.options().GetReflection()->GetUnknownFields(f.options());
    for (int i = 0; i < unknown.field_count(); ++i) {
      EXPECT_NE(unknown.field(i).number(), 919191);
      if (unknown.field(i).number() == 1071) field_rule = true;
    }
    std::string bytes;
    f.options().SerializeToString(&bytes);
    EXPECT_EQ(bytes.find("\xb8\x8d\x70"), std::string::npos);  // no tag of field 919191
  }
  EXPECT_TRUE(field_rule);

  FileDescriptorProto base = Inflate(ostrel::proto::FindFileDescriptor("ostrel/api/v2/core/base.proto"));
  bool oneof_rule = false;
  // One oneof with a rule is enough, and only top-level messages are searched.
  for (const auto& m : base.message_type()) {
    for (const auto& o : m.oneof_decl()) {
      const auto& unknown = o.options().GetReflection()->GetUnknownFields(o.options());
      for (int i = 0; i < unknown.field_count(); ++i) {
        if (unknown.field(i).number() == 1071) oneof_rule = true;
      }
    }
  }
  EXPECT_TRUE(oneof_rule);

  // The rules schema has no syntax word and no field defaults.
  FileDescriptorProto rules = Inflate(ostrel::proto::FindFileDescriptor("validate/validate.proto"));
  EXPECT_FALSE(rules.has_syntax());
  for (const auto& m : rules.message_type()) {
    for (const auto& f : m.field()) EXPECT_FALSE(f.has_default_value()) << f.name();
  }
}

TEST(Registry, Lookups) {
  EXPECT_EQ(ostrel::proto::FindMessageType("ostrel.type.HashPolicy.SourceIp"),
            ostrel::type::HashPolicy::SourceIp::descriptor());
  EXPECT_EQ(ostrel::proto::RegisteredName(ostrel::api::v2::Cluster::descriptor()), "ostrel.api.v2.Cluster");
  // Map entry types are kept apart from ordinary messages: this lookup gives null for one, while
  // FindMapEntryType and ResolveType both return its descriptor.
  EXPECT_EQ(ostrel::proto::FindMessageType("ostrel.api.v2.core.Metadata.FilterMetadataEntry"), nullptr);
  const auto* entry = ostrel::proto::FindMapEntryType("ostrel.api.v2.core.Metadata.FilterMetadataEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_EQ(ostrel::proto::ResolveType("ostrel.api.v2.core.Metadata.FilterMetadataEntry"), entry);
  EXPECT_EQ(ostrel::proto::FindMessageType("ostrel.api.v2.Nope"), nullptr);

  // Enum maps are keyed by the package and then the nested type names joined with an underscore.
  // The dotted full name, tried further down, finds nothing.
  const auto* denom = ostrel::proto::FindEnumValueMap("ostrel.type.FractionalPercent_DenominatorType");
  ASSERT_NE(denom, nullptr);
  EXPECT_EQ(*denom, (ostrel::proto::EnumValueMap{{"HUNDRED", 0}, {"TEN_THOUSAND", 1}, {"MILLION", 2}}));
  const auto* status = ostrel::proto::FindEnumValueMap("ostrel.type.StatusCode");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->size(), 57u);
  EXPECT_EQ(ostrel::proto::FindEnumValueMap("ostrel.type.FractionalPercent.DenominatorType"), nullptr);

  // An extension is identified by the message it extends together with its number, so one number
  // can be registered under several option types, as the loop below shows.
  const auto* res = ostrel::proto::FindExtension("google.protobuf.ServiceOptions", 265073217);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->name, "ostrel.annotations.resource");
  EXPECT_EQ(res->value_type, "ostrel.annotations.ResourceAnnotation");
  EXPECT_EQ(res->wire_type, 2);
  EXPECT_EQ(res->file, "ostrel/annotations/resource.proto");
  for (const char* options : {"google.protobuf.FieldOptions", "google.protobuf.OneofOptions",
                              "google.protobuf.MessageOptions"}) {
    const auto* x = ostrel::proto::FindExtension(options, 919191);
    ASSERT_NE(x, nullptr) << options;
    EXPECT_EQ(x->file, "validate/validate.proto");
  }
}

}  // namespace
