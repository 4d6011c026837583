// Fan-out benchmark (run on demand): N aggregated streams from real gRPC
// clients in another process, a snapshot of C clusters and their load
// assignments. Measures, for the discovery server and for a bare callback
// server that sends the same pre-encoded bytes, the time from publishing
// until every stream has its cluster and endpoint responses, and the
// resident memory per idle stream.
//
//   ostrel_server_fanout [--streams=N] [--clusters=C] [--channels=K]
//
// The program re-executes itself: once per measured server (--mode=variant,
// output of the server silenced) and, from each of those, once for the
// clients (--mode=client).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/service/discovery/v2/ads.grpc.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/server/server.h"

namespace {

using Bytes = grpc::ByteBuffer;
using ostrel::api::v2::DiscoveryRequest;
using ostrel::api::v2::DiscoveryResponse;
namespace v2 = ostrel::api::v2;

constexpr char kNode[] = "bench";
constexpr char kMethod[] =
    "/ostrel.service.discovery.v2.AggregatedDiscoveryService/StreamAggregatedResources";

struct Options {
  std::string mode = "orchestrate";
  std::string variant;
  std::string self;
  std::string result;
  int streams = 1000;
  int clusters = 100;
  int channels = 0;  // 0: one per 500 streams
  int port = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  o.self = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = value("--mode=")) o.mode = v;
    else if (auto v = value("--variant=")) o.variant = v;
    else if (auto v = value("--result=")) o.result = v;
    else if (auto v = value("--streams=")) o.streams = std::atoi(v);
    else if (auto v = value("--clusters=")) o.clusters = std::atoi(v);
    else if (auto v = value("--channels=")) o.channels = std::atoi(v);
    else if (auto v = value("--port=")) o.port = std::atoi(v);
    else {
      std::cerr << "unknown argument " << a << "\n";
      std::exit(2);
    }
  }
  if (o.channels <= 0) o.channels = std::max(1, o.streams / 500);
  return o;
}

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

Bytes ToBytes(const std::string& s) {
  grpc::Slice slice(s);
  return Bytes(&slice, 1);
}

// The snapshot's resources: EDS clusters and one load assignment each.
void MakeResources(int clusters, std::vector<pkg::cache::ResourcePtr>* cs,
                   std::vector<pkg::cache::ResourcePtr>* es) {
  for (int i = 0; i < clusters; ++i) {
    std::string name = "cluster-" + std::to_string(i);
    auto c = std::make_shared<v2::Cluster>();
    c->set_name(name);
    c->set_type(v2::Cluster::EDS);
    c->mutable_connect_timeout()->set_seconds(5);
    c->mutable_eds_cluster_config()->set_service_name(name);
    c->mutable_eds_cluster_config()->mutable_eds_config()->mutable_ads();
    cs->push_back(c);
    auto e = std::make_shared<v2::ClusterLoadAssignment>();
    e->set_cluster_name(name);
    auto* locality = e->add_endpoints();
    for (int j = 0; j < 2; ++j) {
      auto* sa = locality->add_lb_endpoints()
                     ->mutable_endpoint()
                     ->mutable_address()
                     ->mutable_socket_address();
      sa->set_address("127.0.0.1");
      sa->set_port_value(18080 + j);
    }
    es->push_back(e);
  }
}

// ---------------------------------------------------------------------------
// Baseline: a bare callback server writing the same pre-encoded responses.

class BaselineStream;

struct Baseline {
  std::mutex mu;
  std::vector<BaselineStream*> streams;
  std::atomic<long> requests{0};
  Bytes cluster_response;
  Bytes endpoint_response;
};

class BaselineStream : public grpc::ServerBidiReactor<Bytes, Bytes> {
 public:
  explicit BaselineStream(Baseline* b) : b_(b) { StartRead(&in_); }
  void Publish() {
    out_ = b_->cluster_response;
    StartWrite(&out_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    b_->requests.fetch_add(1);
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    if (ok && ++written_ == 1) {
      out_ = b_->endpoint_response;
      StartWrite(&out_);
    }
  }
  void OnDone() override {}  // the process ends without tearing streams down

 private:
  Baseline* b_;
  Bytes in_, out_;
  int written_ = 0;
};

using AdsRaw =
    ostrel::service::discovery::v2::AggregatedDiscoveryService::
        WithRawCallbackMethod_StreamAggregatedResources<
            ostrel::service::discovery::v2::AggregatedDiscoveryService::
                WithRawCallbackMethod_DeltaAggregatedResources<
                    ostrel::service::discovery::v2::AggregatedDiscoveryService::Service>>;

class BaselineService : public AdsRaw {
 public:
  explicit BaselineService(Baseline* b) : b_(b) {}
  grpc::ServerBidiReactor<Bytes, Bytes>* StreamAggregatedResources(
      grpc::CallbackServerContext*) override {
    auto* s = new BaselineStream(b_);
    std::lock_guard<std::mutex> lock(b_->mu);
    b_->streams.push_back(s);
    return s;
  }

