// The REST/JSON gateway through a real HTTP client.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "fixture.h"
#include "pkg/proto/json.h"
#include "pkg/server/gateway.h"
#include "pkg/server/internal/json_depth.h"

namespace ostrel::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Expected of JSON answers and of error texts alike.
const std::string kPlain = "text/plain; charset=utf-8";

// A loopback connection that sends and reads raw bytes; a read gives up
// after kPatience of silence, which only keeps a broken server from hanging
// the test.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    timeval timeout{static_cast<time_t>(kPatience.count()), 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  bool Send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  // Reads until `n` bytes have come or the connection ends.
  std::string Read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      boost::system::error_code ec;
      std::size_t got =
          socket_.read_some(boost::asio::buffer(buf, std::min(sizeof buf, n - out.size())), ec);
      if (ec) break;
      out.append(buf, got);
    }
    return out;
  }
  // Everything until the server ends the connection.
  std::string ReadToEnd() { return Read(std::string::npos); }

 private:
  // Declared before the socket, which is built from it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

std::string PostBytes(const std::string& body, const std::string& extra_headers = "",
                      const std::string& version = "HTTP/1.1") {
  return "POST /v2/discovery:clusters " + version + "\r\nHost: x\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The replies in `bytes`, each cut at its end by its Content-Length.
std::vector<std::string> SplitReplies(std::string_view bytes) {
  std::vector<std::string> replies;
  while (!bytes.empty()) {
    std::size_t head_end = bytes.find("\r\n\r\n");
    // Bytes without a complete head are kept as a last piece, so a stray tail shows up as one
    // reply too many.
    if (head_end == std::string_view::npos) {
      replies.emplace_back(bytes);
      break;
    }
    std::size_t length = 0;
    // Looks only in the head, so that the same words in a body cannot be taken for the header. A
    // reply without the header counts as having no body.
    std::size_t at = bytes.substr(0, head_end).find("Content-Length: ");
    // The name with its colon and space is 16 characters long, and stoul stops at the first
    // character that is no digit: "Content-Length: 42\r\n" gives 42.
    if (at != std::string_view::npos) length = std::stoul(std::string(bytes.substr(at + 16, 12)));
    // With the blank line at 60 and a length of 42, the reply ends at 60 + 4 + 42 = 106. The
    // minimum keeps a reply that was cut short from reaching past the input.
    std::size_t end = std::min(bytes.size(), head_end + 4 + length);
    replies.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end);
  }
  return replies;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node "n" gets a cluster "c1" and a listener "l1" at version "v1". Tests below count on these
    // names, on the version and on the snapshot having no routes.
    ms_.Store("n", MakeSnapshot("v1", {"c1"}, {"l1"}));
    ASSERT_NE(ms_.gateway, nullptr);
  }
  HttpResult Post(const std::string& target, const std::string& body,
                  const std::string& method = "POST") {
    return HttpCall(ms_.gateway_port(), method, target, &body);
  }

  // Has to be declared before ms_, whose initialiser passes it on to the server.
  std::shared_ptr<RecordingCallbacks> hooks_ = std::make_shared<RecordingCallbacks>();
  Loopback ms_{{/*ads=*/false, hooks_, /*access_log=*/false, /*gateway=*/true}};
};

