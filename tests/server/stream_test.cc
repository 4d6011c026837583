// State-of-the-world streams through a real gRPC client.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "fixture.h"
#include "ostrel/api/v2/eds.grpc.pb.h"
#include "ostrel/api/v2/lds.grpc.pb.h"
#include "ostrel/api/v2/rds.grpc.pb.h"
#include "ostrel/service/discovery/v2/rtds.grpc.pb.h"
#include "ostrel/service/discovery/v2/sds.grpc.pb.h"
#include "pkg/net/executor.h"
#include "pkg/proto/binding.h"
#include "pkg/server/internal/server_impl.h"
#include "tests/support/capture.h"
#include "tests/support/in_order.h"

namespace ostrel::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace v2 = ::ostrel::api::v2;
namespace dv2 = ::ostrel::service::discovery::v2;

// Held as std::string so that expected values can be joined with +, as in kCluster + "#v1".
const std::string kCluster(cache::ClusterTypeURL);
const std::string kEndpoint(cache::EndpointTypeURL);
const std::string kListener(cache::ListenerTypeURL);

using Stream = grpc::ClientReaderWriter<DiscoveryRequest, DiscoveryResponse>;

// One client stream; reads fail after the deadline instead of hanging.
struct Client {
  // The function pointer chooses the service, so one client type works with both OpenAds and
  // OpenClusters. The deadline has to be on the context before open starts the call, because gRPC
  // takes it from there at that moment.
  explicit Client(std::unique_ptr<Stream> (*open)(grpc::Channel*, grpc::ClientContext*),
                  grpc::Channel* channel) {
    // This is one deadline for the whole call, not one per read: every read and the final Finish
    // share the same kPatience.
    ctx.set_deadline(std::chrono::system_clock::now() + kPatience);
    stream = open(channel, &ctx);
  }
  // A failed ASSERT here returns from Send only, and the test body carries on. Use it where the
  // stream must still be open; a write that may legitimately fail goes to the stream directly.
  void Send(const DiscoveryRequest& r) { ASSERT_TRUE(stream->Write(r)); }
  // On failure the test goes on with whatever is in r, so one missing response usually shows up as
  // several failed expectations after this one.
  DiscoveryResponse Read() {
    DiscoveryResponse r;
    EXPECT_TRUE(stream->Read(&r)) << "no response";
    return r;
  }
  // The order matters: WritesDone tells the server that no more requests will come, the loop
  // drains responses until the server ends the stream, and only then can Finish return the final
  // status. Responses read here are dropped, so read those of interest first.
  grpc::Status Finish() {
    stream->WritesDone();
    DiscoveryResponse ignored;
    while (stream->Read(&ignored)) {
    }
    return stream->Finish();
  }
  // Declared before stream so that it is destroyed after it: the running call uses this context.
  grpc::ClientContext ctx;
  std::unique_ptr<Stream> stream;
};

// The channel is only borrowed. The shared_ptr with an empty deleter satisfies NewStub without
// taking ownership, and the stub itself goes away on return, leaving just the stream.
std::unique_ptr<Stream> OpenAds(grpc::Channel* ch, grpc::ClientContext* ctx) {
  auto stub = dv2::AggregatedDiscoveryService::NewStub(
      std::shared_ptr<grpc::Channel>(ch, [](grpc::Channel*) {}));
  return stub->StreamAggregatedResources(ctx);
}
std::unique_ptr<Stream> OpenClusters(grpc::Channel* ch, grpc::ClientContext* ctx) {
  auto stub = v2::ClusterDiscoveryService::NewStub(
      std::shared_ptr<grpc::Channel>(ch, [](grpc::Channel*) {}));
  return stub->StreamClusters(ctx);
}

// Returns -1 for a node the cache has no status for, which keeps it apart from a known node with
// no open watches. A check for 0 therefore also proves that the cache has seen the node.
int64_t NumWatches(cache::SnapshotCache& c, const std::string& node) {
  auto info = c.GetStatusInfo(node);
  return info ? info->GetNumWatches() : -1;
}

