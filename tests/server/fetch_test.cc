// Unary fetches over gRPC and through the server object.
#include <grpcpp/generic/generic_stub.h>

#include <optional>

#include "fixture.h"
#include "ostrel/api/v2/srds.grpc.pb.h"
#include "pkg/proto/json.h"
#include "pkg/sync/tsan.h"
#include "tests/support/raw_call.h"

namespace ostrel::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace v2 = ::ostrel::api::v2;

TEST(FetchTest, FetchClustersOverridesTheTypeUrl) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("n", MakeSnapshot("v1", {"c1", "c2"}, {"l1"}));
  auto stub = v2::ClusterDiscoveryService::NewStub(ms.channel);
  grpc::ClientContext ctx;
  DiscoveryResponse out;
  grpc::Status status = stub->FetchClusters(&ctx, Request("n", cache::ListenerTypeURL, "v0"), &out);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(out.type_url(), cache::ClusterTypeURL);
  EXPECT_EQ(out.version_info(), "v1");
  EXPECT_EQ(out.nonce(), "");
  EXPECT_THAT(ResourceNames(out), ElementsAre("c1", "c2"));
  auto requests = hooks->Events("OnFetchRequest");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.type_url(), cache::ClusterTypeURL);
  auto responses = hooks->Events("OnFetchResponse");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].has_response);
  EXPECT_EQ(responses[0].response.SerializeAsString(), out.SerializeAsString());
}

TEST(FetchTest, FailuresKeepTheirTextsAndSkipTheResponseHook) {
  struct Case {
    std::string name;
    std::string node;
    std::string version;
    absl::Status hook_error;
    grpc::StatusCode code;
    std::string message;
  };
  // Each case fails for one reason only. The first asks with the version already stored, the
  // second names a node without a snapshot, and the third would be served if the hook did not
  // refuse. Cache failures arrive as UNKNOWN, while the hook's own status code passes through.
  const std::vector<Case> cases = {
      {"current version", "n", "v1", absl::OkStatus(), grpc::StatusCode::UNKNOWN,
       "skip fetch: version up to date"},
      {"no snapshot", "ghost", "", absl::OkStatus(), grpc::StatusCode::UNKNOWN,
       "missing snapshot for \"ghost\""},
      {"hook refuses", "n", "", absl::ResourceExhaustedError("too many"),
       grpc::StatusCode::RESOURCE_EXHAUSTED, "too many"},
  };
  for (const Case& c : cases) {
    // A new recorder and server for each case keep the event counts below from adding up across
    // cases.
    auto hooks = std::make_shared<RecordingCallbacks>();
    Loopback ms({/*ads=*/false, hooks});
    ms.Store("n", MakeSnapshot("v1", {"c1"}));
    hooks->fetch_error = c.hook_error;
    auto cds = v2::ClusterDiscoveryService::NewStub(ms.channel);
    grpc::ClientContext ctx;
    DiscoveryResponse out;
    grpc::Status status = cds->FetchClusters(&ctx, Request(c.node, "", c.version), &out);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    // The request hook runs once even when it is the one refusing or when the cache lookup then
    // fails.
    EXPECT_EQ(hooks->Events("OnFetchRequest").size(), 1u) << c.name;
    EXPECT_THAT(hooks->Events("OnFetchResponse"), IsEmpty()) << c.name;
  }
}

// The null second cluster passes the cache lookup and fails only when the answer is marshalled.
// That is later than the failures in the test above, so here the response hook does run, but
// without a response.
TEST(FetchTest, AnswerHoldingAnAbsentResourceFails) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("n", cache::NewSnapshot("v1", {}, {MakeCluster("c1"), nullptr}, {}, {}, {}));
  auto cds = v2::ClusterDiscoveryService::NewStub(ms.channel);
  grpc::ClientContext ctx;
  DiscoveryResponse out;
  grpc::Status status = cds->FetchClusters(&ctx, Request("n", "", "v0"), &out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "proto: Marshal called with nil");
  auto responses = hooks->Events("OnFetchResponse");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_FALSE(responses[0].has_response);
}

