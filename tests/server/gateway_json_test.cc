// The gateway's kept JSON replies: every reply equals a fresh printing of the
// fetched response, whatever the gateway kept before, and the fetch hooks see
// every fetch.
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fixture.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "pkg/proto/json.h"
#include "pkg/server/gateway.h"
#include "pkg/server/internal/gateway_json.h"

namespace ostrel::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The discovery type is a parameter so that two clusters can share a name and still differ in
// content.
cache::ResourcePtr TypedCluster(const std::string& name,
                                ostrel::api::v2::Cluster::DiscoveryType type) {
  auto c = std::make_shared<ostrel::api::v2::Cluster>();
  c->set_name(name);
  c->set_type(type);
  return c;
}

// Asks as node "n", under which the tests store their snapshots. The type URL stays unset: the
// gateway takes it from the path, and Fresh sets it itself.
std::string Body(const std::string& version, const std::vector<std::string>& names) {
  DiscoveryRequest request;
  request.mutable_node()->set_id("n");
  request.set_version_info(version);
  for (const auto& n : names) request.add_resource_names(n);
  std::string json;
  EXPECT_TRUE(proto::ToJson(request, &json).ok());
  return json;
}

// A gateway called directly, over a real cache and server with recording hooks.
class GatewayJsonTest : public ::testing::Test {
 protected:
  GatewayJsonTest()
      : cache_(cache::NewSnapshotCache(false, std::make_shared<cache::IDHash>(), nullptr)),
        callbacks_(std::make_shared<RecordingCallbacks>()),
        server_(NewServer(cache_, callbacks_, 1)),
        gateway_(server_, nullptr) {}

  struct Served {
    int status = 0;
    std::string body;
  };
  // Calls the handler directly, with no socket in between, so the threads of a test are the ones
  // that run the gateway.
  Served Serve(const std::string& path, const std::string& body) {
    net::HttpRequest request;
    request.method = "POST";
    request.target = path;
    request.body = body;
    net::HttpReply reply;
    gateway_.ServeHTTP(request, &reply);
    // The text may come in either field; when shared_body is set, it is the one that counts.
    return {reply.status, reply.shared_body ? *reply.shared_body : reply.body};
  }

  // The reply as printed afresh from the server's own fetch, which runs the
  // hooks once more.
  Served Fresh(std::string_view type_url, const std::string& body) {
    DiscoveryRequest request;
    EXPECT_TRUE(proto::FromJson(body, &request).ok());
    // Done after decoding, so that it replaces a type URL given in the body, just as the path
    // decides for the gateway.
    request.set_type_url(std::string(type_url));
    absl::StatusOr<DiscoveryResponse> response = server_->Fetch(CallContext{}, &request);
    // The status -1 is no HTTP status, so a failed fetch cannot pass for a printed reply.
    if (!response.ok()) return {-1, std::string(response.status().message())};
    std::string json;
    EXPECT_TRUE(proto::ToJson(*response, &json).ok());
    return {200, json};
  }

  // The order of declaration is the order of construction: the server is built from the cache and
  // the callbacks, and the gateway from the server. The fixture keeps its own pointers to the
  // first two so that tests can change snapshots and read events while the server runs.
  std::shared_ptr<cache::SnapshotCache> cache_;
  std::shared_ptr<RecordingCallbacks> callbacks_;
  std::shared_ptr<Server> server_;
  HttpGateway gateway_;
};