// One counter numbers the responses of all kinds on a stream, while staleness is judged per kind.
// Here clusters get "1", listeners "2" and the next cluster answer "3", yet the cluster request
// that is accepted in between still quotes "1", the last nonce sent for its own kind.
TEST(StreamTest, NoncesCountAllKindsAndStaleRequestsAreIgnored) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("n", MakeSnapshot("v1", {"c1"}, {"l1"}));
  Client client(OpenAds, ms.channel.get());

  client.Send(Request("n", kCluster));
  DiscoveryResponse first = client.Read();
  EXPECT_EQ(first.nonce(), "1");
  EXPECT_EQ(first.version_info(), "v1");
  EXPECT_EQ(first.type_url(), kCluster);
  EXPECT_THAT(ResourceNames(first), ElementsAre("c1"));

  // A cluster request with a nonce other than "1" is ignored: had it been
  // taken, its current version would have left an open watch.
  client.Send(Request("n", kCluster, "v1", ""));
  client.Send(Request("n", kCluster, "v1", "7"));
  // No listener response was sent yet, so any nonce is taken.
  client.Send(Request("n", kListener, "", "whatever"));
  DiscoveryResponse second = client.Read();
  EXPECT_EQ(second.nonce(), "2");
  EXPECT_EQ(second.type_url(), kListener);
  // Both stale cluster requests went out before the listener request that has just been answered,
  // so with requests handled in order they are already dealt with, and zero means they opened
  // nothing.
  EXPECT_EQ(NumWatches(*ms.cache, "n"), 0);

  // The request acknowledging nonce "1" is taken and waits for a new version.
  client.Send(Request("n", kCluster, "v1", "1"));
  // Five requests are one initial, two stale, one for listeners and this acknowledgement. The
  // hook's event does not prove that the watch is open yet, so the count is then polled, up to
  // 1000 times 10 ms, or about ten seconds.
  ASSERT_TRUE(hooks->WaitFor("OnStreamRequest", 5));
  for (int i = 0; i < 1000 && NumWatches(*ms.cache, "n") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(NumWatches(*ms.cache, "n"), 1);
  ms.Store("n", MakeSnapshot("v2", {"c1", "c2"}, {"l1"}));
  DiscoveryResponse third = client.Read();
  EXPECT_EQ(third.nonce(), "3");
  EXPECT_EQ(third.version_info(), "v2");
  EXPECT_THAT(ResourceNames(third), ElementsAre("c1", "c2"));

  // Every stream request reaches the hook, ignored ones included.
  EXPECT_EQ(hooks->Events("OnStreamRequest").size(), 5u);
  auto responses = hooks->Events("OnStreamResponse");
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[2].response.nonce(), "3");
  // The hook is handed the request that opened the watch, here the acknowledgement of "1",
  // together with the response that answers it.
  EXPECT_EQ(responses[2].request.response_nonce(), "1");
  EXPECT_TRUE(client.Finish().ok());
}

// The client stays on "v1" while the snapshot is "v2". As the versions differ, the rejection is
// answered immediately with the same resources under nonce "2", and no watch is left waiting for a
// newer snapshot.
TEST(StreamTest, RejectionIsAnsweredAtOnceWithNextNonce) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("n", MakeSnapshot("v2", {"c1"}));
  Client client(OpenAds, ms.channel.get());
  client.Send(Request("n", kCluster, "v1"));
  EXPECT_EQ(client.Read().nonce(), "1");
  // A rejection quotes the nonce of the refused response but repeats the version last accepted, so
  // "v1" goes with nonce "1" although that response carried "v2".
  DiscoveryRequest nack = Request("n", kCluster, "v1", "1");
  nack.mutable_error_detail()->set_code(3);
  nack.mutable_error_detail()->set_message("rejected");
  client.Send(nack);
  DiscoveryResponse again = client.Read();
  EXPECT_EQ(again.nonce(), "2");
  EXPECT_EQ(again.version_info(), "v2");
  EXPECT_THAT(ResourceNames(again), ElementsAre("c1"));
}

TEST(StreamTest, AggregatedModeHoldsBackPartialRequests) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/true, hooks});
  ms.Store("n", MakeSnapshot("v1", {"c1", "c2"}));
  Client client(OpenAds, ms.channel.get());
  client.Send(Request("n", kCluster, "", "", {"c1"}));         // held back
  client.Send(Request("n", kEndpoint, "", "", {"c1", "c2"}));  // names all: answered
  DiscoveryResponse r = client.Read();
  EXPECT_EQ(r.nonce(), "1");
  EXPECT_EQ(r.type_url(), kEndpoint);
  EXPECT_THAT(ResourceNames(r), ElementsAre("c1", "c2"));
  // The held-back immediate answer left no watch.
  EXPECT_EQ(NumWatches(*ms.cache, "n"), 0);
}