TEST(FetchTest, UndecodableRequestReachesNoHook) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  // A generic stub sends raw bytes as the message, which a typed stub cannot do with malformed
  // input.
  grpc::GenericStub generic(ms.channel);
  grpc::ClientContext ctx;
  const std::string garbage = "\x0a\xff\xff\xff";  // length runs past the end
  grpc::Slice slice(garbage);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
  } outcome;
  // gRPC copies the callback and runs it on one of its threads. The callback
  // captures nothing and finds the outcome through a static, so that the
  // hand-over annotation comes before anything it reads.
  static Outcome* current;
  current = &outcome;
  // Must follow the write to current and precede the call, since the callback may run on another
  // thread as soon as the call starts.
  OSTREL_TSAN_RELEASE(&current);
  generic.UnaryCall(&ctx, "/ostrel.api.v2.ClusterDiscoveryService/FetchClusters",
                    grpc::StubOptions(), &request, &response, [](grpc::Status s) {
                      OSTREL_TSAN_ACQUIRE(&current);
                      Outcome* o = current;
                      // Held through notify_all, so the waiting test cannot see done and leave,
                      // destroying outcome, while the callback is still notifying.
                      std::lock_guard<std::mutex> lock(o->mu);
                      o->status = s;
                      o->done = true;
                      o->cv.notify_all();
                    });
  std::unique_lock<std::mutex> lock(outcome.mu);
  // The predicate covers a callback that finished before the wait began as well as spurious
  // wake-ups.
  ASSERT_TRUE(outcome.cv.wait_for(lock, kPatience, [&] { return outcome.done; }));
  EXPECT_FALSE(outcome.status.ok());
  EXPECT_THAT(hooks->Events("OnFetchRequest"), IsEmpty());
}

// The server does not offer the scoped routes service, so the call ends with gRPC's own status for
// unknown methods.
TEST(FetchTest, UnservedServiceIsUnimplemented) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  auto stub = v2::ScopedRoutesDiscoveryService::NewStub(ms.channel);
  grpc::ClientContext ctx;
  DiscoveryResponse out;
  grpc::Status status = stub->FetchScopedRoutes(&ctx, DiscoveryRequest(), &out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Calls the server object directly, since a null request pointer cannot be sent through a stub.
// The per-kind method writes its type URL into the request, so it has to reject null before that
// write.
TEST(FetchTest, AbsentRequestIsUnavailable) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  auto generic = ms.server->Fetch(CallContext{}, nullptr);
  EXPECT_EQ(generic.status(), absl::UnavailableError("empty request"));
  auto clusters = ms.server->FetchClusters(CallContext{}, nullptr);
  EXPECT_EQ(clusters.status(), absl::UnavailableError("empty request"));
  EXPECT_THAT(hooks->Events("OnFetchRequest"), IsEmpty());
}

// A unary fetch whose request message is missing or cut short is an absent
// request: it never reaches a hook or the cache. A zero-length message is a
// present, empty request and is served.
TEST(FetchTest, MissingOrTruncatedRequestMessageIsAnAbsentRequest) {
  struct Case {
    std::string name;
    std::optional<std::string> data;  // absent: the HEADERS frame ends the request
    std::string message;              // the status message the trailers carry
    std::size_t fetch_hooks;
  };
  using namespace std::string_literals;
  // A gRPC message starts with a flag byte and a four-byte big-endian length. The fourth case
  // announces 10 bytes (0x0a) but carries 2, so it is cut short; the last announces 0 and is
  // complete, so it reaches the hook and then fails in the cache for the empty node name. The s
  // suffix is required because a plain literal would end at its first zero byte.
  const std::vector<Case> cases = {
      {"no message", std::nullopt, "empty request", 0},
      {"empty DATA frame", ""s, "empty request", 0},
      {"cut in the message prefix", "\x00\x00\x00"s, "empty request", 0},
      {"cut in the message", "\x00\x00\x00\x00\x0a\x0a\x01"s, "empty request", 0},
      {"zero-length message", "\x00\x00\x00\x00\x00"s, "missing snapshot for \"\"", 1},
  };
  for (const Case& c : cases) {
    auto hooks = std::make_shared<RecordingCallbacks>();
    Loopback ms({/*ads=*/false, hooks});
    RawH2Result r = RawH2Call(static_cast<uint16_t>(ms.grpc_port),
                              "/ostrel.api.v2.ClusterDiscoveryService/FetchClusters",
                              c.data ? &*c.data : nullptr);
    EXPECT_TRUE(r.ended) << c.name;
    // Looks for the text anywhere in the received headers; the status code itself is checked only
    // in the client call below.
    EXPECT_NE(r.headers.find(c.message), std::string::npos) << c.name;
    EXPECT_EQ(hooks->Events("OnFetchRequest").size(), c.fetch_hooks) << c.name;
  }

  // The same through a gRPC client: a call that ends its side without a message.
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ostrel::test_support::RawCallResult r = ostrel::test_support::RawCall(
      ms.channel, "/ostrel.api.v2.ClusterDiscoveryService/FetchClusters", {}, false, kPatience);
  // Same code and text as the direct call with a null request in AbsentRequestIsUnavailable.
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(r.status.error_message(), "empty request");
  EXPECT_EQ(r.responses, 0);
  EXPECT_THAT(hooks->Events("OnFetchRequest"), IsEmpty());
}

