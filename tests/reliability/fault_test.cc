// Bad input and broken peers against the running servers: oversized and
// undecodable gRPC messages, invalid UTF-8, bad gateway bodies, clients that
// vanish mid-stream and ports already taken. After each fault the servers
// must keep serving and leave no watch behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/service/accesslog/v2/als.pb.h"
#include "pkg/server/gateway.h"
#include "tests/reliability/ads_client.h"
#include "tests/reliability/fixture.h"
#include "tests/support/ports.h"
#include "tests/support/raw_call.h"

namespace ostrel::reliability::testing {
namespace {

constexpr char kAdsMethod[] =
    "/ostrel.service.discovery.v2.AggregatedDiscoveryService/StreamAggregatedResources";
constexpr char kFetchClustersMethod[] = "/ostrel.api.v2.ClusterDiscoveryService/FetchClusters";
constexpr char kAccessLogMethod[] =
    "/ostrel.service.accesslog.v2.AccessLogService/StreamAccessLogs";
constexpr std::size_t kMaxMessage = 4194304;

using ostrel::test_support::RawCallResult;

RawCallResult RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::vector<std::string>& messages, bool unary) {
  return ostrel::test_support::RawCall(channel, method, messages, unary, kPatience);
}

// A message of exactly `size` encoded bytes: `fill(n)` must give the message
// with n padding bytes.
template <class Fill>
std::string OfSize(std::size_t size, Fill fill) {
  std::size_t pad = size;
  for (int i = 0; i < 8; ++i) {
    std::string bytes = fill(pad).SerializeAsString();
    if (bytes.size() == size) return bytes;
    pad -= bytes.size() - size;  // the framing around the padding
  }
  ADD_FAILURE() << "cannot build a message of " << size << " bytes";
  return {};
}

std::string DiscoveryOfSize(std::size_t size) {
  return OfSize(size, [](std::size_t pad) {
    DiscoveryRequest r = Request("big", ostrel::cache::ClusterTypeURL);
    r.set_version_info(std::string(pad, 'v'));
    return r;
  });
}

std::string AccessLogOfSize(std::size_t size) {
  return OfSize(size, [](std::size_t pad) {
    ostrel::service::accesslog::v2::StreamAccessLogsMessage m;
    m.mutable_identifier()->mutable_node()->set_id("big");
    m.mutable_identifier()->set_log_name(std::string(pad, 'l'));
    return m;
  });
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.cache->SetSnapshot("big", MakeSnapshot("v1", 2)).ok());
    ASSERT_TRUE(net_.cache->SetSnapshot("n", MakeSnapshot("v1", 2)).ok());
  }

  // The servers still answer: a fetch, a stream and a gateway request.
  void ExpectServing() {
    DiscoveryRequest req = Request("n", ostrel::cache::ClusterTypeURL);
    RawCallResult fetch =
        RawCall(net_.NewChannel(), kFetchClustersMethod, {req.SerializeAsString()}, true);
    EXPECT_TRUE(fetch.status.ok()) << fetch.status.error_message();

    auto channel = net_.NewChannel();
    AdsStub stub(channel);
    AdsClient stream(&stub, "n", {std::string(ostrel::cache::ClusterTypeURL)});
    EXPECT_TRUE(Eventually(
        [&] { return stream.version(std::string(ostrel::cache::ClusterTypeURL)) == "v1"; }));

    HttpClient http(net_.gateway_port());
    std::string body = R"({"node":{"id":"n"}})";
    EXPECT_EQ(http.Call("POST", "/v2/discovery:clusters", &body).status, 200);
  }

  // Every stream that was opened has been closed and the nodes hold no
  // open watch.
  void ExpectNoStreamLeft(const std::vector<std::string>& nodes) {
    EXPECT_TRUE(Eventually([&] { return callbacks_->closed == callbacks_->opened; }))
        << callbacks_->opened << " opened, " << callbacks_->closed << " closed";
    for (const auto& node : nodes) {
      EXPECT_TRUE(Eventually([&] { return net_.Watches(node) == 0; }))
          << node << " keeps " << net_.Watches(node) << " watches";
    }
  }

  std::shared_ptr<CountingCallbacks> callbacks_ = std::make_shared<CountingCallbacks>();
  Loopback net_{{/*ads=*/false, callbacks_, /*access_log=*/true, /*gateway=*/true}};
};