TEST(StreamTest, WatchIsAnsweredBySetSnapshot) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  Client client(OpenAds, ms.channel.get());
  // No snapshot is stored yet, so both requests have to wait as watches; the loop below makes sure
  // both are open before Store.
  client.Send(Request("n", kCluster));
  client.Send(Request("n", kEndpoint));
  ASSERT_TRUE(hooks->WaitFor("OnStreamRequest", 2));
  for (int i = 0; i < 1000 && NumWatches(*ms.cache, "n") != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ms.Store("n", MakeSnapshot("v1", {"c1"}));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    DiscoveryResponse r = client.Read();
    // substr(0, 0) is an empty string, so the nonce adds nothing and each entry reads type URL,
    // "#", version. Which of the two watches is answered first, and so gets nonce "1", is left
    // open.
    got.push_back(r.type_url() + "#" + r.nonce().substr(0, 0) + r.version_info());
  }
  // Sorting makes the comparison independent of the order in which the two answers arrived.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(kCluster + "#v1", kEndpoint + "#v1"));
}

// One snapshot answers several streams at once from one shared body: each
// stream still gets the complete, deterministically encoded response with its
// own nonce, and the hook sees each stream's nonce.
TEST(StreamTest, StreamsAnsweredTogetherKeepTheirBytesAndNonces) {
  for (bool with_callbacks : {true, false}) {
    auto hooks = with_callbacks ? std::make_shared<RecordingCallbacks>() : nullptr;
    Loopback ms({/*ads=*/true, hooks});
    ms.Store("n", MakeSnapshot("v1", {"c1", "c2", "c3"}));
    // The first stream already had a response: its next nonce is "2".
    Client veteran(OpenAds, ms.channel.get());
    veteran.Send(Request("n", kCluster));
    DiscoveryResponse first = veteran.Read();
    ASSERT_EQ(first.nonce(), "1");
    veteran.Send(Request("n", kCluster, "v1", "1"));
    std::vector<std::unique_ptr<Client>> fresh;
    for (int i = 0; i < 4; ++i) {
      fresh.push_back(std::make_unique<Client>(OpenAds, ms.NewChannel().get()));
      fresh.back()->Send(Request("n", kCluster, "v1"));
    }
    for (int i = 0; i < 1000 && NumWatches(*ms.cache, "n") != 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(NumWatches(*ms.cache, "n"), 5);
    cache::Snapshot next = MakeSnapshot("v2", {"c1", "c2", "c3", "c4"});
    ms.Store("n", next);

    // What every stream must get: the message built field by field from the
    // snapshot, in the order of the cache's table.
    DiscoveryResponse want;
    want.set_version_info("v2");
    for (const auto& [name, entry] : *next.GetResources(kCluster)) {
      auto* any = want.add_resources();
      any->set_type_url(kCluster);
      auto bytes = cache::MarshalResource(entry.resource().get());
      ASSERT_TRUE(bytes.ok());
      any->set_value(*bytes);
    }
    want.set_type_url(kCluster);
    auto encoded = [](const DiscoveryResponse& m) {
      std::string out;
      EXPECT_TRUE(proto::Encode(&m, &out, true).ok());
      return out;
    };
    std::vector<std::pair<Client*, std::string>> streams = {{&veteran, "2"}};
    for (auto& c : fresh) streams.emplace_back(c.get(), "1");
    for (auto& [client, nonce] : streams) {
      DiscoveryResponse got = client->Read();
      want.set_nonce(nonce);
      EXPECT_EQ(encoded(got), encoded(want)) << nonce;
    }
    if (with_callbacks) {
      ASSERT_TRUE(hooks->WaitFor("OnStreamResponse", 6));
      std::map<std::string, int> nonces;
      for (const auto& e : hooks->Events("OnStreamResponse")) {
        if (e.response.version_info() != "v2") continue;
        want.set_nonce(e.response.nonce());
        EXPECT_EQ(encoded(e.response), encoded(want));
        ++nonces[e.response.nonce()];
      }
      EXPECT_EQ(nonces, (std::map<std::string, int>{{"1", 4}, {"2", 1}}));
    }
  }
}

// An empty type URL on a per-kind stream stands for that service's kind. It is filled in before
// the request hook runs, so the hook sees the cluster URL although the client sent none.
TEST(StreamTest, PerKindStreamFillsItsTypeUrl) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("n", MakeSnapshot("v1", {"c1"}, {"l1"}));
  Client client(OpenClusters, ms.channel.get());
  client.Send(Request("n", ""));
  DiscoveryResponse r = client.Read();
  EXPECT_EQ(r.type_url(), kCluster);
  EXPECT_THAT(ResourceNames(r), ElementsAre("c1"));
  // A per-kind stream serves other kinds when asked by URL.
  client.Send(Request("n", kListener));
  DiscoveryResponse l = client.Read();
  EXPECT_EQ(l.type_url(), kListener);
  EXPECT_EQ(l.nonce(), "2");
  auto requests = hooks->Events("OnStreamRequest");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request.type_url(), kCluster);
  // The open hook is given the service's own kind, and asking for listeners later does not open a
  // second stream.
  auto opens = hooks->Events("OnStreamOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].type_url, kCluster);
}

