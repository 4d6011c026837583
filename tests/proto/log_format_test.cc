// Messages as values of the formatter: text form under every verb, "<nil>"
// for an absent message, %T by the message's dynamic type.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/type/hash_policy.pb.h"
#include "ostrel/type/semantic_version.pb.h"
#include "pkg/log/format.h"
#include "pkg/proto/log_format.h"

namespace {

using ostrel::log::Format;

TEST(LogFormat, Messages) {
  ostrel::type::SemanticVersion v;
  v.set_major(1);
  v.set_patch(7);
  EXPECT_EQ(Format("%v|%+v", v, &v), "major:1 patch:7 |major:1 patch:7 ");
  const ostrel::api::v2::core::Node* none = nullptr;
  EXPECT_EQ(Format("%v", none), "<nil>");
  auto shared = std::make_shared<const ostrel::type::SemanticVersion>(v);
  std::map<std::string, std::shared_ptr<const google::protobuf::Message>> table = {{"r", shared}};
  EXPECT_EQ(Format("%v", table), "map[r:major:1 patch:7 ]");
  EXPECT_EQ(Format("%T", &v), "*type.SemanticVersion");
  const google::protobuf::Message* as_base = &v;
  EXPECT_EQ(Format("%T", as_base), "*type.SemanticVersion");
}

// The paths the message printer takes besides the common ones: quoting, an
// absent message under %q, static names of null pointers and of the base
// type, nested type names, and messages left over as extra arguments.
TEST(LogFormat, QuotingAndTypeNames) {
  ostrel::type::SemanticVersion v;
  v.set_minor(2);
  const ostrel::api::v2::core::Node* none = nullptr;
  const google::protobuf::Message* base_none = nullptr;
  ostrel::type::HashPolicy::SourceIp nested;
  const struct {
    std::string got, want;
  } cases[] = {
      {Format("%q", v), "\"minor:2 \""},
      {Format("%q", none), "\"<nil>\""},
      {Format("%s|%d", v, &v), "minor:2 |minor:2 "},
      {Format("%T", v), "type.SemanticVersion"},
      {Format("%T", none), "*core.Node"},
      {Format("%T", base_none), "*proto.Message"},
      {Format("%T", nested), "type.HashPolicy_SourceIp"},
      {Format("x", v, none), "x%!(EXTRA type.SemanticVersion=minor:2 , *core.Node=<nil>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
