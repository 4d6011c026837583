// The REST/JSON gateway through a real HTTP client.
#include "fixture.h"
#include "pkg/proto/json.h"
#include "pkg/server/gateway.h"

namespace pkg::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kPlain = "text/plain; charset=utf-8";

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ms_.Store("n", MakeSnapshot("v1", {"c1"}, {"l1"}));
    auto started = StartGateway(0, ms_.server, nullptr);
    ASSERT_TRUE(started.ok()) << started.status();
    http_ = *std::move(started);
  }
  HttpResult Post(const std::string& target, const std::string& body,
                  const std::string& method = "POST") {
    return HttpCall(http_->port(), method, target, &body);
  }

  ManagementServer ms_{false};
  std::unique_ptr<HttpServer> http_;
};

TEST_F(GatewayTest, AnswersWithJsonResponse) {
  HttpResult r = Post("/v2/discovery:clusters", R"({"node":{"id":"n"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], kPlain);
  EXPECT_EQ(r.headers.count("x-content-type-options"), 0u);
  EXPECT_EQ(r.body,
            R"({"version_info":"v1","resources":[{"@type":"type.googleapis.com/ostrel.api.v2.Cluster",)"
            R"("name":"c1","type":"EDS"}],"type_url":"type.googleapis.com/ostrel.api.v2.Cluster"})");
  auto fetches = ms_.callbacks->Events("OnFetchRequest");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].request.node().id(), "n");
}

TEST_F(GatewayTest, PathsMethodsAndTypeUrls) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string type_url;  // expected in the response when 200
  };
  const std::string clusters(cache::ClusterTypeURL);
  const std::vector<Case> cases = {
      {"POST", "/v2/discovery:clusters/", 200, clusters},
      {"POST", "//v2//discovery:clusters", 200, clusters},
      {"POST", "/v2/./discovery:clusters", 200, clusters},
      {"POST", "/x/../v2/discovery:clusters", 200, clusters},
      {"POST", "/../v2/discovery:clusters", 200, clusters},
      {"POST", "/v2/discovery:clusters?x=1", 200, clusters},
      {"GET", "/v2/discovery:clusters", 200, clusters},
      {"DELETE", "/v2/discovery:clusters", 200, clusters},
      {"PATCH", "/v2/discovery:clusters", 200, clusters},
      {"POST", "/v2/discovery:endpoints", 200, std::string(cache::EndpointTypeURL)},
      {"POST", "/v2/discovery:listeners", 200, std::string(cache::ListenerTypeURL)},
      {"POST", "/v2/discovery:routes", 200, std::string(cache::RouteTypeURL)},
      {"POST", "/v2/discovery:secrets", 200, std::string(cache::SecretTypeURL)},
      {"POST", "/v2/discovery:runtime", 404, ""},
      {"POST", "/V2/discovery:clusters", 404, ""},
      {"POST", "/v2/discovery:", 404, ""},
      {"POST", "/v2/discovery", 404, ""},
      {"POST", "/", 404, ""},
  };
  // The body's type URL never counts: the path decides.
  const std::string body =
      R"({"node":{"id":"n"},"version_info":"old",)"
      R"("type_url":"type.googleapis.com/ostrel.api.v2.Listener"})";
  for (const Case& c : cases) {
    HttpResult r = Post(c.target, body, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "no endpoint\n") << c.target;
      EXPECT_EQ(r.headers["content-type"], kPlain);
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    } else {
      DiscoveryResponse response;
      ASSERT_TRUE(proto::FromJson(r.body, &response).ok()) << r.body;
      EXPECT_EQ(response.type_url(), c.type_url) << c.target;
    }
  }
}