// On the aggregated service no default kind exists, so an empty URL ends the stream. The check
// comes before the request hook; waiting for the close event first makes the empty list of
// requests final.
TEST(StreamTest, AggregatedStreamWithoutTypeUrlFails) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  Client client(OpenAds, ms.channel.get());
  client.Send(Request("n", ""));
  grpc::Status status = client.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "type URL is required for ADS");
  EXPECT_TRUE(hooks->WaitFor("OnStreamClosed", 1));
  EXPECT_THAT(hooks->Events("OnStreamRequest"), IsEmpty());
}

// Unknown kinds are neither answered nor treated as errors. The cluster response carrying nonce
// "1" shows that the two earlier requests used no nonce, while the hook still counts all three.
TEST(StreamTest, UnknownTypeUrlChangesNothing) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("n", MakeSnapshot("v1", {"c1"}));
  Client client(OpenAds, ms.channel.get());
  client.Send(Request("n", "type.googleapis.com/ostrel.api.v2.Nothing"));
  client.Send(Request("n", "ostrel.api.v2.Cluster"));  // no prefix: not a kind
  client.Send(Request("n", kCluster));
  DiscoveryResponse r = client.Read();
  EXPECT_EQ(r.nonce(), "1");
  EXPECT_EQ(r.type_url(), kCluster);
  EXPECT_EQ(hooks->Events("OnStreamRequest").size(), 3u);
  EXPECT_EQ(NumWatches(*ms.cache, "n"), 0);
}

TEST(StreamTest, RequestWithoutNodeUsesTheStreamsLastNode) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("alpha", MakeSnapshot("va", {"a1"}, {"la"}));
  // A snapshot under the empty key makes a wrong lookup visible: had the second stream's listener
  // request not used "alpha", it would get "vempty" here and not just silence.
  ms.Store("", MakeSnapshot("vempty", {"e1"}, {"le"}));
  Client first(OpenAds, ms.channel.get());
  first.Send(Request("", kCluster));  // first request without node: key ""
  EXPECT_EQ(first.Read().version_info(), "vempty");

  Client client(OpenAds, ms.channel.get());
  client.Send(Request("alpha", kCluster));
  EXPECT_EQ(client.Read().version_info(), "va");
  client.Send(Request("", kListener));
  DiscoveryResponse l = client.Read();
  EXPECT_EQ(l.version_info(), "va");
  EXPECT_THAT(ResourceNames(l), ElementsAre("la"));
  auto requests = hooks->Events("OnStreamRequest");
  ASSERT_EQ(requests.size(), 3u);
  // Index 0 belongs to the first client and 1 and 2 to the second. The last request was sent
  // without a node, so "alpha" shows that the node is filled in before the hook runs.
  EXPECT_EQ(requests[2].request.node().id(), "alpha");
}