TEST_F(FaultTest, MessageSizeLimitOfBothGrpcServers) {
  struct Case {
    const char* name;
    const char* method;
    bool unary;
    bool access_log;
    std::size_t size;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"fetch at the limit", kFetchClustersMethod, true, false, kMaxMessage, grpc::OK},
      {"fetch one byte over", kFetchClustersMethod, true, false, kMaxMessage + 1,
       grpc::RESOURCE_EXHAUSTED},
      {"stream at the limit", kAdsMethod, false, false, kMaxMessage, grpc::OK},
      {"stream one byte over", kAdsMethod, false, false, kMaxMessage + 1, grpc::RESOURCE_EXHAUSTED},
      {"access log at the limit", kAccessLogMethod, false, true, kMaxMessage, grpc::OK},
      {"access log one byte over", kAccessLogMethod, false, true, kMaxMessage + 1,
       grpc::RESOURCE_EXHAUSTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.access_log ? AccessLogOfSize(c.size) : DiscoveryOfSize(c.size);
    ASSERT_EQ(bytes.size(), c.size);
    auto channel = net_.NewChannel(c.access_log ? net_.als_port : net_.grpc_port);
    RawCallResult r = RawCall(channel, c.method, {bytes}, c.unary);
    EXPECT_EQ(r.status.error_code(), c.code) << r.status.error_message();
  }
  net_.collector.Dump([](const std::string&) {});
  ExpectNoStreamLeft({"big"});
  ExpectServing();
}

// Wire input nested far deeper than any decoder limit: Value -> ListValue ->
// Value ... inside the node's metadata. Built outside-in from the sizes, so
// that a deep input costs linear time.
std::string DeeplyNestedRequest(int levels) {
  auto varint = [](std::string* out, std::size_t n) {
    while (n >= 0x80) {
      out->push_back(static_cast<char>(n | 0x80));
      n >>= 7;
    }
    out->push_back(static_cast<char>(n));
  };
  auto varint_size = [](std::size_t n) {
    std::size_t k = 1;
    while (n >= 0x80) {
      n >>= 7;
      ++k;
    }
    return k;
  };
  // value[i]: a Value nested i levels deep; list[i]: the ListValue inside it.
  std::vector<std::size_t> value(levels + 1), list(levels + 1);
  value[0] = 2;  // bool_value: true
  for (int i = 1; i <= levels; ++i) {
    list[i] = 1 + varint_size(value[i - 1]) + value[i - 1];
    value[i] = 1 + varint_size(list[i]) + list[i];
  }
  std::string inner;
  inner.reserve(value[levels]);
  for (int i = levels; i >= 1; --i) {
    inner.push_back('\x32');  // Value.list_value
    varint(&inner, list[i]);
    inner.push_back('\x0a');  // ListValue.values
    varint(&inner, value[i - 1]);
  }
  inner += "\x20\x01";
  auto wrap = [&](int field, const std::string& body) {
    std::string out(1, static_cast<char>(field << 3 | 2));
    varint(&out, body.size());
    return out + body;
  };
  std::string entry = wrap(1, "k") + wrap(2, inner);  // Struct.fields entry
  std::string node = wrap(3, wrap(1, entry));         // Node.metadata
  return wrap(2, node);                               // DiscoveryRequest.node
}

TEST_F(FaultTest, UndecodableRequestsFailCleanly) {
  DiscoveryRequest bad_utf8 = Request("n", ostrel::cache::ClusterTypeURL);
  bad_utf8.mutable_node()->set_id("\xc3\x28");
  struct Case {
    const char* name;
    std::string bytes;
    const char* message_part;  // in the fetch's status message
  };
  const Case cases[] = {
      {"truncated varint", std::string("\x0a\x80", 2), ""},
      {"length past the end",
       std::string("\x0a\x10"
                   "abc",
                   5),
       ""},
      {"wire type 7", std::string("\x0f", 1), ""},
      {"field number 0", std::string("\x00\x01", 2), ""},
      {"unmatched end group", std::string("\x0c", 1), ""},
      {"invalid UTF-8 in the node id", bad_utf8.SerializeAsString(), "invalid UTF-8"},
      {"nesting beyond any limit", DeeplyNestedRequest(100000), ""},
  };
  // The nesting builder makes decodable input below the limit: such a
  // request reaches the cache (which has no snapshot for its empty node id).
  RawCallResult shallow =
      RawCall(net_.NewChannel(), kFetchClustersMethod, {DeeplyNestedRequest(30)}, true);
  EXPECT_NE(shallow.status.error_message().find("missing snapshot"), std::string::npos)
      << shallow.status.error_message();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t fetches_before = callbacks_->fetch_requests;
    RawCallResult fetch = RawCall(net_.NewChannel(), kFetchClustersMethod, {c.bytes}, true);
    EXPECT_EQ(fetch.status.error_code(), grpc::INTERNAL) << fetch.status.error_message();
    EXPECT_NE(fetch.status.error_message().find(c.message_part), std::string::npos)
        << fetch.status.error_message();
    EXPECT_EQ(callbacks_->fetch_requests, fetches_before) << "a hook saw the bad request";

    // On a stream the bad message ends the stream; nothing was answered.
    RawCallResult stream = RawCall(net_.NewChannel(), kAdsMethod, {c.bytes}, false);
    EXPECT_EQ(stream.responses, 0);
    EXPECT_NE(stream.status.error_code(), grpc::DEADLINE_EXCEEDED);
  }
  ExpectNoStreamLeft({"n", "", "\xc3\x28"});
  ExpectServing();
}