 private:
  Baseline* b_;
};

// No-op hooks, as an embedder with callbacks would have.
class NoopCallbacks : public pkg::server::Callbacks {
 public:
  absl::Status OnFetchRequest(const pkg::server::CallContext&, const DiscoveryRequest&) override {
    return absl::OkStatus();
  }
  void OnFetchResponse(const DiscoveryRequest&, const DiscoveryResponse*) override {}
  void OnStreamClosed(int64_t) override {}
  absl::Status OnStreamOpen(const pkg::server::CallContext&, int64_t,
                            const std::string&) override {
    return absl::OkStatus();
  }
  absl::Status OnStreamRequest(int64_t, const DiscoveryRequest&) override {
    return absl::OkStatus();
  }
  void OnStreamResponse(int64_t, const DiscoveryRequest&, const DiscoveryResponse&) override {}
};

// ---------------------------------------------------------------------------
// Variant: one measured server with its client process.

struct ClientProcess {
  pid_t pid = -1;
  FILE* out = nullptr;

  void Start(const Options& o, int port) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::string a1 = "--mode=client", a2 = "--port=" + std::to_string(port),
                  a3 = "--streams=" + std::to_string(o.streams),
                  a4 = "--channels=" + std::to_string(o.channels);
      execl(o.self.c_str(), o.self.c_str(), a1.c_str(), a2.c_str(), a3.c_str(), a4.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  bool Expect(const std::string& word) {
    char line[256];
    if (!fgets(line, sizeof line, out)) return false;
    return word + "\n" == line;
  }
  void Stop() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

int RunVariant(const Options& o) {
  std::vector<pkg::cache::ResourcePtr> clusters, endpoints;
  MakeResources(o.clusters, &clusters, &endpoints);

  std::shared_ptr<pkg::cache::SnapshotCache> cache;
  std::shared_ptr<pkg::server::Server> server;
  Baseline baseline;
  std::unique_ptr<BaselineService> baseline_service;
  const bool real = o.variant != "baseline";
  if (real) {
    cache = pkg::cache::NewSnapshotCache(true, std::make_shared<pkg::cache::IDHash>(), nullptr);
    std::shared_ptr<pkg::server::Callbacks> callbacks;
    if (o.variant == "server") callbacks = std::make_shared<NoopCallbacks>();
    server = pkg::server::NewServer(cache, callbacks);
  } else {
    DiscoveryResponse c, e;
    for (const auto& r : clusters) {
      auto* any = c.add_resources();
      any->set_type_url(std::string(pkg::cache::ClusterTypeURL));
      any->set_value(Encode(*r));
    }
    c.set_version_info("v1");
    c.set_type_url(std::string(pkg::cache::ClusterTypeURL));
    c.set_nonce("1");
    for (const auto& r : endpoints) {
      auto* any = e.add_resources();
      any->set_type_url(std::string(pkg::cache::EndpointTypeURL));
      any->set_value(Encode(*r));
    }
    e.set_version_info("v1");
    e.set_type_url(std::string(pkg::cache::EndpointTypeURL));
    e.set_nonce("2");
    baseline.cluster_response = ToBytes(Encode(c));
    baseline.endpoint_response = ToBytes(Encode(e));
    baseline_service = std::make_unique<BaselineService>(&baseline);
  }

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 1000000);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  if (real) {
    pkg::server::RegisterServices(builder, *server);
  } else {
    builder.RegisterService(baseline_service.get());
  }
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  // The snapshot is built (and its resources encoded) before the clock runs.
  pkg::cache::Snapshot snapshot = pkg::cache::NewSnapshot("v1", endpoints, clusters, {}, {}, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss0 = ResidentBytes();

  ClientProcess client;
  client.Start(o, port);
  if (!client.Expect("OPEN")) return 1;
  const long want = 2L * o.streams;
  for (;;) {
    long have = 0;
    if (real) {
      auto info = cache->GetStatusInfo(kNode);
      have = info ? info->GetNumWatches() : 0;
    } else {
      have = baseline.requests.load();
    }
    if (have >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss1 = ResidentBytes();

  auto t0 = std::chrono::steady_clock::now();
  if (real) {
    (void)cache->SetSnapshot(kNode, snapshot);
  } else {
    std::lock_guard<std::mutex> lock(baseline.mu);
    for (auto* s : baseline.streams) s->Publish();
  }
  if (!client.Expect("ALL")) return 1;
  auto t1 = std::chrono::steady_clock::now();
  double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  {
    std::ofstream result(o.result);
    result << ms << " " << static_cast<double>(rss1 - rss0) / o.streams << "\n";
  }
  client.Stop();
  std::_Exit(0);  // skip tearing down thousands of streams
}

// ---------------------------------------------------------------------------
// Client: N streams over K connections, two requests each.

struct ClientState {
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0;
  int complete = 0;
  Bytes cluster_request;
  Bytes endpoint_request;
};

class ClientStream : public grpc::ClientBidiReactor<Bytes, Bytes> {
 public:
  ClientStream(ClientState* s, grpc::GenericStub* stub) : s_(s) {
    stub->PrepareBidiStreamingCall(&ctx_, kMethod, grpc::StubOptions(), this);
    out_ = s_->cluster_request;
    StartWrite(&out_);
    StartRead(&in_);
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return;
    if (++written_ == 1) {
      out_ = s_->endpoint_request;
      StartWrite(&out_);
      return;
    }
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->opened;
    s_->cv.notify_all();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (++read_ == 2) {
      std::lock_guard<std::mutex> lock(s_->mu);
      ++s_->complete;
      s_->cv.notify_all();
    }
    StartRead(&in_);
  }
  void OnDone(const grpc::Status&) override {}

 private:
  ClientState* s_;
  grpc::ClientContext ctx_;
  Bytes in_, out_;
  int written_ = 0;
  int read_ = 0;
};

int RunClient(const Options& o) {
  ClientState state;
  DiscoveryRequest c, e;
  c.mutable_node()->set_id(kNode);
  c.set_type_url(std::string(pkg::cache::ClusterTypeURL));
  e.mutable_node()->set_id(kNode);
  e.set_type_url(std::string(pkg::cache::EndpointTypeURL));
  state.cluster_request = ToBytes(Encode(c));
  state.endpoint_request = ToBytes(Encode(e));

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < o.channels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("ostrel.bench.channel", i);
    args.SetMaxReceiveMessageSize(-1);
    channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(o.port),
                                                 grpc::InsecureChannelCredentials(), args));
    stubs.push_back(std::make_unique<grpc::GenericStub>(channels.back()));
  }
  std::vector<std::unique_ptr<ClientStream>> streams;
  streams.reserve(o.streams);
  for (int i = 0; i < o.streams; ++i) {
    streams.push_back(std::make_unique<ClientStream>(&state, stubs[i % o.channels].get()));
  }
  {
    std::unique_lock<std::mutex> lock(state.mu);
    state.cv.wait(lock, [&] { return state.opened == o.streams; });
  }
  std::printf("OPEN\n");
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> lock(state.mu);
    state.cv.wait(lock, [&] { return state.complete == o.streams; });
  }
  std::printf("ALL\n");
  std::fflush(stdout);
  for (;;) pause();  // killed by the variant
}

// ---------------------------------------------------------------------------

bool RunOne(const Options& o, const std::string& variant, double* ms, double* per_stream) {
  std::string result = "/tmp/ostrel_fanout_" + std::to_string(getpid()) + "_" + variant;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string a1 = "--mode=variant", a2 = "--variant=" + variant, a3 = "--result=" + result,
                a4 = "--streams=" + std::to_string(o.streams),
                a5 = "--clusters=" + std::to_string(o.clusters),
                a6 = "--channels=" + std::to_string(o.channels);
    execl(o.self.c_str(), o.self.c_str(), a1.c_str(), a2.c_str(), a3.c_str(), a4.c_str(),
          a5.c_str(), a6.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(result);
  bool ok = static_cast<bool>(in >> *ms >> *per_stream);
  unlink(result.c_str());
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Orchestrate(const Options& o) {
  std::printf("fan-out: %d aggregated streams over %d connections, %d clusters + %d load "
              "assignments\n",
              o.streams, o.channels, o.clusters, o.clusters);
  struct Row {
    std::string variant, label;
    double ms = 0, per_stream = 0;
  };
  std::vector<Row> rows = {{"baseline", "bare callback server", 0, 0},
                           {"server", "discovery server, hooks set", 0, 0},
                           {"server-nohooks", "discovery server, no hooks", 0, 0}};
  for (Row& r : rows) {
    if (!RunOne(o, r.variant, &r.ms, &r.per_stream)) {
      std::printf("%s: run failed\n", r.label.c_str());
      return 1;
    }
    std::printf("%-30s fan-out %9.1f ms   idle stream %8.0f bytes\n", r.label.c_str(), r.ms,
                r.per_stream);
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::printf("%-30s fan-out ratio %.2f   memory ratio %.2f\n", rows[i].label.c_str(),
                rows[i].ms / rows[0].ms, rows[i].per_stream / rows[0].per_stream);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.mode == "client") return RunClient(o);
  if (o.mode == "variant") return RunVariant(o);
  return Orchestrate(o);
}