TEST_F(GatewayTest, AnswersWithJsonResponse) {
  HttpResult r = Post("/v2/discovery:clusters", R"({"node":{"id":"n"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], kPlain);
  EXPECT_EQ(r.headers.count("x-content-type-options"), 0u);
  EXPECT_EQ(
      r.body,
      R"({"version_info":"v1","resources":[{"@type":"type.googleapis.com/ostrel.api.v2.Cluster",)"
      R"("name":"c1","type":"EDS"}],"type_url":"type.googleapis.com/ostrel.api.v2.Cluster"})");
  auto fetches = hooks_->Events("OnFetchRequest");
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
  const std::string body = R"({"node":{"id":"n"},"version_info":"old",)"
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
    // A pointer, to tell a request with no body (null) from one with a body of zero bytes; the two
    // get different error texts.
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
    HttpResult r = HttpCall(ms_.gateway_port(), "POST", "/v2/discovery:clusters", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    // Only the gateway's own prefix is compared; what follows comes from the JSON parser and
    // varies with the input.
    EXPECT_THAT(r.body, StartsWith(c.prefix)) << c.name;
    EXPECT_EQ(r.body.back(), '\n') << c.name;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.name;
  }
  // All four were refused before the server was asked, so the hook saw none of them.
  EXPECT_THAT(hooks_->Events("OnFetchRequest"), IsEmpty());
}

TEST_F(GatewayTest, OversizedBodyCannotBeRead) {
  // The text differs from that of a parse error, which shows that the size is checked before any
  // JSON is decoded.
  std::string body(net::kMaxRequestBody + 1, ' ');
  HttpResult r = Post("/v2/discovery:clusters", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "cannot read body\n");
  // Exactly at the limit is still read (and decoded).
  std::string at_limit(net::kMaxRequestBody, ' ');
  at_limit.replace(0, 20, R"({"node":{"id":"n"}})");
  EXPECT_EQ(Post("/v2/discovery:clusters", at_limit).status, 200);
}

TEST_F(GatewayTest, DecodesOnlyTheFirstJsonValueAndBothNameForms) {
  HttpResult trailing = Post("/v2/discovery:clusters", R"({"node":{"id":"n"}} trailing {junk)");
  EXPECT_EQ(trailing.status, 200) << trailing.body;
  // "v1" is the stored version, so a 304 proves that the member was understood under this name. A
  // member that was ignored would give 200, and an unknown one 400.
  for (const std::string name : {"version_info", "versionInfo"}) {
    HttpResult r = Post("/v2/discovery:clusters", R"({"node":{"id":"n"},")" + name + R"(":"v1"})");
    EXPECT_EQ(r.status, 304) << name;
    EXPECT_EQ(r.body, "") << name;
  }
  // Two fetch requests reached the hook with the current version; no
  // response hook ran for them.
  EXPECT_EQ(hooks_->Events("OnFetchRequest").size(), 3u);
  // The one response belongs to the request with trailing text; with the two 304s that makes the
  // three requests counted above.
  EXPECT_EQ(hooks_->Events("OnFetchResponse").size(), 1u);
}

// A connection's thread keeps the requests it decoded from recent bodies:
// a repeated body must give the same request as decoding it afresh, at the
// type URL of its own path, and a body that failed must fail again.
TEST_F(GatewayTest, RepeatedBodiesGiveTheirOwnRequests) {
  const std::string a = R"({"node":{"id":"n"},"resource_names":["c1"]})";
  const std::string b = R"({"node":{"id":"n","cluster":"b"}})";
  const std::string bad = R"({"node":{"id":"n"},"bogus":1})";
  struct Case {
    std::string path;
    const std::string* body;
    int status;
    std::string type_url;
    std::string cluster;
    std::vector<std::string> names;
  };
  const std::string clusters(cache::ClusterTypeURL), listeners(cache::ListenerTypeURL);
  // The order matters. Body a comes twice in a row, then under another path, then again after b;
  // the failing body comes twice as well. A kept request that leaked its type URL, cluster or
  // names into the next one would show in some row.
  const std::vector<Case> cases = {
      {"/v2/discovery:clusters", &a, 200, clusters, "", {"c1"}},
      {"/v2/discovery:clusters", &a, 200, clusters, "", {"c1"}},
      {"/v2/discovery:listeners", &a, 200, listeners, "", {"c1"}},
      {"/v2/discovery:clusters", &b, 200, clusters, "b", {}},
      {"/v2/discovery:clusters", &a, 200, clusters, "", {"c1"}},
      {"/v2/discovery:clusters", &bad, 400, "", "", {}},
      {"/v2/discovery:clusters", &bad, 400, "", "", {}},
      {"/v2/discovery:listeners", &b, 200, listeners, "b", {}},
  };
  // One connection, so that every request is served by the same thread.
  RawConnection connection(ms_.gateway_port());
  std::vector<Case> served;
  for (const Case& c : cases) {
    const std::string bytes = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(c.body->size()) + "\r\n\r\n" + *c.body;
    ASSERT_TRUE(connection.Send(bytes));
    std::string head;
    // Reads byte by byte, so as to stop right at the blank line; a larger read could take part of
    // the body along.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string more = connection.Read(1);
      ASSERT_FALSE(more.empty()) << c.path;
      head += more;
    }
    const std::size_t at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    // The body has to be read to its last byte, or the next round would take the rest of it for
    // the start of a head.
    const std::string body = connection.Read(std::stoul(head.substr(at + 16)));
    EXPECT_THAT(head, StartsWith("HTTP/1.1 " + std::to_string(c.status))) << *c.body;
    if (c.status == 400) {
      EXPECT_THAT(body, StartsWith("cannot parse JSON body: ")) << *c.body;
    } else {
      // Bodies that fail to decode never reach the fetch hook, so only the other rows are expected
      // there, and their positions line up with the recorded fetches.
      served.push_back(c);
    }
  }
  auto fetches = hooks_->Events("OnFetchRequest");
  ASSERT_EQ(fetches.size(), served.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    const DiscoveryRequest& seen = fetches[i].request;
    EXPECT_EQ(seen.type_url(), served[i].type_url) << i;
    EXPECT_EQ(seen.node().id(), "n") << i;
    EXPECT_EQ(seen.node().cluster(), served[i].cluster) << i;
    EXPECT_THAT(seen.resource_names(), ::testing::ElementsAreArray(served[i].names)) << i;
  }
}