TEST_F(GatewayJsonTest, KeptRepliesEqualFreshPrinting) {
  using V2 = ostrel::api::v2::Cluster;
  const std::string clusters = "/v2/discovery:clusters";
  const std::string endpoints = "/v2/discovery:endpoints";
  struct Step {
    std::string what;
    // Stored before the request when set.
    std::optional<cache::Snapshot> snapshot;
    std::string path;
    std::string body;
  };
  auto snapshot = [](const std::string& version, std::vector<cache::ResourcePtr> cs) {
    std::vector<cache::ResourcePtr> es;
    for (const auto& c : cs) es.push_back(MakeEndpoint(cache::GetResourceName(c.get())));
    return cache::NewSnapshot(version, es, cs, {}, {}, {});
  };
  const std::vector<Step> steps = {
      {"all clusters",
       snapshot("v1", {TypedCluster("a", V2::EDS), TypedCluster("b", V2::EDS),
                       TypedCluster("c", V2::STATIC)}),
       clusters, Body("", {})},
      {"all clusters again", std::nullopt, clusters, Body("", {})},
      {"another stale version", std::nullopt, clusters, Body("v0", {})},
      {"names a c", std::nullopt, clusters, Body("", {"a", "c"})},
      {"names c a", std::nullopt, clusters, Body("", {"c", "a"})},
      {"names with a repeat", std::nullopt, clusters, Body("", {"b", "b", "c"})},
      {"names none of which exist", std::nullopt, clusters, Body("", {"x"})},
      {"all endpoints", std::nullopt, endpoints, Body("", {})},
      {"same version, other resources",
       snapshot("v1", {TypedCluster("a", V2::EDS), TypedCluster("d", V2::EDS)}), clusters,
       Body("", {})},
      {"same version and names, other content",
       snapshot("v1", {TypedCluster("a", V2::STATIC), TypedCluster("d", V2::EDS)}), clusters,
       Body("", {})},
      {"same content under a new version",
       snapshot("v2", {TypedCluster("a", V2::STATIC), TypedCluster("d", V2::EDS)}), clusters,
       Body("", {})},
      {"same content under a new version, names", std::nullopt, clusters, Body("", {"d"})},
      {"no clusters at all", snapshot("v3", {}), clusters, Body("", {})},
      {"back to an earlier version string",
       snapshot("v1", {TypedCluster("a", V2::EDS), TypedCluster("b", V2::EDS),
                       TypedCluster("c", V2::STATIC)}),
       clusters, Body("", {})},
  };
  std::string previous;
  for (const Step& step : steps) {
    if (step.snapshot) {
      ASSERT_TRUE(cache_->SetSnapshot("n", *step.snapshot).ok()) << step.what;
    }
    const std::string_view type_url = HttpGateway::PathTypeURL(step.path);
    const std::size_t before = callbacks_->Events("OnFetchResponse").size();
    // Twice: the second is served from what the first kept.
    for (int i = 0; i < 2; ++i) {
      Served served = Serve(step.path, step.body);
      Served fresh = Fresh(type_url, step.body);
      EXPECT_EQ(served.status, 200) << step.what;
      EXPECT_EQ(served.body, fresh.body) << step.what << " #" << i;
    }
    // Every fetch reached both hooks, and the response hook saw the
    // response that was printed.
    std::vector<RecordingCallbacks::Event> responses = callbacks_->Events("OnFetchResponse");
    ASSERT_EQ(responses.size(), before + 4) << step.what;
    for (std::size_t i = before; i < responses.size(); ++i) {
      ASSERT_TRUE(responses[i].has_response) << step.what;
      std::string json;
      ASSERT_TRUE(proto::ToJson(responses[i].response, &json).ok());
      EXPECT_EQ(json, Serve(step.path, step.body).body) << step.what;
    }
    if (step.snapshot) {
      EXPECT_NE(Serve(step.path, step.body).body, previous) << step.what;
    }
    previous = Serve(step.path, step.body).body;
  }
  EXPECT_EQ(callbacks_->Events("OnFetchRequest").size(),
            callbacks_->Events("OnFetchResponse").size());
}

