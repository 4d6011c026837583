// End to end: the harness executable with a scripted proxy on reserved ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ostrel/api/v2/cds.grpc.pb.h"
#include "ostrel/api/v2/eds.grpc.pb.h"
#include "ostrel/api/v2/lds.grpc.pb.h"
#include "ostrel/api/v2/rds.grpc.pb.h"
#include "ostrel/service/discovery/v2/ads.grpc.pb.h"
#include "ostrel/service/discovery/v2/rtds.grpc.pb.h"
#include "ostrel/service/discovery/v2/sds.grpc.pb.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/json.h"
#include "pkg/proto/registry.h"
#include "pkg/test/resource/resource.h"
#include "tests/support/http_client.h"
#include "tests/support/in_order.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace {

using ostrel::api::v2::DiscoveryRequest;
using ostrel::api::v2::DiscoveryResponse;
using ostrel::test_support::HttpCall;
using ostrel::test_support::InOrder;
using ostrel::test_support::ReservedPort;
using ostrel::test_support::TakenPort;
using Stream = grpc::ClientReaderWriter<DiscoveryRequest, DiscoveryResponse>;
namespace res = ostrel::test::resource;

constexpr char kBinary[] = HARNESS_BINARY;

// The harness executable with its output captured.
class Program : public ostrel::test_support::ChildProcess {
 public:
  explicit Program(const std::vector<std::string>& args) : ChildProcess(kBinary, args) {}
};

constexpr auto kGuard = std::chrono::seconds(60);

const std::string kPrefix = "type.googleapis.com/";
const std::string kEndpoints = kPrefix + "ostrel.api.v2.ClusterLoadAssignment";
const std::string kClusters = kPrefix + "ostrel.api.v2.Cluster";
const std::string kRoutes = kPrefix + "ostrel.api.v2.RouteConfiguration";
const std::string kListeners = kPrefix + "ostrel.api.v2.Listener";
const std::string kSecrets = kPrefix + "ostrel.api.v2.auth.Secret";
const std::string kRuntimes = kPrefix + "ostrel.service.discovery.v2.Runtime";

// The driver's ports, each held by the test until the driver binds it.
struct Ports {
  ReservedPort held[4];
  uint16_t port = held[0].port(), gateway = held[1].port(), upstream = held[2].port(),
           als = held[3].port(), base = 9000;
  std::vector<std::string> Args() const {
    return {"-port",      std::to_string(port),     "-gateway=" + std::to_string(gateway),
            "--upstream", std::to_string(upstream), "-als=" + std::to_string(als),
            "-base",      std::to_string(base)};
  }
  std::string Grpc() const { return "127.0.0.1:" + std::to_string(port); }
};

// Every response the scripted proxy received, by type URL.
class Received {
 public:
  void Add(const DiscoveryResponse& r) {
    std::lock_guard<std::mutex> lock(mu_);
    by_type_[r.type_url()].push_back(r);
  }
  std::map<std::string, std::vector<DiscoveryResponse>> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return by_type_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<DiscoveryResponse>> by_type_;
};

DiscoveryRequest Request(const std::string& type_url) {
  DiscoveryRequest r;
  r.mutable_node()->set_id("test-id");
  r.set_type_url(type_url);
  return r;
}

// Plays the proxy on one stream: sends the first requests, records and ACKs
// every response, until the program ends the stream.
void Play(Stream* stream, const std::vector<DiscoveryRequest>& first, Received* received) {
  for (const auto& r : first) stream->Write(r);
  DiscoveryResponse response;
  while (stream->Read(&response)) {
    received->Add(response);
    DiscoveryRequest ack = Request(response.type_url());
    ack.set_version_info(response.version_info());
    ack.set_response_nonce(response.nonce());
    stream->Write(ack);
  }
}