// Without hooks a serving thread gives a repeated request its earlier reply
// while the cache is unchanged. Two gateways over two caches are served on
// this one thread, with the same body (hence the same decoded request), and
// each answer must be its own cache's as it is at that moment.
TEST(GatewayRepeatTest, RepeatedRequestIsAnsweredFromTheCacheAsItIsNow) {
  struct Side {
    std::shared_ptr<cache::SnapshotCache> cache;
    std::unique_ptr<HttpGateway> gateway;
  };
  auto side = [](std::shared_ptr<Callbacks> hooks) {
    Side s;
    s.cache = cache::NewSnapshotCache(/*ads=*/false, nullptr, nullptr);
    s.gateway = std::make_unique<HttpGateway>(NewServer(s.cache, std::move(hooks)), nullptr);
    return s;
  };
  Side a = side(nullptr), b = side(nullptr);
  auto hooks = std::make_shared<RecordingCallbacks>();
  Side h = side(hooks);
  net::HttpRequest request;
  request.method = "POST";
  request.target = "/v2/discovery:clusters";
  request.body = R"({"node":{"id":"n"},"resource_names":["c1"]})";
  auto serve = [&request](const Side& s) {
    net::HttpReply reply;
    s.gateway->ServeHTTP(request, &reply);
    return std::to_string(reply.status) + " " +
           (reply.shared_body ? *reply.shared_body : reply.body);
  };
  auto version = [](const std::string& v) {
    return StartsWith("200 {\"version_info\":\"" + v + "\",");
  };
  ASSERT_TRUE(a.cache->SetSnapshot("n", MakeSnapshot("a1", {"c1"})).ok());
  ASSERT_TRUE(b.cache->SetSnapshot("n", MakeSnapshot("b1", {"c1", "c2"})).ok());
  ASSERT_TRUE(h.cache->SetSnapshot("n", MakeSnapshot("h1", {"c1"})).ok());
  EXPECT_THAT(serve(a), version("a1"));
  EXPECT_THAT(serve(a), version("a1"));
  EXPECT_THAT(serve(b), version("b1"));
  EXPECT_THAT(serve(a), version("a1"));
  ASSERT_TRUE(a.cache->SetSnapshot("n", MakeSnapshot("a2", {"c1"})).ok());
  EXPECT_THAT(serve(a), version("a2"));
  EXPECT_THAT(serve(b), version("b1"));
  a.cache->ClearSnapshot("n");
  EXPECT_EQ(serve(a), "500 fetch error: missing snapshot for \"n\"\n");
  ASSERT_TRUE(a.cache->SetSnapshot("n", MakeSnapshot("a3", {"c2"})).ok());
  EXPECT_EQ(serve(a),
            R"(200 {"version_info":"a3","type_url":"type.googleapis.com/ostrel.api.v2.Cluster"})");
  // With hooks every request is fetched, and both hooks see it.
  EXPECT_THAT(serve(h), version("h1"));
  EXPECT_THAT(serve(h), version("h1"));
  EXPECT_EQ(hooks->Events("OnFetchRequest").size(), 2u);
  EXPECT_EQ(hooks->Events("OnFetchResponse").size(), 2u);
}