// Fetches on several threads while the snapshot flips between two contents
// under one version string: every reply is the printing of one of them.
TEST_F(GatewayJsonTest, ConcurrentFetchesWhileTheSnapshotChanges) {
  // Both snapshots carry the version "v1", so only their resources can tell the replies apart.
  const cache::Snapshot a = MakeSnapshot("v1", {"a", "b"});
  const cache::Snapshot b = MakeSnapshot("v1", {"c"});
  ASSERT_TRUE(cache_->SetSnapshot("n", a).ok());
  const std::string a_json = Fresh(cache::ClusterTypeURL, Body("", {})).body;
  ASSERT_TRUE(cache_->SetSnapshot("n", b).ok());
  const std::string b_json = Fresh(cache::ClusterTypeURL, Body("", {})).body;
  ASSERT_NE(a_json, b_json);

  constexpr int kThreads = 4, kFetches = 50;
  // Sized before the threads start, and each thread appends only to its own element, so the
  // recording needs no lock and the outer vector never moves.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFetches; ++i) {
        seen[t].push_back(Serve("/v2/discovery:clusters", Body("", {})).body);
      }
    });
  }
  // Even rounds store b and odd ones store a, while the threads are fetching. Which of the two a
  // given fetch sees is left open, so the check below accepts either text, but no mixture.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cache_->SetSnapshot("n", i % 2 ? a : b).ok());
  for (auto& t : threads) t.join();
  for (const auto& replies : seen) {
    for (const auto& r : replies) EXPECT_TRUE(r == a_json || r == b_json) << r;
  }
  // The two Fresh calls above and 4 * 50 served fetches make 202 responses; fetches answered from
  // kept text count as well.
  EXPECT_EQ(callbacks_->Events("OnFetchResponse").size(), 2u + kThreads * kFetches);
}

TEST_F(GatewayJsonTest, FailuresStayFailuresAfterAKeptReply) {
  ASSERT_TRUE(cache_->SetSnapshot("n", MakeSnapshot("v1", {"a"})).ok());
  // Leaves a kept reply for the clusters path, which must not be used to answer the failing
  // requests below.
  ASSERT_EQ(Serve("/v2/discovery:clusters", Body("", {})).status, 200);

  // The client already has "v1", so the answer is 304 with an empty body, although a full reply
  // for the same resources is at hand.
  Served current = Serve("/v2/discovery:clusters", Body("v1", {}));
  EXPECT_EQ(current.status, 304);
  EXPECT_EQ(current.body, "");

  Served missing = Serve("/v2/discovery:clusters", R"({"node":{"id":"ghost"}})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "fetch error: missing snapshot for \"ghost\"\n");

  // The snapshot is unchanged and its reply has been served before, so a 500 shows that the
  // request hook is still asked, and obeyed, first.
  callbacks_->fetch_error = absl::UnknownError("refused");
  Served refused = Serve("/v2/discovery:clusters", Body("", {}));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "fetch error: refused\n");
  // Cleared again, because the last request of the test expects a success.
  callbacks_->fetch_error = absl::OkStatus();

  EXPECT_EQ(Serve("/v2/discovery:nothing", Body("", {})).status, 404);
  EXPECT_EQ(Serve("/v2/discovery:clusters", "{").status, 400);
  // The same request as at the start: none of the failures in between may have spoiled it.
  EXPECT_EQ(Serve("/v2/discovery:clusters", Body("", {})).status, 200);
}

// A cache whose answers carry bytes of their own.
class MarshaledCache : public cache::Cache {
 public:
  // The test only fetches and opens no stream, so the watch and the status calls are mere stubs.
  cache::Watch CreateWatch(const DiscoveryRequest&) override { return {}; }
  absl::StatusOr<cache::Response> Fetch(const void*, const DiscoveryRequest& request) override {
    cache::Response response;
    response.Request = request;
    // The count goes up with each fetch, so the version in a reply tells which fetch it came from:
    // "v1" for the first, "v2" for the second.
    response.Version = "v" + std::to_string(++count);
    // The answer holds ready bytes and sets no Resources. It thus lacks the shared encodings by
    // whose identity GatewayJsonCache recognises an answer.
    response.ResourceMarshaled = true;
    response.MarshaledResources.push_back(bytes);
    return response;
  }
  std::shared_ptr<const cache::StatusInfo> GetStatusInfo(const std::string&) override {
    return nullptr;
  }
  std::vector<std::string> GetStatusKeys() override { return {}; }

  int count = 0;
  std::string bytes;
};

