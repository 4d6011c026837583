/*
 * Checks the JSON conversion both ways: messages are written with their declared field names, and
 * input is read back and compared through its text form, with malformed or unexpected input
 * reported as a failed status.
 */
#include <gtest/gtest.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/json.h"

namespace {

TEST(Json, OutputUsesDeclaredNamesAndLeavesDefaultsOut) {
  ostrel::api::v2::DiscoveryRequest r;
  r.set_version_info("v1");
  r.mutable_node()->set_id("n");
  r.add_resource_names("a");
  r.set_type_url("t");
  // The old content must be replaced, unlike with the binary Encode, which appends.
  std::string out = "stale";
  ASSERT_TRUE(ostrel::proto::ToJson(r, &out).ok());
  EXPECT_EQ(out, R"({"version_info":"v1","node":{"id":"n"},"resource_names":["a"],"type_url":"t"})");
}

TEST(Json, AnyCarriesItsType) {
  ostrel::api::v2::Cluster c;
  c.set_name("c");
  ostrel::api::v2::DiscoveryResponse resp;
  ASSERT_TRUE(ostrel::proto::PackAny(c, resp.add_resources()).ok());
  std::string out;
  ASSERT_TRUE(ostrel::proto::ToJson(resp, &out).ok());
  EXPECT_EQ(out, R"({"resources":[{"@type":"type.googleapis.com/ostrel.api.v2.Cluster","name":"c"}]})");
}

TEST(Json, InputAcceptsBothNamesAndRejectsUnknownMembers) {
  ostrel::api::v2::DiscoveryRequest r;
  ASSERT_TRUE(ostrel::proto::FromJson(R"({"versionInfo":"v","type_url":"t","node":{"userAgentName":"x"}})", &r).ok());
  // The input mixes camel-case and declared names, also inside the nested node, and both must
  // reach the same fields.
  EXPECT_EQ(ostrel::proto::TextForm(r), "version_info:\"v\" node:<user_agent_name:\"x\" > type_url:\"t\" ");

  ostrel::api::v2::DiscoveryRequest bad;
  EXPECT_FALSE(ostrel::proto::FromJson(R"({"bogus":1})", &bad).ok());
  EXPECT_FALSE(ostrel::proto::FromJson(R"({"version_info":)", &bad).ok());
  // Valid JSON, but an array cannot stand for this message; the error must also carry a text.
  absl::Status st = ostrel::proto::FromJson("[]", &bad);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.message().empty());
}

}  // namespace