TEST(StreamTest, RefusedOpenEndsStreamAndStillCloses) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  // Set before the client connects, so that the open hook already refuses this first stream.
  hooks->open_error = absl::PermissionDeniedError("go away");
  Client client(OpenAds, ms.channel.get());
  // The server may end the stream before this write arrives; the write may fail.
  client.stream->Write(Request("n", kCluster));
  grpc::Status status = client.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "go away");
  ASSERT_TRUE(hooks->WaitFor("OnStreamClosed", 1));
  // A refused open is still paired with a close for the same stream id, so a hook that allocates
  // on open can release on close.
  EXPECT_EQ(hooks->Events("OnStreamClosed")[0].stream_id,
            hooks->Events("OnStreamOpen")[0].stream_id);
  EXPECT_THAT(hooks->Events("OnStreamRequest"), IsEmpty());
}

// The hook's error on the first request becomes the final status, with its message unchanged.
TEST(StreamTest, HookErrorEndsStreamAsUnknown) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  hooks->request_error = absl::UnknownError("hook says no");
  Client client(OpenAds, ms.channel.get());
  client.Send(Request("n", kCluster));
  grpc::Status status = client.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "hook says no");
}

TEST(StreamTest, AnswerHoldingAnAbsentResourceEndsTheStream) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  // The null entry sits among the clusters, so the answer to the request below cannot be encoded.
  // The whole response fails: "c1" is not sent alone, and the response hook is not called.
  ms.Store("n", cache::NewSnapshot("v1", {}, {MakeCluster("c1"), nullptr}, {}, {}, {}));
  Client client(OpenAds, ms.channel.get());
  client.Send(Request("n", kCluster));
  // The client side stays open: the server alone ends the stream.
  DiscoveryResponse none;
  // Read returns false once the server has ended the stream, which is the expected path. If a
  // response does arrive, cancelling keeps Finish from waiting for a stream that nobody would end.
  if (client.stream->Read(&none)) {
    ADD_FAILURE() << "a response was sent: " << ostrel::proto::TextForm(none);
    client.ctx.TryCancel();
  }
  grpc::Status status = client.stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "proto: Marshal called with nil");
  EXPECT_THAT(hooks->Events("OnStreamResponse"), IsEmpty());
}

// Stream ids come from one counter for all services, so the aggregated stream and the cluster
// stream get 1 and 2. No snapshot is stored, so each request leaves a watch that closing the
// stream must remove.
TEST(StreamTest, StreamIdsCountAcrossServicesAndCloseCancelsWatches) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  {
    Client a(OpenAds, ms.channel.get());
    a.Send(Request("n", kCluster));
    ASSERT_TRUE(hooks->WaitFor("OnStreamRequest", 1));
    Client b(OpenClusters, ms.channel.get());
    b.Send(Request("n", ""));
    ASSERT_TRUE(hooks->WaitFor("OnStreamRequest", 2));
    for (int i = 0; i < 1000 && NumWatches(*ms.cache, "n") != 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(NumWatches(*ms.cache, "n"), 2);
    EXPECT_TRUE(a.Finish().ok());
    EXPECT_TRUE(b.Finish().ok());
  }
  // The client can see its final status before the server has run the close hook, so the test
  // waits for both close events before it counts watches.
  ASSERT_TRUE(hooks->WaitFor("OnStreamClosed", 2));
  std::vector<int64_t> ids;
  for (const auto& e : hooks->Events("OnStreamOpen")) ids.push_back(e.stream_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre(1, 2));
  EXPECT_EQ(NumWatches(*ms.cache, "n"), 0);
}

// With no snapshot the request gets no answer, so the stream is idle when Shutdown is called. Only
// the request hook was awaited, so the watch may or may not be open by then; the stream must end
// with OK either way.
TEST(StreamTest, ShutdownEndsOpenStreamsWithOk) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  Client client(OpenAds, ms.channel.get());
  client.Send(Request("n", kCluster));
  ASSERT_TRUE(hooks->WaitFor("OnStreamRequest", 1));
  ms.server->Shutdown();
  DiscoveryResponse ignored;
  EXPECT_FALSE(client.stream->Read(&ignored));
  EXPECT_TRUE(client.stream->Finish().ok());
  EXPECT_TRUE(hooks->WaitFor("OnStreamClosed", 1));
}