// The resource names the default parameters give for a version.
std::map<std::string, std::set<std::string>> Expected(const std::string& v, uint16_t base,
                                                      bool tls) {
  std::set<std::string> clusters;
  for (int i = 0; i < 4; ++i) clusters.insert("cluster-" + v + "-" + std::to_string(i));
  std::set<std::string> listeners;
  for (int j = 0; j < 4; ++j) listeners.insert("listener-" + std::to_string(base + j));
  std::map<std::string, std::set<std::string>> want = {
      {kEndpoints, clusters},
      {kClusters, clusters},
      {kRoutes, {"route-" + v + "-0", "route-" + v + "-1"}},
      {kListeners, listeners},
      {kRuntimes, {"runtime-0"}},
  };
  if (tls) want[kSecrets] = {"rootsecret", "tlssecret"};
  return want;
}

// The names of the resources of a response, checking each Any's type URL.
std::set<std::string> Names(const DiscoveryResponse& r) {
  std::set<std::string> names;
  for (const auto& any : r.resources()) {
    EXPECT_EQ(any.type_url(), r.type_url());
    const auto* d = ostrel::proto::ResolveType(any.type_url().substr(kPrefix.size()));
    if (d == nullptr) {
      ADD_FAILURE() << "unknown type " << any.type_url();
      continue;
    }
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    EXPECT_TRUE(ostrel::proto::UnpackAny(any, m.get()).ok());
    names.insert(ostrel::cache::GetResourceName(m.get()));
  }
  return names;
}

// Every kind saw v0 first and v2 last, versions only growing, with the
// generated resources of each version.
void CheckReceived(const std::map<std::string, std::vector<DiscoveryResponse>>& got,
                   const std::vector<std::string>& kinds, uint16_t base, bool tls) {
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    auto it = got.find(kind);
    ASSERT_NE(it, got.end());
    const auto& responses = it->second;
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.front().version_info(), "v0");
    EXPECT_EQ(responses.back().version_info(), "v2");
    for (size_t i = 1; i < responses.size(); ++i) {
      EXPECT_LT(responses[i - 1].version_info(), responses[i].version_info());
    }
    for (const auto& r : responses) {
      EXPECT_EQ(Names(r), Expected(r.version_info(), base, tls).at(kind)) << r.version_info();
    }
  }
}

std::vector<std::string> Kinds(bool tls) {
  std::vector<std::string> kinds = {kEndpoints, kClusters, kRoutes, kListeners, kRuntimes};
  if (tls) kinds.push_back(kSecrets);
  return kinds;
}

// The date-time prefix of a log record and the collector's reception time.
const std::string kDated = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
const std::string kRfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// Lines matching the patterns, in this order, with any lines between them.
// A pattern that is no regular expression matches the whole line literally
// too.
::testing::AssertionResult LinesInOrder(const std::string& text,
                                        const std::vector<std::string>& patterns) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  size_t at = 0;
  for (const auto& pattern : patterns) {
    std::regex re(pattern);
    bool found = false;
    for (; at < lines.size() && !found; ++at) {
      found = lines[at].find(pattern) != std::string::npos || std::regex_match(lines[at], re);
    }
    if (!found) {
      return ::testing::AssertionFailure() << "no line (in order) matches " << pattern << " in:\n"
                                           << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether a TCP connection to the loopback port succeeds within `timeout`.
bool WaitForAccept(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ostrel::proto::InitRegistry(); }

  // Waits until the management server listens and the gateway accepts
  // connections (its log line comes before its port is open).
  void AwaitServers(Program& program, const Ports& ports) {
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForStderr("management server listening on", kGuard))
        << program.Stderr();
    ASSERT_TRUE(program.WaitForStderr("gateway listening HTTP/1.1 on", kGuard));
    ASSERT_TRUE(WaitForAccept(ports.gateway, kGuard));
  }

  // The lines every passing run logs, in order.
  void CheckPassed(Program& program, const std::string& mode, bool tls, const Ports& ports) {
    EXPECT_EQ(program.Wait(kGuard), 0) << program.Stderr();
    std::string err = program.Stderr();
    EXPECT_TRUE(InOrder(
        err, {"waiting for the first request...\n",
              "initial snapshot {Xds:" + mode + " Version: UpstreamPort:" +
                  std::to_string(ports.upstream) + " BasePort:" + std::to_string(ports.base) +
                  " NumClusters:4 NumHTTPListeners:2 NumTCPListeners:2 NumRuntimes:1 TLS:" +
                  (tls ? "true" : "false") + "}\n",
              "executing sequence updates=3 request=5\n", "update snapshot v0\n",
              "server callbacks fetches=", "update snapshot v1\n",
              "server callbacks fetches=", "update snapshot v2\n",
              "server callbacks fetches=", "Test for " + mode + " passed!\n"}));
    EXPECT_EQ(err.find("snapshot inconsistency"), std::string::npos);
    // Dated log records.
    EXPECT_TRUE(LinesInOrder(err, {kDated + "Test for " + mode + " passed!"}));
    // Secret material never reaches the output.
    EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(program.Stdout().find("PRIVATE KEY"), std::string::npos);
  }
};

