#include "pkg/conversion/struct.h"

#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"

namespace {

using Hcm = ::ostrel::config::filter::network::http_connection_manager::v2::HttpConnectionManager;
using google::protobuf::Struct;

Struct StructFrom(const std::string& json) {
  Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

TEST(StructToMessageTest, AbsentStruct) {
  Hcm target;
  absl::Status status = ostrel::conversion::StructToMessage(nullptr, &target);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "nil struct");
}

TEST(StructToMessageTest, FillsTheTarget) {
  struct Case {
    std::string name;
    std::string json;
    std::string want_prefix;
    std::string want_route;
    uint32_t want_headers_kb;
  };
  const std::vector<Case> cases = {
      {"declared names", R"({"stat_prefix":"http","rds":{"route_config_name":"r1"}})", "http", "r1",
       0},
      {"lowerCamelCase names", R"({"statPrefix":"http","rds":{"routeConfigName":"r2"}})", "http",
       "r2", 0},
      {"numbers of a Struct are doubles", R"({"max_request_headers_kb":60})", "", "", 60},
      {"empty struct", R"({})", "", "", 0},
  };
  for (const auto& c : cases) {
    Struct s = StructFrom(c.json);
    Hcm target;
    absl::Status status = ostrel::conversion::StructToMessage(&s, &target);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status;
    EXPECT_EQ(target.stat_prefix(), c.want_prefix) << c.name;
    EXPECT_EQ(target.rds().route_config_name(), c.want_route) << c.name;
    EXPECT_EQ(target.max_request_headers_kb().value(), c.want_headers_kb) << c.name;
  }
}

TEST(StructToMessageTest, RejectsWhatTheTargetDoesNotDefine) {
  for (const std::string json : {R"({"no_such_field":1})", R"({"stat_prefix":5})",
                                 R"({"rds":{"route_config_name":"r","extra":true}})"}) {
    Struct s = StructFrom(json);
    Hcm target;
    target.set_stat_prefix("kept");
    absl::Status status = ostrel::conversion::StructToMessage(&s, &target);
    EXPECT_FALSE(status.ok()) << json;
    EXPECT_FALSE(status.message().empty()) << json;
    // Fields set before the call survive the failure.
    EXPECT_EQ(target.stat_prefix(), "kept") << json;
  }
}

}  // namespace