// Checks the life cycle of every stream as the hooks see it: opened once,
// then closed once, never the other way round.
class LifeCycleHooks : public RecordingCallbacks {
 public:
  void OnStreamClosed(int64_t id) override {
    {
      sync::MutexLock lock(&mu_);
      if (open_.erase(id) == 0) ++faults_;
      closed_.insert(id);
    }
    RecordingCallbacks::OnStreamClosed(id);
  }
  absl::Status OnStreamOpen(const CallContext& context, int64_t id,
                            const std::string& url) override {
    {
      sync::MutexLock lock(&mu_);
      if (!open_.insert(id).second || closed_.count(id) != 0) ++faults_;
    }
    return RecordingCallbacks::OnStreamOpen(context, id, url);
  }
  int faults() ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    return faults_;
  }

 private:
  sync::Mutex mu_;
  std::set<int64_t> open_ ABSL_GUARDED_BY(mu_);
  std::set<int64_t> closed_ ABSL_GUARDED_BY(mu_);
  int faults_ ABSL_GUARDED_BY(mu_) = 0;
};

int Count(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Streams cancelled at once from several connections, before their first
// request or once it is answered, with and without hooks: each stream the
// server saw is opened and closed exactly once, in that order, its watch is
// cancelled and its record is dropped.
TEST(StreamTest, StreamsCancelledAtOnceAreOpenedAndClosedOnce) {
  struct Case {
    bool hooks;
    bool request;  // cancelled once its request is answered
  };
  for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.hooks ? "hooks" : "no hooks") +
                 (c.request ? ", answered" : ", at once"));
    auto hooks = c.hooks ? std::make_shared<LifeCycleHooks>() : nullptr;
    Loopback ms({/*ads=*/false, hooks});
    ASSERT_TRUE(ms.Store("n", MakeSnapshot("v1", {"c1"})));
    constexpr int kConnections = 4, kStreams = 50;
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (int i = 0; i < kConnections; ++i) channels.push_back(ms.NewChannel());
    test_support::OutputCapture err(test_support::Stream::kStderr);
    std::vector<std::thread> threads;
    for (auto& channel : channels) {
      threads.emplace_back([&c, ch = channel.get()] {
        for (int i = 0; i < kStreams; ++i) {
          Client client(OpenAds, ch);
          if (c.request) {
            client.Send(Request("n", kCluster));
            EXPECT_EQ(client.Read().version_info(), "v1");
          }
          client.ctx.TryCancel();
        }
        // Answered after everything before it on the connection was read.
        Client last(OpenAds, ch);
        last.Send(Request("n", kCluster));
        EXPECT_EQ(last.Read().version_info(), "v1");
        EXPECT_TRUE(last.Finish().ok());
      });
    }
    for (auto& t : threads) t.join();
    ServerImpl& impl = ServerAccess::Of(*ms.server);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (impl.open_streams() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(impl.open_streams(), 0u);
    EXPECT_EQ(ms.Watches("n"), 0);
    const std::string text = err.Stop();
    const int opened = Count(text, "SERVER process\n");
    EXPECT_EQ(Count(text, "SENDING\n"), opened);
    // The last streams, and every stream that sent its request.
    EXPECT_GE(opened, kConnections);
    if (c.request) {
      EXPECT_EQ(opened, kConnections * (kStreams + 1));
    }
    if (hooks) {
      EXPECT_EQ(hooks->faults(), 0);
      EXPECT_EQ(static_cast<int>(hooks->Events("OnStreamOpen").size()), opened);
      EXPECT_EQ(static_cast<int>(hooks->Events("OnStreamClosed").size()), opened);
    }
  }
}

// A null hook pointer is allowed, and the numbering of responses does not depend on hooks.
TEST(StreamTest, WorksWithoutCallbacks) {
  Loopback ms({/*ads=*/false, nullptr});
  ms.Store("n", MakeSnapshot("v1", {"c1"}));
  Client client(OpenAds, ms.channel.get());
  client.Send(Request("n", kEndpoint));
  DiscoveryResponse r = client.Read();
  EXPECT_EQ(r.nonce(), "1");
  EXPECT_THAT(ResourceNames(r), ElementsAre("c1"));
}