TEST_F(GatewayTest, FetchFailuresAre500) {
  HttpResult missing = Post("/v2/discovery:clusters", R"({"node":{"id":"ghost"}})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "fetch error: missing snapshot for \"ghost\"\n");
  EXPECT_EQ(missing.headers["content-type"], kPlain);

  // Stays set to the end of the test; every test gets a new fixture with its own hooks.
  hooks_->fetch_error = absl::UnknownError("refused");
  HttpResult refused = Post("/v2/discovery:clusters", R"({"node":{"id":"n"}})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "fetch error: refused\n");
}

TEST_F(GatewayTest, EmptyKindWritesOnlyPresentFields) {
  // No routes in the snapshot: no "resources" member.
  HttpResult routes = Post("/v2/discovery:routes", R"({"node":{"id":"n"}})");
  EXPECT_EQ(routes.status, 200);
  EXPECT_EQ(
      routes.body,
      R"({"version_info":"v1","type_url":"type.googleapis.com/ostrel.api.v2.RouteConfiguration"})");
  // The secret slot has the empty version: asking with another version
  // gives neither resources nor version.
  HttpResult secrets = Post("/v2/discovery:secrets", R"({"node":{"id":"n"},"versionInfo":"x"})");
  EXPECT_EQ(secrets.status, 200);
  EXPECT_EQ(secrets.body, R"({"type_url":"type.googleapis.com/ostrel.api.v2.auth.Secret"})");
}

// What the HTTP layer promises beyond one request and reply: pipelined
// requests answered in order, HEAD without body, "100 Continue", HTTP/1.0
// closing, and the reply to a body over the limit reaching a client that
// sends the whole body anyway.
TEST_F(GatewayTest, HttpConnectionBehaviour) {
  const std::string good = R"({"node":{"id":"n"}})";
  {
    SCOPED_TRACE("pipelined requests");
    RawConnection c(ms_.gateway_port());
    ASSERT_TRUE(
        c.Send(PostBytes(good) + PostBytes("{") + PostBytes(good, "Connection: close\r\n")));
    std::vector<std::string> replies = SplitReplies(c.ReadToEnd());
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << replies[0];
    EXPECT_EQ(replies[0].find("Connection:"), std::string::npos) << replies[0];
    EXPECT_EQ(replies[1].rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << replies[1];
    EXPECT_THAT(replies[1], HasSubstr("\r\n\r\ncannot parse JSON body: "));
    EXPECT_EQ(replies[2].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << replies[2];
    EXPECT_THAT(replies[2], HasSubstr("Connection: close\r\n"));
  }
  {
    SCOPED_TRACE("HEAD");
    RawConnection c(ms_.gateway_port());
    std::string head = PostBytes(good, "Connection: close\r\n");
    head.replace(0, 4, "HEAD");
    ASSERT_TRUE(c.Send(head));
    std::string reply = c.ReadToEnd();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_THAT(reply, Not(HasSubstr("Content-Length: 0\r\n")));
    EXPECT_THAT(reply, HasSubstr("Content-Length: "));
    EXPECT_EQ(reply.find("\r\n\r\n"), reply.size() - 4) << reply;
  }
  {
    SCOPED_TRACE("100-continue");
    RawConnection c(ms_.gateway_port());
    std::string request = PostBytes(good, "Expect: 100-continue\r\n");
    const std::size_t head_size = request.find("\r\n\r\n") + 4;
    ASSERT_TRUE(c.Send(request.substr(0, head_size)));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(c.Read(interim.size()), interim);
    ASSERT_TRUE(c.Send(request.substr(head_size)));
    EXPECT_EQ(c.Read(17), "HTTP/1.1 200 OK\r\n");
  }
  {
    SCOPED_TRACE("HTTP/1.0");
    RawConnection c(ms_.gateway_port());
    ASSERT_TRUE(c.Send(PostBytes(good, "", "HTTP/1.0")));
    std::string reply = c.ReadToEnd();  // ends: the connection closes
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_THAT(reply, HasSubstr(R"("version_info":"v1")"));
  }
  {
    SCOPED_TRACE("declared length over the limit");
    RawConnection c(ms_.gateway_port());
    EXPECT_TRUE(c.Send(PostBytes(std::string(net::kMaxRequestBody + 1, ' '))));
    std::string reply = c.ReadToEnd();
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 200);
    EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(reply, EndsWith("\r\n\r\ncannot read body\n"));
  }
}

TEST(JsonDepthTest, Table) {
  // nest(2, "[", "]") gives "[[]]". The nested objects have no innermost value and so are not
  // valid JSON, yet those at the limit must pass: the function under test bounds the depth and
  // does not check the syntax.
  auto nest = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string deep_string = "[\"" + std::string(500, '[') + "\"]";
  // The text starts with ["\" and goes on with braces. A scan that took the escaped quote for the
  // end of the string would count those braces as nesting.
  const std::string escaped_quote = "[\"\\\"" + std::string(500, '{') + "\"]";
  struct Case {
    std::string name;
    std::string json;
    bool ok;
  };
  // Arrays and objects share one count: with a limit of 100, say, 51 pairs would make 102 levels
  // and fail. The siblings reach 1 + 60 = 61 levels, where a count that never went down would
  // arrive at 121.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"arrays at the limit", nest(kMaxJsonDepth, "[", "]"), true},
      {"arrays one over", nest(kMaxJsonDepth + 1, "[", "]"), false},
      {"objects at the limit", nest(kMaxJsonDepth, R"({"a":)", "}"), true},
      {"objects one over", nest(kMaxJsonDepth + 1, R"({"a":)", "}"), false},
      {"both, counted together", nest(kMaxJsonDepth / 2 + 1, R"([{"a":)", "}]"), false},
      {"unclosed, over", std::string(kMaxJsonDepth + 1, '['), false},
      {"siblings are not deeper", "[" + nest(60, "[", "]") + "," + nest(60, "[", "]") + "]", true},
      {"brackets inside a string", deep_string, true},
      {"escaped quote inside a string", escaped_quote, true},
      // Only the first value is decoded, so only it is bounded.
      {"deep text after a closed value", "[] " + std::string(kMaxJsonDepth + 1, '['), true},
      {"deep text after a scalar", "1" + std::string(kMaxJsonDepth + 1, '['), true},
  };
  for (const Case& c : cases) {
    absl::Status s = FirstJsonValue(c.json).status();
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s;
    if (!s.ok()) {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << c.name;
    }
  }
}

TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},         {"/", "/"},         {"//", "/"},
      {"/a/b/", "/a/b"}, {"/a//b", "/a/b"},  {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../../a", "/a"}, {"/a/b/..", "/a"},
      {"a/../..", ".."}, {"./a", "a"},       {"/v2/discovery:clusters/.", "/v2/discovery:clusters"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(TargetPathTest, Table) {
  // The query is cut off at the question mark, so a slash inside it does not count as part of the
  // path.
  EXPECT_EQ(TargetPath("/a?b=/c"), "/a");
  EXPECT_EQ(TargetPath("/v2/discovery%3Aclusters"), "/v2/discovery:clusters");
  // A target may also be a whole URL; scheme, host and port are then dropped along with the query.
  EXPECT_EQ(TargetPath("http://host:1/v2/x?q"), "/v2/x");
  // An escape needs two hexadecimal digits. With other characters, or with the text ending too
  // early as in the next line, there is no path at all rather than a half-decoded one.
  EXPECT_EQ(TargetPath("/bad%zz"), std::nullopt);
  EXPECT_EQ(TargetPath("/bad%4"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::server::testing