// Changes the cache's bytes between two equal requests and expects the second reply to show the
// new name and version. A reply kept from the first would still say "a" and "v1". The third
// request takes the path where the fetch succeeds and only the printing fails.
TEST(GatewayJsonMarshaledTest, AnswersWithOwnBytesArePrintedEveryTime) {
  auto cache = std::make_shared<MarshaledCache>();
  // Without callbacks, so this also covers a server that has no hooks.
  HttpGateway gateway(NewServer(cache, nullptr, 1), nullptr);
  auto serve = [&] {
    net::HttpRequest request;
    request.target = "/v2/discovery:clusters";
    request.body = "{}";
    net::HttpReply reply;
    gateway.ServeHTTP(request, &reply);
    return std::make_pair(reply.status, reply.shared_body ? *reply.shared_body : reply.body);
  };
  ostrel::api::v2::Cluster c;
  c.set_name("a");
  cache->bytes = c.SerializeAsString();
  auto first = serve();
  c.set_name("b");
  cache->bytes = c.SerializeAsString();
  auto second = serve();
  EXPECT_EQ(first.first, 200);
  EXPECT_THAT(first.second, HasSubstr(R"("version_info":"v1")"));
  EXPECT_THAT(first.second, HasSubstr(R"("name":"a")"));
  EXPECT_THAT(second.second, HasSubstr(R"("version_info":"v2")"));
  EXPECT_THAT(second.second, HasSubstr(R"("name":"b")"));

  // A resource holding an Any of a type nobody knows cannot be printed.
  google::protobuf::Any unknown;
  // The JSON form of an Any spells out the message inside, which needs a descriptor for its type.
  // None is found for this name, so the printer reports an error, which must come out as a 500.
  unknown.set_type_url("type.googleapis.com/no.such.Type");
  unknown.set_value("\x08\x01");
  (*c.mutable_typed_extension_protocol_options())["x"] = unknown;
  cache->bytes = c.SerializeAsString();
  auto broken = serve();
  EXPECT_EQ(broken.first, 500);
  EXPECT_THAT(broken.second, StartsWith("marshal error: "));
}

cache::Response Answer(const std::string& version, std::vector<cache::ResourceEntry> entries) {
  cache::Response answer;
  answer.Version = version;
  answer.Resources =
      cache::NewResourceList(std::move(entries), false, version, cache::ClusterTypeURL);
  return answer;
}

TEST(GatewayJsonCacheTest, KeysOnTheIdentityOfEveryEncoding) {
  GatewayJsonCache kept;
  const cache::ResourceEntry a(MakeCluster("a"));
  const cache::ResourceEntry b(MakeCluster("b"));
  const std::string_view url = cache::ClusterTypeURL;
  kept.Insert(Answer("v1", {a, b}), url, nullptr, std::make_shared<const std::string>("ab"));
  ASSERT_NE(kept.Find(Answer("v1", {a, b}), url, false), nullptr);
  EXPECT_EQ(*kept.Find(Answer("v1", {a, b}), url, false)->json, "ab");

  struct Case {
    std::string what;
    cache::Response answer;
    std::string_view type_url;
  };
  const std::vector<Case> misses = {
      {"other order", Answer("v1", {b, a}), url},
      {"fewer", Answer("v1", {a}), url},
      {"more", Answer("v1", {a, b, b}), url},
      {"other version", Answer("v2", {a, b}), url},
      {"other kind", Answer("v1", {a, b}), cache::EndpointTypeURL},
      {"equal bytes, other object", Answer("v1", {cache::ResourceEntry(MakeCluster("a")), b}), url},
  };
  for (const Case& c : misses) EXPECT_EQ(kept.Find(c.answer, c.type_url, false), nullptr) << c.what;
  // Kept without a response: no answer for a server with hooks.
  EXPECT_EQ(kept.Find(Answer("v1", {a, b}), url, true), nullptr);
}