// Every delta operation is refused at once.
TEST(StreamTest, DeltaStreamsAreRefused) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  using DeltaStream =
      grpc::ClientReaderWriter<v2::DeltaDiscoveryRequest, v2::DeltaDiscoveryResponse>;
  // The lambdas give the seven delta methods one signature, which works because they share the
  // same request and response types. The index printed on failure is the position in this list.
  std::vector<std::function<std::unique_ptr<DeltaStream>(grpc::ClientContext*)>> opens = {
      [&](grpc::ClientContext* c) {
        return dv2::AggregatedDiscoveryService::NewStub(ms.channel)->DeltaAggregatedResources(c);
      },
      [&](grpc::ClientContext* c) {
        return v2::EndpointDiscoveryService::NewStub(ms.channel)->DeltaEndpoints(c);
      },
      [&](grpc::ClientContext* c) {
        return v2::ClusterDiscoveryService::NewStub(ms.channel)->DeltaClusters(c);
      },
      [&](grpc::ClientContext* c) {
        return v2::RouteDiscoveryService::NewStub(ms.channel)->DeltaRoutes(c);
      },
      [&](grpc::ClientContext* c) {
        return v2::ListenerDiscoveryService::NewStub(ms.channel)->DeltaListeners(c);
      },
      [&](grpc::ClientContext* c) {
        return dv2::SecretDiscoveryService::NewStub(ms.channel)->DeltaSecrets(c);
      },
      [&](grpc::ClientContext* c) {
        return dv2::RuntimeDiscoveryService::NewStub(ms.channel)->DeltaRuntime(c);
      },
  };
  for (std::size_t i = 0; i < opens.size(); ++i) {
    grpc::ClientContext ctx;
    auto stream = opens[i](&ctx);
    v2::DeltaDiscoveryResponse ignored;
    // No request is written: the refusal has to arrive without one. The code is UNKNOWN, not
    // UNIMPLEMENTED, and the open hook is not called.
    EXPECT_FALSE(stream->Read(&ignored));
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << i;
    EXPECT_EQ(status.error_message(), "not implemented") << i;
  }
  EXPECT_THAT(hooks->Events("OnStreamOpen"), IsEmpty());
}

// A stream whose client stops reading stalls only itself: SetSnapshot
// returns and a stream on another connection is still served.
TEST(StreamTest, SlowReaderDelaysNeitherCacheNorOtherStreams) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  // Large resources so that one response exceeds the flow-control windows.
  auto big_snapshot = [](const std::string& version) {
    std::vector<cache::ResourcePtr> cs;
    // 64 resources of 64 KiB each make about 4 MiB per response.
    for (int i = 0; i < 64; ++i) {
      auto c = std::make_shared<v2::Cluster>();
      c->set_name("c" + std::to_string(i));
      c->set_alt_stat_name(std::string(64 * 1024, 'x'));
      cs.push_back(c);
    }
    return cache::NewSnapshot(version, {}, cs, {}, {}, {});
  };
  ms.Store("slow", big_snapshot("v0"));
  auto slow_channel = ms.NewChannel();
  Client slow(OpenAds, slow_channel.get());
  slow.Send(Request("slow", kCluster));  // answered, never read
  // Waits until the server has produced the large answer, so that the updates below happen while
  // this stream has an unread response.
  ASSERT_TRUE(hooks->WaitFor("OnStreamResponse", 1));

  // The slow stream's next request is never read by the server while its
  // write is stuck; the cache is not affected either way.
  for (int v = 1; v <= 5; ++v) {
    EXPECT_TRUE(ms.Store("slow", big_snapshot("v" + std::to_string(v))));
  }
  auto fast_channel = ms.NewChannel();
  Client fast(OpenAds, fast_channel.get());
  ms.Store("fast", MakeSnapshot("f1", {"c1"}));
  fast.Send(Request("fast", kCluster));
  DiscoveryResponse r = fast.Read();
  EXPECT_EQ(r.version_info(), "f1");
  fast.Send(Request("fast", kCluster, "f1", "1"));
  // Three requests are one from the slow stream and two from the fast one. The watch need not be
  // open yet: if Store comes first, "f1" no longer matches and the request is answered with "f2"
  // at once.
  ASSERT_TRUE(hooks->WaitFor("OnStreamRequest", 3));
  ms.Store("fast", MakeSnapshot("f2", {"c1"}));
  EXPECT_EQ(fast.Read().version_info(), "f2");
  // Ends the slow call now, so that its unread response does not hold it open until the deadline.
  slow.ctx.TryCancel();
}