struct StreamCase {
  const char* label;
  std::string mode;
  bool tls;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class StreamModes : public EndToEnd, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamModes, ServesEveryVersion) {
  const auto& c = GetParam();
  Ports ports;
  auto args = ports.Args();
  args.insert(args.end(), {"-xds", c.mode});
  if (c.tls) args.push_back("-tls");
  Program program(args);
  AwaitServers(program, ports);

  auto channel = grpc::CreateChannel(ports.Grpc(), grpc::InsecureChannelCredentials());
  Received received;
  std::vector<std::thread> proxies;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  auto context = [&]() {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + kGuard);
    return contexts.back().get();
  };
  if (c.mode == "ads") {
    // One aggregated stream for every kind, each asked for all resources.
    auto stub = ostrel::service::discovery::v2::AggregatedDiscoveryService::NewStub(channel);
    std::shared_ptr<Stream> stream = stub->StreamAggregatedResources(context());
    std::vector<DiscoveryRequest> first;
    for (const auto& kind : Kinds(c.tls)) first.push_back(Request(kind));
    Play(stream.get(), first, &received);
  } else {
    // One stream per kind; the first request leaves the type URL to the
    // stream.
    std::vector<std::shared_ptr<Stream>> streams = {
        ostrel::api::v2::EndpointDiscoveryService::NewStub(channel)->StreamEndpoints(context()),
        ostrel::api::v2::ClusterDiscoveryService::NewStub(channel)->StreamClusters(context()),
        ostrel::api::v2::RouteDiscoveryService::NewStub(channel)->StreamRoutes(context()),
        ostrel::api::v2::ListenerDiscoveryService::NewStub(channel)->StreamListeners(context()),
        ostrel::service::discovery::v2::RuntimeDiscoveryService::NewStub(channel)->StreamRuntime(
            context()),
    };
    if (c.tls) {
      streams.push_back(
          ostrel::service::discovery::v2::SecretDiscoveryService::NewStub(channel)->StreamSecrets(
              context()));
    }
    for (auto& stream : streams) {
      proxies.emplace_back([stream, &received] { Play(stream.get(), {Request("")}, &received); });
    }
    for (auto& t : proxies) t.join();
  }

  CheckPassed(program, c.mode, c.tls, ports);
  CheckReceived(received.Get(), Kinds(c.tls), ports.base, c.tls);
  std::string err = program.Stderr();
  EXPECT_NE(err.find("*********************RESPONSE\nOnStreamResponse "), std::string::npos);
  EXPECT_EQ(err.find("stream 1 open for"), std::string::npos);  // debug only
  EXPECT_NE(program.Stdout().find("OnStreamRequest node:<id:\"test-id\""), std::string::npos)
      << program.Stdout().substr(0, 500);

  if (c.tls) {
    // The certificate secret carries fresh PEM material; listeners use SDS.
    const auto all = received.Get();
    const auto& secrets = all.at(kSecrets).back();
    for (const auto& any : secrets.resources()) {
      res::Secret s;
      ASSERT_TRUE(ostrel::proto::UnpackAny(any, &s).ok());
      if (s.name() == "tlssecret") {
        EXPECT_EQ(s.tls_certificate().private_key().inline_bytes().rfind(
                      "-----BEGIN RSA PRIVATE KEY-----", 0),
                  0u);
        EXPECT_EQ(s.tls_certificate().certificate_chain().inline_bytes().rfind(
                      "-----BEGIN CERTIFICATE-----", 0),
                  0u);
      } else {
        EXPECT_EQ(s.validation_context().trusted_ca().inline_bytes().rfind(
                      "-----BEGIN CERTIFICATE-----", 0),
                  0u);
      }
    }
    for (const auto& any : all.at(kListeners).back().resources()) {
      res::Listener l;
      ASSERT_TRUE(ostrel::proto::UnpackAny(any, &l).ok());
      EXPECT_EQ(l.filter_chains(0)
                    .tls_context()
                    .common_tls_context()
                    .tls_certificate_sds_secret_configs(0)
                    .name(),
                "tlssecret");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamModes,
                         ::testing::Values(StreamCase{"ads", "ads", false},
                                           StreamCase{"xds", "xds", false},
                                           StreamCase{"ads_tls", "ads", true},
                                           StreamCase{"xds_tls", "xds", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EndToEnd, RestModeOverTheGateway) {
  Ports ports;
  auto args = ports.Args();
  args.insert(args.end(), {"-xds=rest"});
  Program program(args);
  AwaitServers(program, ports);

  const std::map<std::string, std::string> paths = {{"/v2/discovery:clusters", kClusters},
                                                    {"/v2/discovery:endpoints", kEndpoints},
                                                    {"/v2/discovery:listeners", kListeners},
                                                    {"/v2/discovery:routes", kRoutes}};
  std::map<std::string, std::vector<DiscoveryResponse>> got;
  std::map<std::string, std::string> versions;
  for (bool running = true; running;) {
    for (const auto& [path, type] : paths) {
      std::string body = R"({"node":{"id":"test-id"},"version_info":")" + versions[path] + "\"}";
      auto r = HttpCall(ports.gateway, "POST", path, &body);
      if (!r.error.empty()) {
        running = false;  // the program has ended
        break;
      }
      if (r.status == 200) {
        DiscoveryResponse response;
        ASSERT_TRUE(ostrel::proto::FromJson(r.body, &response).ok()) << r.body;
        EXPECT_EQ(response.type_url(), type);
        versions[path] = response.version_info();
        got[type].push_back(response);
      } else {
        // Before the first snapshot: no snapshot; afterwards: up to date.
        EXPECT_TRUE(r.status == 304 || r.status == 500) << r.status << " " << r.body;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  CheckPassed(program, "rest", false, ports);
  CheckReceived(got, {kEndpoints, kClusters, kRoutes, kListeners}, ports.base, false);
  std::string err = program.Stderr();
  EXPECT_NE(err.find("FETCH REQUEST\n"), std::string::npos);
  EXPECT_NE(err.find("FETCH RESPONSE\n"), std::string::npos);
  EXPECT_EQ(err.find("server callbacks fetches=0 "), std::string::npos);
  EXPECT_NE(err.find(" requests=0\n"), std::string::npos);
}

TEST_F(EndToEnd, DebugPrintsAccessLogsAndStreamLines) {
  Ports ports;
  auto args = ports.Args();
  args.insert(args.end(), {"-debug", "-u", "1"});
  Program program(args);
  ASSERT_TRUE(program.WaitForStderr("access log server listening on", kGuard));
  AwaitServers(program, ports);

  using Message = ostrel::service::accesslog::v2::StreamAccessLogsMessage;
  Message http;
  http.mutable_identifier()->set_log_name("echo");
  auto* e = http.mutable_http_logs()->add_log_entry();
  e->mutable_request()->set_authority("example");
  e->mutable_request()->set_path("/");
  e->mutable_request()->set_scheme("http");
  e->mutable_request()->set_request_id("r1");
  e->mutable_response()->mutable_response_code()->set_value(200);
  e->mutable_common_properties()->set_upstream_cluster("c0");
  Message tcp;
  tcp.mutable_tcp_logs()->add_log_entry()->mutable_common_properties()->set_upstream_cluster("c2");
  auto sent =
      ostrel::test::testing::SendAccessLogs("127.0.0.1:" + std::to_string(ports.als), {http, tcp});
  EXPECT_TRUE(sent.status.ok()) << sent.status.error_message();
  EXPECT_EQ(sent.responses, 0);

  // The echo upstream answers on its port.
  auto echo = HttpCall(ports.upstream, "GET", "/any");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "Hi, there!\n");

  auto channel = grpc::CreateChannel(ports.Grpc(), grpc::InsecureChannelCredentials());
  auto stub = ostrel::service::discovery::v2::AggregatedDiscoveryService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
  auto stream = stub->StreamAggregatedResources(&ctx);
  Received received;
  Play(stream.get(), {Request(kClusters)}, &received);

  EXPECT_EQ(program.Wait(kGuard), 0) << program.Stderr();
  std::string err = program.Stderr();
  EXPECT_TRUE(InOrder(err, {"stream 1 open for \n", "update snapshot v0\n"}));
  EXPECT_TRUE(LinesInOrder(err, {"update snapshot v0",
                                 kDated + R"(\[echo)" + kRfc3339 + R"(\] example / http 200 r1 c0)",
                                 kDated + R"(\[echo)" + kRfc3339 + R"(\] tcp <nil> c2)",
                                 // The ACK of the v0 response may land before the report.
                                 kDated + "server callbacks fetches=0 requests=[12]"}));
  EXPECT_NE(err.find("Test for ads passed!\n"), std::string::npos);
}

TEST_F(EndToEnd, AccessLogsDiscardedWithoutDebug) {
  Ports ports;
  auto args = ports.Args();
  args.insert(args.end(), {"-u", "1", "-xds", "custom"});
  Program program(args);
  AwaitServers(program, ports);
  ASSERT_TRUE(program.WaitForStderr("access log server listening on", kGuard));
  using Message = ostrel::service::accesslog::v2::StreamAccessLogsMessage;
  Message tcp;
  tcp.mutable_tcp_logs()->add_log_entry()->mutable_common_properties()->set_upstream_cluster(
      "c-unseen");
  EXPECT_TRUE(ostrel::test::testing::SendAccessLogs("127.0.0.1:" + std::to_string(ports.als), {tcp})
                  .status.ok());

  // A unary fetch is a first request too.
  auto channel = grpc::CreateChannel(ports.Grpc(), grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  DiscoveryResponse response;
  // The fetch's request hook releases the driver, which may store v0 before
  // the cache is asked: the fetch may fail (no snapshot yet) or get v0.
  auto status = ostrel::api::v2::ClusterDiscoveryService::NewStub(channel)->FetchClusters(
      &ctx, Request(""), &response);
  EXPECT_TRUE(status.ok() ? response.version_info() == "v0"
                          : status.error_message().find("missing snapshot") != std::string::npos)
      << status.error_message() << " " << response.version_info();

  EXPECT_EQ(program.Wait(kGuard), 0) << program.Stderr();
  std::string err = program.Stderr();
  EXPECT_EQ(err.find("c-unseen"), std::string::npos);
  EXPECT_TRUE(
      InOrder(err, {"FETCH REQUEST\n", "update snapshot v0\n",
                    "server callbacks fetches=1 requests=0\n", "Test for custom passed!\n"}));
}

TEST_F(EndToEnd, NoUpdatesPassesAfterFirstRequest) {
  Ports ports;
  auto args = ports.Args();
  args.insert(args.end(), {"-u", "0", "-r", "9"});
  Program program(args);
  AwaitServers(program, ports);
  const std::string fetch = R"({"node":{"id":"test-id"}})";
  auto r = HttpCall(ports.gateway, "POST", "/v2/discovery:clusters", &fetch);
  // The fetch fires the first-request signal before its reply is written, and
  // with no updates the program may end before the reply (500, no snapshot)
  // reaches the client.
  EXPECT_TRUE(r.status == 500 || r.status == 0) << r.status;
  EXPECT_EQ(program.Wait(kGuard), 0) << program.Stderr();
  std::string err = program.Stderr();
  EXPECT_TRUE(InOrder(err, {"executing sequence updates=0 request=9\n", "Test for ads passed!\n"}));
  EXPECT_EQ(err.find("update snapshot"), std::string::npos);
}

TEST_F(EndToEnd, TakenGrpcPortExitsWithStatusOne) {
  for (const char* flag : {"-port", "-als"}) {
    SCOPED_TRACE(flag);
    TakenPort taken;
    Ports ports;
    auto args = ports.Args();
    args.insert(args.end(), {flag, std::to_string(taken.port())});
    Program program(args);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.Wait(kGuard), 1) << program.Stderr();
    EXPECT_NE(program.Stderr().find("listen tcp :" + std::to_string(taken.port()) +
                                    ": bind: Address already in use\n"),
              std::string::npos)
        << program.Stderr();
  }
}

TEST_F(EndToEnd, TakenHttpPortIsOnlyLogged) {
  for (const char* flag : {"-upstream", "-gateway"}) {
    SCOPED_TRACE(flag);
    TakenPort taken;
    Ports ports;
    auto args = ports.Args();
    args.insert(args.end(), {flag, std::to_string(taken.port()), "-u", "0"});
    Program program(args);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForStderr("Address already in use\n", kGuard)) << program.Stderr();
    EXPECT_TRUE(LinesInOrder(
        program.Stderr(),
        {kDated + "listen tcp :" + std::to_string(taken.port()) + ": .*Address already in use"}));
    ASSERT_TRUE(program.WaitForStderr("management server listening on", kGuard));
    auto channel = grpc::CreateChannel(ports.Grpc(), grpc::InsecureChannelCredentials());
    grpc::ClientContext ctx;
    DiscoveryResponse response;
    ostrel::api::v2::ClusterDiscoveryService::NewStub(channel)->FetchClusters(&ctx, Request(""),
                                                                              &response);
    EXPECT_EQ(program.Wait(kGuard), 0) << program.Stderr();
    EXPECT_NE(program.Stderr().find("Test for ads passed!\n"), std::string::npos);
  }
}

TEST_F(EndToEnd, CommandLineErrorsExitWithStatusTwo) {
  const std::string usage_head = std::string("Usage of ") + kBinary + ":\n  -als uint\n";
  struct Case {
    std::vector<std::string> args;
    std::string first;  // what standard error starts with
  };
  const std::vector<Case> cases = {
      {{"-h"}, usage_head},
      {{"-help"}, usage_head},
      {{"-nope"}, "flag provided but not defined: -nope\n" + usage_head},
      {{"-port", "many"}, "invalid value \"many\" for flag -port: parse error\n" + usage_head},
      {{"-u"}, "flag needs an argument: -u\n" + usage_head},
      {{"-clusters", "0", "-tcp", "1", "-http", "0"},
       "invalid option values: -clusters must be at least 1 when -http or -tcp is above 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Program program(c.args);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.Wait(kGuard), 2);
    std::string err = program.Stderr();
    EXPECT_EQ(err.substr(0, c.first.size()), c.first);
    // Nothing was started.
    EXPECT_EQ(err.find("listening"), std::string::npos);
    EXPECT_EQ(program.Stdout(), "");
  }
}

}  // namespace