// A per-kind fetch changes the caller's own object instead of a copy. Code that reuses a request
// after such a call finds the type URL of the last method used, here listeners instead of
// clusters.
TEST(FetchTest, PerKindFetchRewritesTheCallersRequest) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("n", MakeSnapshot("v1", {"c1"}, {"l1"}));
  DiscoveryRequest request = Request("n", cache::ClusterTypeURL);
  auto out = ms.server->FetchListeners(CallContext{}, &request);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(request.type_url(), cache::ListenerTypeURL);
  EXPECT_THAT(ResourceNames(*out), ElementsAre("l1"));
}

}  // namespace
}  // namespace ostrel::server::testing

namespace ostrel::server::testing {
namespace {

// A table copied from a stored one and edited entry by entry serves, on
// every path, the resources it now holds: an entry can only be built from
// its resource, so it always carries that resource's encoding.
TEST(FetchTest, EditedCopyOfATableServesTheResourcesItHolds) {
  auto cluster = [](const std::string& name, const std::string& stat) {
    auto c = std::make_shared<v2::Cluster>();
    c->set_name(name);
    c->set_alt_stat_name(stat);
    return cache::ResourcePtr(c);
  };
  const cache::Resources original = cache::NewResources("hb1", {cluster("A", "hand-old")});
  const cache::Resources other = cache::NewResources("x", {cluster("A", "from-other")});
  struct Case {
    std::string what;
    std::function<void(cache::ResourceTable&)> edit;
    std::map<std::string, std::string> want;  // name -> alt_stat_name
  };
  const std::vector<Case> cases = {
      {"replaced",
       [&](cache::ResourceTable& t) { t["A"] = cache::ResourceEntry(cluster("A", "hand-new")); },
       {{"A", "hand-new"}}},
      {"added",
       [&](cache::ResourceTable& t) { t["B"] = cache::ResourceEntry(cluster("B", "b")); },
       {{"A", "hand-old"}, {"B", "b"}}},
      {"taken from another table",
       [&](cache::ResourceTable& t) { t["A"] = other.Items->at("A"); },
       {{"A", "from-other"}}},
  };
  auto stats = [](const DiscoveryResponse& r) {
    std::map<std::string, std::string> out;
    for (const auto& any : r.resources()) {
      v2::Cluster c;
      EXPECT_TRUE(any.UnpackTo(&c));
      out[c.name()] = c.alt_stat_name();
    }
    return out;
  };
  for (const Case& c : cases) {
    Loopback ms({/*ads=*/false, nullptr, /*access_log=*/false, /*gateway=*/true});
    cache::ResourceTable edited = *original.Items;
    c.edit(edited);
    cache::Snapshot snapshot;
    snapshot.Slot(cache::ResponseType::Cluster) =
        cache::Resources{"hb2", std::make_shared<const cache::ResourceTable>(std::move(edited))};
    ASSERT_TRUE(ms.Store("n", snapshot));
    // The stored table itself.
    std::map<std::string, std::string> stored;
    for (const auto& [name, entry] : *snapshot.GetResources(cache::ClusterTypeURL)) {
      stored[name] = dynamic_cast<const v2::Cluster&>(*entry.resource()).alt_stat_name();
    }
    EXPECT_EQ(stored, c.want) << c.what;

    // Server::Fetch.
    const DiscoveryRequest request = Request("n", cache::ClusterTypeURL, "");
    auto fetched = ms.server->Fetch(CallContext{}, &request);
    ASSERT_TRUE(fetched.ok()) << c.what;
    EXPECT_EQ(stats(*fetched), c.want) << c.what << ": Server::Fetch";

    // The unary gRPC fetch.
    auto cds = v2::ClusterDiscoveryService::NewStub(ms.channel);
    grpc::ClientContext ctx;
    DiscoveryResponse unary;
    ASSERT_TRUE(cds->FetchClusters(&ctx, Request("n", "", ""), &unary).ok()) << c.what;
    EXPECT_EQ(stats(unary), c.want) << c.what << ": gRPC fetch";

    // A stream.
    grpc::ClientContext stream_ctx;
    auto stream = cds->StreamClusters(&stream_ctx);
    ASSERT_TRUE(stream->Write(Request("n", cache::ClusterTypeURL, ""))) << c.what;
    DiscoveryResponse streamed;
    ASSERT_TRUE(stream->Read(&streamed)) << c.what;
    EXPECT_EQ(stats(streamed), c.want) << c.what << ": stream";
    stream_ctx.TryCancel();

    // The gateway.
    const std::string body = R"({"node":{"id":"n"}})";
    HttpResult http = HttpCall(ms.gateway_port(), "POST", "/v2/discovery:clusters", &body);
    ASSERT_EQ(http.status, 200) << c.what;
    DiscoveryResponse json;
    ASSERT_TRUE(proto::FromJson(http.body, &json).ok()) << c.what;
    EXPECT_EQ(stats(json), c.want) << c.what << ": gateway";
  }
}

}  // namespace
}  // namespace ostrel::server::testing