TEST(StreamTest, DebugLinesAndRequestDump) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("n", MakeSnapshot("v1", {"c1"}));
  test_support::OutputCapture err(test_support::Stream::kStderr);
  test_support::OutputCapture out(test_support::Stream::kStdout);
  {
    Client client(OpenAds, ms.channel.get());
    client.Send(Request("n", kEndpoint));
    client.Read();
    client.Send(Request("n", kCluster));
    client.Read();
    EXPECT_TRUE(client.Finish().ok());
    ASSERT_TRUE(hooks->WaitFor("OnStreamClosed", 1));
  }
  const std::string err_text = err.Stop();
  const std::string out_text = out.Stop();
  EXPECT_TRUE(test_support::InOrder(
      err_text, {"SERVER process\n", "SENDING\n", "WHATT\n", "URL " + kEndpoint + "\n",
                 "ENDPOINTS\n", "SEINDING STUFF BACK OPUT\n", "WHATT\n", "URL " + kCluster + "\n",
                 "CLUSTER TYPE WATCH BEING SET\n", "LCLUSTERS\n", "WHATT\n"}));
  EXPECT_TRUE(test_support::InOrder(out_text,
                                    {"REQUEST " + proto::TextForm(Request("n", kEndpoint)) + "\n",
                                     "REQUEST " + proto::TextForm(Request("n", kCluster)) + "\n"}));
}

// Streams of two nodes that name the same resources share the cache's name
// list and answers; each must still get its own node's snapshot, and the
// response hook must see each stream's own request (its node filled in from
// the stream when the request has none, its names in its order).
TEST(StreamTest, StreamsOfTwoNodesNamingTheSameResources) {
  auto hooks = std::make_shared<RecordingCallbacks>();
  Loopback ms({/*ads=*/false, hooks});
  ms.Store("a", MakeSnapshot("v1", {"c1", "c2", "c3"}));
  ms.Store("b", MakeSnapshot("v2", {"c1", "c2"}));
  const std::vector<std::string> names = {"c2", "c1"};
  std::map<std::string, std::map<std::string, DiscoveryRequest>> sent;  // node, nonce
  std::map<std::string, std::unique_ptr<Client>> clients;
  for (const std::string node : {"a", "b"}) {
    clients[node] = std::make_unique<Client>(OpenClusters, ms.channel.get());
    DiscoveryRequest first = Request(node, kCluster, "", "", names);
    clients[node]->Send(first);
    sent[node]["1"] = first;
  }
  const std::map<std::string, std::string> version = {{"a", "v1"}, {"b", "v2"}};
  for (const std::string node : {"a", "b"}) {
    DiscoveryResponse r = clients[node]->Read();
    EXPECT_EQ(r.version_info(), version.at(node)) << node;
    EXPECT_THAT(ResourceNames(r), UnorderedElementsAre("c1", "c2")) << node;
  }
  // Acknowledgements without a node, with the names the other way round.
  for (const std::string node : {"a", "b"}) {
    DiscoveryRequest ack = Request("", kCluster, version.at(node), "1", {"c1", "c2"});
    clients[node]->Send(ack);
    ack.mutable_node()->set_id(node);
    sent[node]["2"] = ack;
  }
  for (const std::string node : {"a", "b"}) {
    for (int i = 0; i < 1000 && NumWatches(*ms.cache, node) != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(NumWatches(*ms.cache, node), 1) << node;
  }
  ms.Store("a", MakeSnapshot("v3", {"c1", "c2"}));
  ms.Store("b", MakeSnapshot("v4", {"c1", "c2", "c9"}));
  for (const auto& [node, want] : std::map<std::string, std::string>{{"a", "v3"}, {"b", "v4"}}) {
    DiscoveryResponse r = clients[node]->Read();
    EXPECT_EQ(r.nonce(), "2") << node;
    EXPECT_EQ(r.version_info(), want) << node;
    EXPECT_THAT(ResourceNames(r), UnorderedElementsAre("c1", "c2")) << node;
  }
  ASSERT_TRUE(hooks->WaitFor("OnStreamResponse", 4));
  auto events = hooks->Events("OnStreamResponse");
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    const std::string node = e.request.node().id();
    ASSERT_EQ(sent[node].count(e.response.nonce()), 1u) << node;
    EXPECT_EQ(e.request.SerializeAsString(), sent[node][e.response.nonce()].SerializeAsString())
        << node << " nonce " << e.response.nonce();
  }
  for (auto& [node, client] : clients) EXPECT_TRUE(client->Finish().ok()) << node;
}

}  // namespace
}  // namespace ostrel::server::testing