TEST_F(GatewayTest, BodyErrors) {
  struct Case {
    std::string name;
    const std::string* body;
    std::string prefix;
  };
  const std::string empty;
  const std::string unknown_member = R"({"node":{"id":"n"},"bogus":1})";
  const std::string not_json = "{node";
  const std::vector<Case> cases = {
      {"no body", nullptr, "empty body\n"},
      {"empty body", &empty, "cannot parse JSON body: "},
      {"unknown member", &unknown_member, "cannot parse JSON body: "},
      {"malformed", &not_json, "cannot parse JSON body: "},
  };
  for (const Case& c : cases) {
    HttpResult r = HttpCall(http_->port(), "POST", "/v2/discovery:clusters", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_THAT(r.body, StartsWith(c.prefix)) << c.name;
    EXPECT_EQ(r.body.back(), '\n') << c.name;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.name;
  }
  EXPECT_THAT(ms_.callbacks->Events("OnFetchRequest"), IsEmpty());
}

TEST_F(GatewayTest, OversizedBodyCannotBeRead) {
  std::string body(kMaxRequestBody + 1, ' ');
  HttpResult r = Post("/v2/discovery:clusters", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "cannot read body\n");
  // Exactly at the limit is still read (and decoded).
  std::string at_limit(kMaxRequestBody, ' ');
  at_limit.replace(0, 20, R"({"node":{"id":"n"}})");
  EXPECT_EQ(Post("/v2/discovery:clusters", at_limit).status, 200);
}

TEST_F(GatewayTest, DecodesOnlyTheFirstJsonValueAndBothNameForms) {
  HttpResult trailing = Post("/v2/discovery:clusters", R"({"node":{"id":"n"}} trailing {junk)");
  EXPECT_EQ(trailing.status, 200) << trailing.body;
  for (const std::string name : {"version_info", "versionInfo"}) {
    HttpResult r = Post("/v2/discovery:clusters", R"({"node":{"id":"n"},")" + name + R"(":"v1"})");
    EXPECT_EQ(r.status, 304) << name;
    EXPECT_EQ(r.body, "") << name;
  }
  // Two fetch requests reached the hook with the current version; no
  // response hook ran for them.
  EXPECT_EQ(ms_.callbacks->Events("OnFetchRequest").size(), 3u);
  EXPECT_EQ(ms_.callbacks->Events("OnFetchResponse").size(), 1u);
}

TEST_F(GatewayTest, FetchFailuresAre500) {
  HttpResult missing = Post("/v2/discovery:clusters", R"({"node":{"id":"ghost"}})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "fetch error: missing snapshot for \"ghost\"\n");
  EXPECT_EQ(missing.headers["content-type"], kPlain);

  ms_.callbacks->fetch_error = absl::UnknownError("refused");
  HttpResult refused = Post("/v2/discovery:clusters", R"({"node":{"id":"n"}})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "fetch error: refused\n");
}

TEST_F(GatewayTest, EmptyKindWritesOnlyPresentFields) {
  // No routes in the snapshot: no "resources" member.
  HttpResult routes = Post("/v2/discovery:routes", R"({"node":{"id":"n"}})");
  EXPECT_EQ(routes.status, 200);
  EXPECT_EQ(routes.body,
            R"({"version_info":"v1","type_url":"type.googleapis.com/ostrel.api.v2.RouteConfiguration"})");
  // The secret slot has the empty version: asking with another version
  // gives neither resources nor version.
  HttpResult secrets = Post("/v2/discovery:secrets", R"({"node":{"id":"n"},"versionInfo":"x"})");
  EXPECT_EQ(secrets.status, 200);
  EXPECT_EQ(secrets.body, R"({"type_url":"type.googleapis.com/ostrel.api.v2.auth.Secret"})");
}

TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../a", "/a"},
      {"/a/b/..", "/a"},
      {"a/../..", ".."},
      {"./a", "a"},
      {"/v2/discovery:clusters/.", "/v2/discovery:clusters"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(TargetPathTest, Table) {
  EXPECT_EQ(TargetPath("/a?b=/c"), "/a");
  EXPECT_EQ(TargetPath("/v2/discovery%3Aclusters"), "/v2/discovery:clusters");
  EXPECT_EQ(TargetPath("http://host:1/v2/x?q"), "/v2/x");
  EXPECT_EQ(TargetPath("/bad%zz"), std::nullopt);
  EXPECT_EQ(TargetPath("/bad%4"), std::nullopt);
}

}  // namespace
}  // namespace pkg::server::testing