TEST_F(FaultTest, GatewayRefusesBadBodies) {
  std::string deep_arrays(100000, '[');
  std::string deep_objects = R"({"node":{"metadata":)";
  for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
  struct Case {
    const char* name;
    const std::string* body;  // nullptr: no body at all
    int status;
    const char* prefix;  // of the reply body
  };
  const std::string empty,
      open = "{", array = "[]", unknown = R"({"bogus":1})", wrong_type = R"({"version_info":1})",
      bad_utf8 = "{\"version_info\":\"\xc3\x28\"}",
      bad_node_utf8 = "{\"node\":{\"id\":\"\xff\xfe\"}}",
      bad_any = R"({"error_detail":{"details":[{"@type":"type.googleapis.com/no.such.Type"}]}})";
  const Case cases[] = {
      {"no body", nullptr, 400, "empty body\n"},
      {"empty body", &empty, 400, "cannot parse JSON body: "},
      {"truncated object", &open, 400, "cannot parse JSON body: "},
      {"array instead of object", &array, 400, "cannot parse JSON body: "},
      {"unknown member", &unknown, 400, "cannot parse JSON body: "},
      {"number for a text", &wrong_type, 400, "cannot parse JSON body: "},
      {"invalid UTF-8 in a text", &bad_utf8, 400, "cannot parse JSON body: "},
      {"invalid UTF-8 in the node id", &bad_node_utf8, 400, "cannot parse JSON body: "},
      {"Any of an unknown type", &bad_any, 400, "cannot parse JSON body: "},
      {"deeply nested arrays", &deep_arrays, 400, "cannot parse JSON body: "},
      {"deeply nested objects", &deep_objects, 400, "cannot parse JSON body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http(net_.gateway_port());
    HttpResult r = http.Call("POST", "/v2/discovery:clusters", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  ExpectServing();
}

// A declared length one byte over the limit is refused as unreadable, and the
// gateway goes on serving (builds with assertions used to abort here).
TEST_F(FaultTest, GatewayRefusesOversizedBody) {
  const std::string oversized(ostrel::net::kMaxRequestBody + 1, ' ');
  HttpClient http(net_.gateway_port());
  HttpResult r = http.Call("POST", "/v2/discovery:clusters", &oversized);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "cannot read body\n");
  ExpectServing();
}

TEST_F(FaultTest, GatewaySurvivesBrokenHttp) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reply_part;  // "" when any reply (or none) will do
  };
  const Case cases[] = {
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", "400"},
      {"bad chunk size",
       "POST /v2/discovery:clusters HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "cannot read body"},
      {"chunked body over the limit",
       "POST /v2/discovery:clusters HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"
       "500000\r\n" +
           std::string(0x500000, ' ') + "\r\n0\r\n\r\n",
       "cannot read body"},
      {"body shorter than declared",
       "POST /v2/discovery:clusters HTTP/1.1\r\nHost: x\r\n"
       "Content-Length: 100\r\n\r\n{}",
       ""},
      {"huge declared length",
       "POST /v2/discovery:clusters HTTP/1.1\r\nHost: x\r\n"
       "Content-Length: 99999999999999999999\r\n\r\n{}",
       ""},
      {"header without end", "POST /v2/discovery:clusters HTTP/1.1\r\nHost: x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = RawHttp(net_.gateway_port(), c.bytes);
    EXPECT_NE(reply.find(c.reply_part), std::string::npos) << reply.substr(0, 200);
  }
  ExpectServing();
}

// How a client goes away while its streams hold watches or a response is
// being written to it.
enum class Departure { kCancel, kCutIdle, kCutWhileWriting };

class ClientDeparture : public FaultTest, public ::testing::WithParamInterface<Departure> {};

TEST_P(ClientDeparture, LeavesNoWatchAndOtherStreamsGoOn) {
  constexpr int kStreams = 20;
  const bool writing = GetParam() == Departure::kCutWhileWriting;
  // A big answer (8 MiB per stream) that an unread stream cannot take in.
  ASSERT_TRUE(net_.cache->SetSnapshot("gone", MakeSnapshot("v1", 8, writing ? 1 << 20 : 0)).ok());
  Forwarder forwarder(net_.grpc_port);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(forwarder.port()),
                                           grpc::InsecureChannelCredentials(), args);
  AdsStub stub(channel);
  const std::string clusters(ostrel::cache::ClusterTypeURL),
      listeners(ostrel::cache::ListenerTypeURL);

  // A witness on its own connection for the same node.
  auto witness_channel = net_.NewChannel();
  AdsStub witness_stub(witness_channel);
  AdsClient witness(&witness_stub, "gone", {clusters, listeners});

  std::vector<std::unique_ptr<AdsClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<AdsClient>(
        &stub, "gone", std::vector{clusters, listeners},
        /*read=*/!writing, std::map<std::string, std::string>{{listeners, "v1"}}));
  }
  if (writing) {
    // Every stream's cluster answer is being written (and stays stuck); the
    // witness has both of its answers.
    ASSERT_TRUE(Eventually([&] { return callbacks_->stream_responses >= kStreams + 2; }));
  } else {
    // Acknowledged answers: each stream holds a watch of both kinds.
    ASSERT_TRUE(Eventually([&] { return net_.Watches("gone") == 2 * kStreams + 2; }));
  }

  if (GetParam() == Departure::kCancel) {
    for (auto& s : streams) s->Cancel();
  } else {
    forwarder.Cut();
  }
  for (auto& s : streams) EXPECT_TRUE(s->WaitDone());
  EXPECT_TRUE(Eventually([&] { return net_.Watches("gone") == 2; }))
      << net_.Watches("gone") << " watches left";

  // The witness still follows the node.
  ASSERT_TRUE(net_.cache->SetSnapshot("gone", MakeSnapshot("v2", 2)).ok());
  EXPECT_TRUE(Eventually(
      [&] { return witness.version(clusters) == "v2" && witness.version(listeners) == "v2"; }));
  witness.Cancel();
  ASSERT_TRUE(witness.WaitDone());
  ExpectNoStreamLeft({"gone"});
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientDeparture,
                         ::testing::Values(Departure::kCancel, Departure::kCutIdle,
                                           Departure::kCutWhileWriting),
                         [](const auto& info) {
                           switch (info.param) {
                             case Departure::kCancel: return std::string("Cancel");
                             case Departure::kCutIdle: return std::string("CutIdle");
                             default: return std::string("CutWhileWriting");
                           }
                         });

TEST_F(FaultTest, GatewayOnATakenPortFailsAndTheHolderKeepsIt) {
  using ostrel::test_support::Family;
  struct Case {
    const char* name;
    Family family;
  };
  const Case cases[] = {
      {"dual-stack holder", Family::kDualStack},
      {"IPv4 holder", Family::kIPv4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held the way another program would: listening, no address reuse.
    ostrel::test_support::HeldPort held(ostrel::test_support::kNoReuse, /*listen=*/true, c.family);
    auto gw = ostrel::server::StartGateway(held.port(), net_.server, nullptr);
    ASSERT_FALSE(gw.ok());
    EXPECT_EQ(std::string(gw.status().message())
                  .rfind("listen tcp :" + std::to_string(held.port()) + ": ", 0),
              0u)
        << gw.status().message();
  }
  // A second gateway on the running gateway's port fails too, and the first
  // one keeps serving.
  auto second = ostrel::server::StartGateway(net_.gateway_port(), net_.server, nullptr);
  EXPECT_FALSE(second.ok());
  ExpectServing();
}

}  // namespace
}  // namespace ostrel::reliability::testing