// An answer that carries the very list an entry was printed from is known
// by the list, but only at the entry's version and kind; a list of the same
// encodings that is another object is known by its encodings.
TEST(GatewayJsonCacheTest, KnowsItsOwnListOnlyAtItsVersionAndKind) {
  GatewayJsonCache kept;
  const cache::ResourceEntry a(MakeCluster("a"));
  const cache::ResourceEntry b(MakeCluster("b"));
  const std::string_view url = cache::ClusterTypeURL;
  const cache::Response printed = Answer("v1", {a, b});
  kept.Insert(printed, url, nullptr, std::make_shared<const std::string>("ab"));

  auto with = [&](std::string version, bool marshaled) {
    cache::Response r = printed;  // shares the list
    r.Version = std::move(version);
    r.ResourceMarshaled = marshaled;
    return r;
  };
  struct Case {
    std::string what;
    cache::Response answer;
    std::string_view type_url;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"same list", with("v1", false), url, true},
      {"same list, other version", with("v2", false), url, false},
      {"same list, other kind", with("v1", false), cache::EndpointTypeURL, false},
      {"same list, own bytes", with("v1", true), url, false},
      {"other list, same encodings", Answer("v1", {a, b}), url, true},
      {"other list, other encodings", Answer("v1", {b, a}), url, false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<const JsonReply> found = kept.Find(c.answer, c.type_url, false);
    EXPECT_EQ(found != nullptr, c.hit) << c.what;
    if (found) {
      EXPECT_EQ(*found->json, "ab") << c.what;
    }
  }
}

TEST(GatewayJsonCacheTest, BoundedInEntriesAndBytes) {
  GatewayJsonCache kept(2, 1000);
  const std::string_view url = cache::ClusterTypeURL;
  const cache::ResourceEntry a(MakeCluster("a"));
  for (const std::string v : {"v1", "v2", "v3"}) {
    kept.Insert(Answer(v, {a}), url, nullptr, std::make_shared<const std::string>(v));
  }
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.Find(Answer("v1", {a}), url, false), nullptr);  // the oldest went
  EXPECT_NE(kept.Find(Answer("v3", {a}), url, false), nullptr);

  // Too large for the budget: not kept, and nothing else is pushed out.
  kept.Insert(Answer("big", {a}), url, nullptr, std::make_shared<const std::string>(2000, 'x'));
  EXPECT_EQ(kept.Find(Answer("big", {a}), url, false), nullptr);
  EXPECT_EQ(kept.size(), 2u);

  // An entry whose encodings are gone can never match again and is dropped
  // with the next insert.
  {
    const cache::ResourceEntry gone(MakeCluster("g"));
    kept.Insert(Answer("g", {gone}), url, nullptr, std::make_shared<const std::string>("g"));
  }
  kept.Insert(Answer("v4", {a}), url, nullptr, std::make_shared<const std::string>("v4"));
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_NE(kept.Find(Answer("v4", {a}), url, false), nullptr);
  EXPECT_NE(kept.Find(Answer("v3", {a}), url, false), nullptr);
}

// HEAD gets the head of the shared reply and no body: the next reply on the
// same connection is read intact.
TEST(GatewayJsonHttpTest, HeadOfASharedReplyHasItsLengthAndNoBody) {
  Loopback ms({/*ads=*/false, std::make_shared<RecordingCallbacks>(), /*access_log=*/false,
               /*gateway=*/true});
  ASSERT_TRUE(ms.Store("n", MakeSnapshot("v1", {"a", "b"})));
  ASSERT_NE(ms.gateway, nullptr);
  const std::string kBody = R"({"node":{"id":"n"}})";
  const std::string post =
      HttpCall(ms.gateway_port(), "POST", "/v2/discovery:clusters", &kBody).body;
  ASSERT_THAT(post, StartsWith(R"({"version_info":"v1")"));

  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ms.gateway_port()));
  const std::string body = R"({"node":{"id":"n"}})";
  for (const char* method : {"HEAD", "POST"}) {
    http::request<http::string_body> req(http::string_to_verb(method), "/v2/discovery:clusters",
                                         11);
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> head;
  head.skip(true);
  http::read(socket, buffer, head);
  EXPECT_EQ(head.get().result_int(), 200u);
  EXPECT_EQ(head.get()[http::field::content_length], std::to_string(post.size()));
  http::response_parser<http::string_body> next;
  http::read(socket, buffer, next);
  EXPECT_EQ(next.get().result_int(), 200u);
  EXPECT_EQ(next.get().body(), post);
}

}  // namespace
}  // namespace ostrel::server::testing
