// Fan-out benchmark (run on demand): one snapshot pushed to many idle
// aggregated streams, for the discovery server and for a bare callback-API
// gRPC server that sends every stream the same pre-encoded bytes.
//
//   ostrel_server_fanout [--points=N:C,...] [--rounds=R] [--clients=P]
//                        [--hooks=0|1] [--push-threads=T] [--settle-ms=MS]
//                        [--named] [--per-kind] [--subsets=K:S]
//                        [--only=discovery|bare] [--perf=FILE]
//
// Workloads:
//   default     aggregated streams that name no cluster (the whole table);
//   --named     aggregated streams that name all C clusters; every stream has
//               its own node id, which the server's node hash maps to the one
//               snapshot (a fleet of proxies of one service), so no two
//               requests are byte-identical; the bare server sends the same
//               bytes as in the default workload;
//   --per-kind  cluster streams (not aggregated), each naming all C clusters,
//               with their own node ids; the bare server decodes each
//               stream's request and sends it the bytes of its names, encoded
//               once per distinct name list at the push;
//   --subsets=K:S  with --per-kind: stream i names the S clusters of subset
//               i % K (subset k: clusters k*S .. k*S+S-1, modulo C).
//
// Per point (N streams, C clusters of about 83 bytes) and per run:
//   - a server process (the discovery server over a snapshot cache in
//     aggregated mode, or the bare server) listens on 127.0.0.1 port 0;
//   - P client processes (default 10) open N aggregated streams over N/100
//     TCP connections; each stream sends one cluster request and idles with
//     a read pending;
//   - once the server holds N idle streams (N open watches, or N requests
//     read), the snapshot of C clusters is stored with SetSnapshot (the bare
//     server starts its writes instead);
//   - fan-out time: from that call to the moment the last stream holds its
//     complete response. Each client process verifies the first response it
//     receives field by field (version, type URL, nonce "1", every cluster
//     exactly once, equal to the one stored) and requires every other
//     response to be byte-identical to it; a second response on a stream
//     counts as a failure;
//   - memory per idle stream = (server RSS with N idle streams - server RSS
//     before any stream) / N; RSS after the push is read once every stream
//     has its response and the server had --settle-ms to settle.
// The discovery server and the bare server alternate (ABAB...), --rounds
// runs each (at least 3); medians and the ratios discovery / bare are
// printed. Both are driven by the same client program with the same streams,
// connections and processes, and send the same bytes.
//
// --only runs one variant; --perf records the server with `perf record -g`
// during the push into FILE.<variant> (profiling only; it slows the server).
//
// The program re-executes itself for the server (--mode=server) and the
// clients (--mode=client). Every wait is bounded (--timeout-s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "bench/support/flags.h"
#include "bench/support/noop_callbacks.h"
#include "ostrel/api/v2/cds.grpc.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/service/discovery/v2/ads.grpc.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/server/server.h"

namespace {

using Bytes = grpc::ByteBuffer;
using ostrel::api::v2::DiscoveryRequest;
using ostrel::api::v2::DiscoveryResponse;
namespace v2 = ostrel::api::v2;

constexpr char kNode[] = "bench";
constexpr char kVersion[] = "v1";
constexpr char kMethod[] =
    "/ostrel.service.discovery.v2.AggregatedDiscoveryService/StreamAggregatedResources";
constexpr char kClusterMethod[] = "/ostrel.api.v2.ClusterDiscoveryService/StreamClusters";
// Control pipes of the server process.
constexpr int kControlIn = 3;
constexpr int kControlOut = 4;

struct Options {
  std::string mode = "orchestrate";
  std::string self;
  std::string variant;                                    // server mode
  std::string points = "1000:100,10000:1000,10000:5000";  // orchestrate
  int streams = 1000;
  int clusters = 100;
  int connections = 0;  // 0: max(1, N/100)
  int clients = 10;
  int rounds = 3;
  int hooks = 1;
  int push_threads = 8;
  int settle_ms = 500;
  int timeout_s = 120;
  int port = 0;
  std::string only;       // run just this variant (for profiling)
  std::string perf;       // record the server with perf during the push into this file
  bool named = false;     // streams name their clusters
  bool per_kind = false;  // cluster streams instead of aggregated ones (implies named)
  int subset_count = 0;   // with per_kind: this many distinct subsets ...
  int subset_size = 0;    // ... of this many names; 0: every stream names all C
  int client_index = 0;   // client mode: which process (for distinct node ids)
};

Options Parse(int argc, char** argv) {
  Options o;
  o.self = argv[0];
  using ostrel::bench::IntFlag;
  using ostrel::bench::TextFlag;
  ostrel::bench::ParseFlags(
      argc, argv,
      {
          TextFlag("--mode=", &o.mode),
          TextFlag("--variant=", &o.variant),
          TextFlag("--points=", &o.points),
          IntFlag("--streams=", &o.streams),
          IntFlag("--clusters=", &o.clusters),
          IntFlag("--connections=", &o.connections),
          IntFlag("--clients=", &o.clients),
          IntFlag("--rounds=", &o.rounds),
          IntFlag("--hooks=", &o.hooks),
          IntFlag("--push-threads=", &o.push_threads),
          IntFlag("--settle-ms=", &o.settle_ms),
          IntFlag("--timeout-s=", &o.timeout_s),
          IntFlag("--port=", &o.port),
          TextFlag("--only=", &o.only),
          TextFlag("--perf=", &o.perf),
          IntFlag("--client-index=", &o.client_index),
          {"--named", [&o](const char*) { o.named = true; }},
          {"--per-kind", [&o](const char*) { o.per_kind = o.named = true; }},
          {"--subsets=",
           [&o](const char* v) {
             if (std::sscanf(v, "%d:%d", &o.subset_count, &o.subset_size) != 2 ||
                 o.subset_count <= 0 || o.subset_size <= 0) {
               std::fprintf(stderr, "bad --subsets %s\n", v);
               std::exit(2);
             }
           }},
      });
  o.rounds = std::max(1, o.rounds);
  o.clients = std::max(1, o.clients);
  o.push_threads = std::max(1, o.push_threads);
  o.timeout_s = std::max(1, o.timeout_s);
  if (o.subset_count > 0 && !o.per_kind) {
    std::fprintf(stderr, "--subsets needs --per-kind\n");
    std::exit(2);
  }
  return o;
}

std::string ClusterName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "cluster-%06d", i);
  return name;
}

// The names stream `stream` requests: none (default workload), all C, or
// its subset.
std::vector<std::string> StreamNames(const Options& o, int clusters, int stream) {
  std::vector<std::string> out;
  if (!o.named) return out;
  if (o.subset_count == 0) {
    for (int i = 0; i < clusters; ++i) out.push_back(ClusterName(i));
    return out;
  }
  const int k = stream % o.subset_count;
  for (int j = 0; j < o.subset_size; ++j)
    out.push_back(ClusterName((k * o.subset_size + j) % clusters));
  return out;
}

// Maps every node id to the one snapshot of the run.
class FleetHash : public ostrel::cache::NodeHash {
 public:
  std::string ID(const ostrel::api::v2::core::Node*) const override { return "bench"; }
};

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The snapshot's clusters: EDS clusters of about 83 encoded bytes each.
std::vector<ostrel::cache::ResourcePtr> MakeClusters(int count) {
  std::vector<ostrel::cache::ResourcePtr> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string name = ClusterName(i);
    auto c = std::make_shared<v2::Cluster>();
    c->set_name(name);
    c->set_alt_stat_name("bench-" + name);
    c->set_type(v2::Cluster::EDS);
    c->mutable_connect_timeout()->set_seconds(5);
    c->mutable_eds_cluster_config()->set_service_name(name);
    c->mutable_eds_cluster_config()->mutable_eds_config()->mutable_ads();
    c->mutable_dns_refresh_rate()->set_seconds(10);
    c->mutable_cleanup_interval()->set_seconds(30);
    c->set_respect_dns_ttl(true);
    c->set_drain_connections_on_host_removal(true);
    out.push_back(std::move(c));
  }
  return out;
}

std::string Deterministic(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// Reads one line from `fd` within `timeout_ms`; false on timeout or EOF.
bool ReadLine(int fd, std::string* line, int timeout_ms) {
  line->clear();
  const int64_t deadline = NowNs() + int64_t{timeout_ms} * 1000000;
  for (;;) {
    int64_t left = (deadline - NowNs()) / 1000000;
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

void WriteLine(int fd, const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------------------
// Bare server: the response is encoded once at start-up (version, resources,
// type URL) into one refcounted slice; per stream only the nonce field is
// encoded, and the write is a two-slice ByteBuffer of references. With
// --per-kind, it decodes each stream's first request and files the stream
// under its name list; the push encodes each distinct list's body once, as
// the discovery server answers it (the named resources in the order it gives
// them), and sends each stream its list's body.

class BareStream;

struct Bare {
  bool per_kind = false;
  std::mutex mu;
  std::vector<BareStream*> streams;
  std::atomic<long> subscribed{0};
  grpc::Slice body;
  // per_kind: the distinct name lists, by their names joined with '\0', and
  // their bodies, built at the push.
  std::map<std::string, int> list_ids;
  std::vector<std::vector<std::string>> lists;
  std::vector<grpc::Slice> bodies;

  int ListOf(const DiscoveryRequest& request) {
    std::string key;
    for (const auto& name : request.resource_names()) {
      key += name;
      key.push_back('\0');
    }
    std::lock_guard<std::mutex> lock(mu);
    auto [it, added] = list_ids.emplace(std::move(key), static_cast<int>(lists.size()));
    if (added) lists.emplace_back(request.resource_names().begin(), request.resource_names().end());
    return it->second;
  }
};

class BareStream : public grpc::ServerBidiReactor<Bytes, Bytes> {
 public:
  explicit BareStream(Bare* b) : b_(b) { StartRead(&in_); }

  void Push(int64_t nonce) {
    std::string field = "\x2a";  // field 5 (nonce), length-delimited
    std::string text = std::to_string(nonce);
    field.push_back(static_cast<char>(text.size()));
    field += text;
    grpc::Slice slices[2] = {b_->per_kind ? b_->bodies[list_] : b_->body, grpc::Slice(field)};
    out_ = Bytes(slices, 2);
    StartWrite(&out_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    if (!subscribed_) {
      if (b_->per_kind) {
        std::vector<grpc::Slice> slices;
        std::string bytes;
        if (in_.Dump(&slices).ok()) {
          for (const auto& sl : slices)
            bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
        }
        DiscoveryRequest request;
        if (!request.ParseFromString(bytes)) {
          Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad request"));
          return;
        }
        list_ = b_->ListOf(request);
      }
      subscribed_ = true;
      b_->subscribed.fetch_add(1);
    }
    in_.Clear();
    StartRead(&in_);
  }
  void OnWriteDone(bool) override {}
  void OnDone() override {}  // the process ends without tearing streams down

 private:
  Bare* b_;
  Bytes in_, out_;
  bool subscribed_ = false;
  int list_ = 0;
};

using AdsRaw = ostrel::service::discovery::v2::AggregatedDiscoveryService::
    WithRawCallbackMethod_StreamAggregatedResources<
        ostrel::service::discovery::v2::AggregatedDiscoveryService::
            WithRawCallbackMethod_DeltaAggregatedResources<
                ostrel::service::discovery::v2::AggregatedDiscoveryService::Service>>;
using CdsRaw = v2::ClusterDiscoveryService::WithRawCallbackMethod_StreamClusters<
    v2::ClusterDiscoveryService::WithRawCallbackMethod_DeltaClusters<
        v2::ClusterDiscoveryService::WithRawCallbackMethod_FetchClusters<
            v2::ClusterDiscoveryService::Service>>>;

// A new bare stream, listed for the push.
BareStream* NewBareStream(Bare* b) {
  auto* s = new BareStream(b);
  std::lock_guard<std::mutex> lock(b->mu);
  b->streams.push_back(s);
  return s;
}

class BareClusterService : public CdsRaw {
 public:
  explicit BareClusterService(Bare* b) : b_(b) {}
  grpc::ServerBidiReactor<Bytes, Bytes>* StreamClusters(grpc::CallbackServerContext*) override {
    return NewBareStream(b_);
  }

 private:
  Bare* b_;
};

// The body the discovery server sends for `names` from `table` (version,
// resources, type URL; no nonce): fewer distinct names than resources are
// looked up in the order of their set, otherwise the table is walked.
std::string NamedBody(const ostrel::cache::ResourceTable& table,
                      const std::vector<std::string>& names) {
  DiscoveryResponse r;
  r.set_version_info(kVersion);
  auto add = [&](const ostrel::cache::ResourceEntry& entry) {
    auto* any = r.add_resources();
    any->set_type_url(std::string(ostrel::cache::ClusterTypeURL));
    any->set_value(*entry.encoded());
  };
  const std::unordered_set<std::string> set(names.begin(), names.end());
  if (set.size() < table.size()) {
    for (const auto& name : set) {
      auto it = table.find(name);
      if (it != table.end()) add(it->second);
    }
  } else {
    for (const auto& [name, entry] : table) {
      if (set.count(name) != 0) add(entry);
    }
  }
  r.set_type_url(std::string(ostrel::cache::ClusterTypeURL));
  return Deterministic(r);
}

class BareService : public AdsRaw {
 public:
  explicit BareService(Bare* b) : b_(b) {}
  grpc::ServerBidiReactor<Bytes, Bytes>* StreamAggregatedResources(
      grpc::CallbackServerContext*) override {
    return NewBareStream(b_);
  }

 private:
  Bare* b_;
};

using ostrel::bench::NoopCallbacks;

int RunServer(const Options& o) {
  const bool bare_variant = o.variant == "bare";
  std::vector<ostrel::cache::ResourcePtr> clusters = MakeClusters(o.clusters);
  // Built (and its resources encoded) before any measurement.
  ostrel::cache::Snapshot snapshot = ostrel::cache::NewSnapshot(kVersion, {}, clusters, {}, {}, {});

  std::shared_ptr<ostrel::cache::SnapshotCache> cache;
  std::shared_ptr<ostrel::server::Server> server;
  Bare bare;
  bare.per_kind = o.per_kind;
  std::unique_ptr<BareService> bare_service;
  std::unique_ptr<BareClusterService> bare_cluster_service;
  if (bare_variant) {
    // The bytes the discovery server sends, in its order (the table's), less
    // the nonce.
    DiscoveryResponse r;
    r.set_version_info(kVersion);
    const ostrel::cache::ResourceTable* table =
        snapshot.GetResources(ostrel::cache::ClusterTypeURL);
    for (const auto& [name, entry] : *table) {
      auto* any = r.add_resources();
      any->set_type_url(std::string(ostrel::cache::ClusterTypeURL));
      any->set_value(*entry.encoded());  // the snapshot's own encoding
    }
    r.set_type_url(std::string(ostrel::cache::ClusterTypeURL));
    bare.body = grpc::Slice(Deterministic(r));
    bare_service = std::make_unique<BareService>(&bare);
    bare_cluster_service = std::make_unique<BareClusterService>(&bare);
  } else {
    std::shared_ptr<ostrel::cache::NodeHash> hash;
    if (o.named) {
      hash = std::make_shared<FleetHash>();
    } else {
      hash = std::make_shared<ostrel::cache::IDHash>();
    }
    // Aggregated mode for aggregated streams only.
    cache = ostrel::cache::NewSnapshotCache(!o.per_kind, std::move(hash), nullptr);
    std::shared_ptr<ostrel::server::Callbacks> callbacks;
    if (o.hooks != 0) callbacks = std::make_shared<NoopCallbacks>();
    server = ostrel::server::NewServer(cache, callbacks);
  }

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 1000000);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  if (bare_variant) {
    builder.RegisterService(bare_service.get());
    builder.RegisterService(bare_cluster_service.get());
  } else {
    ostrel::server::RegisterServices(builder, *server);
  }
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server || port == 0) return 1;
  WriteLine(kControlOut, "PORT " + std::to_string(port));

  const int64_t deadline = NowNs() + int64_t{o.timeout_s} * 1000000000;
  for (;;) {
    long have = 0;
    if (bare_variant) {
      have = bare.subscribed.load();
    } else if (auto info = cache->GetStatusInfo(kNode)) {
      have = info->GetNumWatches();
    }
    if (have >= o.streams) break;
    if (NowNs() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  WriteLine(kControlOut, "SUBSCRIBED");

  std::string line;
  if (!ReadLine(kControlIn, &line, o.timeout_s * 1000) || line != "PUSH") return 1;
  const int64_t t0 = NowNs();
  if (bare_variant) {
    std::vector<BareStream*> streams;
    {
      std::lock_guard<std::mutex> lock(bare.mu);
      streams = bare.streams;
    }
    if (bare.per_kind) {
      // Once per distinct name list; no stream registers any more.
      const ostrel::cache::ResourceTable* table =
          snapshot.GetResources(ostrel::cache::ClusterTypeURL);
      std::lock_guard<std::mutex> lock(bare.mu);
      for (const auto& names : bare.lists) bare.bodies.emplace_back(NamedBody(*table, names));
    }
    const std::size_t threads = std::min<std::size_t>(o.push_threads, streams.size());
    std::vector<std::thread> pushers;
    for (std::size_t t = 0; t < threads; ++t) {
      pushers.emplace_back([&streams, t, threads] {
        for (std::size_t i = t; i < streams.size(); i += threads) streams[i]->Push(1);
      });
    }
    for (auto& p : pushers) p.join();
  } else {
    (void)cache->SetSnapshot(kNode, snapshot);
  }
  const int64_t t1 = NowNs();
  WriteLine(kControlOut, "PUSHED " + std::to_string(t0) + " " + std::to_string(t1));
  // Stay up until killed (bounded).
  ReadLine(kControlIn, &line, o.timeout_s * 1000);
  std::_Exit(0);  // skip tearing down thousands of streams
}

// ---------------------------------------------------------------------------
// Client: streams over a few connections, one cluster request each.

struct Verifier {
  // Every cluster when `names` is empty, else the named ones.
  Verifier(int clusters, const std::vector<std::string>& names) {
    const std::set<std::string> wanted(names.begin(), names.end());
    for (const auto& c : MakeClusters(clusters)) {
      std::string name = ostrel::cache::GetResourceName(c.get());
      if (wanted.empty() || wanted.count(name) != 0) expected.emplace(std::move(name), c);
    }
  }

  // Field-by-field check of one response.
  bool Check(const std::string& bytes) const {
    DiscoveryResponse r;
    if (!r.ParseFromString(bytes)) return false;
    if (r.version_info() != kVersion || r.type_url() != ostrel::cache::ClusterTypeURL ||
        r.nonce() != "1" || r.resources_size() != static_cast<int>(expected.size())) {
      return false;
    }
    std::map<std::string, int> seen;
    for (const auto& any : r.resources()) {
      if (any.type_url() != ostrel::cache::ClusterTypeURL) return false;
      v2::Cluster c;
      if (!c.ParseFromString(any.value())) return false;
      auto it = expected.find(c.name());
      if (it == expected.end() ||
          !google::protobuf::util::MessageDifferencer::Equals(*it->second, c) ||
          ++seen[c.name()] != 1) {
        return false;
      }
    }
    return true;
  }

  std::map<std::string, ostrel::cache::ResourcePtr> expected;
};

// What the streams of one name list expect: the field-by-field check of the
// first response, then the same bytes.
struct Expectation {
  Expectation(int clusters, const std::vector<std::string>& names) : verifier(clusters, names) {}
  Verifier verifier;
  bool have_reference = false;
  std::string reference;  // the first response, once verified
};

struct ClientState {
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0;
  int received = 0;
  int ok = 0;
  int bad = 0;
  int extra = 0;
  int64_t last_ns = 0;
};

bool SameBytes(const Bytes& buffer, const std::string& want) {
  if (buffer.Length() != want.size()) return false;
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  std::size_t at = 0;
  for (const auto& s : slices) {
    if (std::memcmp(want.data() + at, s.begin(), s.size()) != 0) return false;
    at += s.size();
  }
  return true;
}

std::string Flatten(const Bytes& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class ClientStream : public grpc::ClientBidiReactor<Bytes, Bytes> {
 public:
  ClientStream(ClientState* s, Expectation* e, grpc::GenericStub* stub, const char* method,
               const Bytes& request)
      : s_(s), e_(e) {
    stub->PrepareBidiStreamingCall(&ctx_, method, grpc::StubOptions(), this);
    out_ = request;
    StartWrite(&out_);
    StartRead(&in_);
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (ok) ++s_->opened;
    s_->cv.notify_all();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    const bool first = ++reads_ == 1;
    bool good = false;
    if (first) {
      std::unique_lock<std::mutex> lock(s_->mu);
      if (!e_->have_reference) {
        std::string bytes = Flatten(in_);
        good = e_->verifier.Check(bytes);
        if (good) {
          e_->reference = std::move(bytes);
          e_->have_reference = true;
        }
      } else {
        lock.unlock();
        good = SameBytes(in_, e_->reference);  // the reference never changes once set
      }
    }
    const int64_t now = NowNs();
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!first) {
        ++s_->extra;
      } else {
        ++s_->received;
        ++(good ? s_->ok : s_->bad);
        s_->last_ns = std::max(s_->last_ns, now);
      }
      s_->cv.notify_all();
    }
    in_.Clear();
    StartRead(&in_);
  }
  void OnDone(const grpc::Status&) override {}

 private:
  ClientState* s_;
  Expectation* e_;
  grpc::ClientContext ctx_;
  Bytes in_, out_;
  int reads_ = 0;
};

int RunClient(const Options& o) {
  alarm(static_cast<unsigned>(o.timeout_s * 3));  // never outlive the run
  ClientState state;
  // One expectation per distinct name list.
  const int lists = o.subset_count > 0 ? o.subset_count : 1;
  std::vector<std::unique_ptr<Expectation>> expect;
  for (int k = 0; k < lists; ++k) {
    expect.push_back(std::make_unique<Expectation>(o.clusters, StreamNames(o, o.clusters, k)));
  }
  // The request of stream i (the subset of its global index); in the named
  // workloads its node id is its own.
  auto request_of = [&](int i) {
    DiscoveryRequest request;
    if (o.named) {
      request.mutable_node()->set_id("bench-" + std::to_string(o.client_index) + "-" +
                                     std::to_string(i));
    } else {
      request.mutable_node()->set_id(kNode);
    }
    request.set_type_url(std::string(ostrel::cache::ClusterTypeURL));
    for (auto& name : StreamNames(o, o.clusters, i)) request.add_resource_names(std::move(name));
    grpc::Slice slice(Deterministic(request));
    return Bytes(&slice, 1);
  };
  const char* method = o.per_kind ? kClusterMethod : kMethod;

  const int connections = std::max(1, o.connections);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one TCP connection per channel
    args.SetMaxReceiveMessageSize(-1);
    channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(o.port),
                                                 grpc::InsecureChannelCredentials(), args));
    stubs.push_back(std::make_unique<grpc::GenericStub>(channels.back()));
  }
  std::vector<std::unique_ptr<ClientStream>> streams;
  streams.reserve(o.streams);
  for (int i = 0; i < o.streams; ++i) {
    streams.push_back(std::make_unique<ClientStream>(
        &state, expect[i % lists].get(), stubs[i % connections].get(), method, request_of(i)));
  }
  const auto patience = std::chrono::seconds(o.timeout_s);
  {
    std::unique_lock<std::mutex> lock(state.mu);
    if (!state.cv.wait_for(lock, patience, [&] { return state.opened == o.streams; })) return 1;
  }
  std::printf("OPEN\n");
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> lock(state.mu);
    if (!state.cv.wait_for(lock, patience, [&] { return state.received == o.streams; })) {
      return 1;
    }
    std::printf("DONE %" PRId64 " %d %d %d\n", state.last_ns, state.ok, state.bad, state.extra);
  }
  std::fflush(stdout);
  // Stay connected (nothing more may arrive) until killed, at most the run.
  std::this_thread::sleep_for(patience);
  std::_Exit(0);
}

// ---------------------------------------------------------------------------
// Orchestration.

long ReadStatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < all.size()) {
    std::size_t sp = all.find(' ', at);
    if (sp == std::string::npos) sp = all.size();
    fields.push_back(all.substr(at, sp - at));
    at = sp + 1;
  }
  // Fields after the name start at "state" (field 3); utime is 14, stime 15.
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Child {
  pid_t pid = -1;
  int from = -1;  // its output (control or stdout)
  int to = -1;    // its control input (server only)
};

// Starts the program again with `args`; the server gets control pipes on
// fds 3 and 4 and its stdout/stderr on /dev/null; a client's stdout is
// returned.
Child Spawn(const std::string& self, const std::vector<std::string>& args, bool server) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (server) {
      dup2(in[0], kControlIn);
      dup2(out[1], kControlOut);
      dup2(devnull, 1);
    } else {
      dup2(out[1], 1);
    }
    dup2(devnull, 2);
    for (int fd : {in[0], in[1], out[0], out[1], devnull}) {
      if (fd > kControlOut) close(fd);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  c.from = out[0];
  c.to = in[1];
  if (!server) {
    close(c.to);
    c.to = -1;
  }
  return c;
}

void Stop(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  if (c.from >= 0) close(c.from);
  if (c.to >= 0) close(c.to);
  c = Child();
}

struct RunResult {
  double fanout_ms = 0;
  double per_stream_bytes = 0;
  long rss_before_kb = 0;  // before any stream
  long rss_idle_kb = 0;    // N idle streams
  long rss_after_kb = 0;   // after the push
  double cpu_s = 0;        // server CPU during the push
  double issue_ms = 0;     // SetSnapshot (or the bare server's write loop) until it returned
};

// The workload's flags, for the server and the clients.
std::vector<std::string> WorkloadArgs(const Options& o) {
  std::vector<std::string> out;
  if (o.per_kind) {
    out.push_back("--per-kind");
  } else if (o.named) {
    out.push_back("--named");
  }
  if (o.subset_count > 0) {
    out.push_back("--subsets=" + std::to_string(o.subset_count) + ":" +
                  std::to_string(o.subset_size));
  }
  return out;
}

bool RunOnce(const Options& o, const std::string& variant, int n, int c, RunResult* out) {
  const int connections = o.connections > 0 ? o.connections : std::max(1, n / 100);
  const int clients = std::min({o.clients, connections, n});
  const int timeout_ms = o.timeout_s * 1000;
  std::vector<std::string> server_args = {"--mode=server",
                                          "--variant=" + variant,
                                          "--streams=" + std::to_string(n),
                                          "--clusters=" + std::to_string(c),
                                          "--hooks=" + std::to_string(o.hooks),
                                          "--push-threads=" + std::to_string(o.push_threads),
                                          "--timeout-s=" + std::to_string(o.timeout_s)};
  for (auto& a : WorkloadArgs(o)) server_args.push_back(std::move(a));
  Child server = Spawn(o.self, server_args, true);
  std::vector<Child> clients_run;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s N=%d C=%d: %s\n", variant.c_str(), n, c, what);
    for (auto& cl : clients_run) Stop(cl);
    Stop(server);
    return false;
  };
  std::string line;
  if (!ReadLine(server.from, &line, 10000) || line.rfind("PORT ", 0) != 0) {
    return fail("server did not start");
  }
  const std::string port = line.substr(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  out->rss_before_kb = ReadStatusKb(server.pid, "VmRSS:");

  for (int p = 0; p < clients; ++p) {
    const int np = n / clients + (p < n % clients ? 1 : 0);
    const int kp = connections / clients + (p < connections % clients ? 1 : 0);
    std::vector<std::string> args = {"--mode=client",
                                     "--port=" + port,
                                     "--streams=" + std::to_string(np),
                                     "--connections=" + std::to_string(kp),
                                     "--clusters=" + std::to_string(c),
                                     "--timeout-s=" + std::to_string(o.timeout_s),
                                     "--client-index=" + std::to_string(p)};
    for (auto& a : WorkloadArgs(o)) args.push_back(std::move(a));
    clients_run.push_back(Spawn(o.self, args, false));
  }
  for (auto& cl : clients_run) {
    if (!ReadLine(cl.from, &line, timeout_ms) || line != "OPEN") return fail("client did not open");
  }
  if (!ReadLine(server.from, &line, timeout_ms) || line != "SUBSCRIBED") {
    return fail("streams not subscribed");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
  out->rss_idle_kb = ReadStatusKb(server.pid, "VmRSS:");
  const double cpu0 = CpuSeconds(server.pid);

  pid_t perf = -1;
  if (!o.perf.empty()) {
    perf = fork();
    if (perf == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string pid = std::to_string(server.pid);
      execlp("perf", "perf", "record", "-F", "1999", "-g", "-p", pid.c_str(), "-o",
             (o.perf + "." + variant).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  WriteLine(server.to, "PUSH");
  if (!ReadLine(server.from, &line, timeout_ms) || line.rfind("PUSHED ", 0) != 0) {
    return fail("push failed");
  }
  char* rest = nullptr;
  const int64_t t0 = std::strtoll(line.c_str() + 7, &rest, 10);
  out->issue_ms = static_cast<double>(std::strtoll(rest, nullptr, 10) - t0) / 1e6;
  int64_t last = 0;
  for (auto& cl : clients_run) {
    if (!ReadLine(cl.from, &line, timeout_ms)) return fail("client did not finish");
    int64_t at = 0;
    int ok = 0, bad = 0, extra = 0;
    if (std::sscanf(line.c_str(), "DONE %" SCNd64 " %d %d %d", &at, &ok, &bad, &extra) != 4) {
      return fail("bad client report");
    }
    if (bad != 0 || extra != 0) {
      std::fprintf(stderr, "client report: %s\n", line.c_str());
      return fail("a response failed the check");
    }
    last = std::max(last, at);
  }
  out->cpu_s = CpuSeconds(server.pid) - cpu0;
  if (perf > 0) {
    kill(perf, SIGINT);
    waitpid(perf, nullptr, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
  out->rss_after_kb = ReadStatusKb(server.pid, "VmRSS:");
  out->fanout_ms = static_cast<double>(last - t0) / 1e6;
  out->per_stream_bytes = static_cast<double>(out->rss_idle_kb - out->rss_before_kb) * 1024.0 / n;
  for (auto& cl : clients_run) Stop(cl);
  Stop(server);
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int Orchestrate(const Options& o) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<int, int>> points;
  for (std::size_t at = 0; at < o.points.size();) {
    std::size_t comma = o.points.find(',', at);
    if (comma == std::string::npos) comma = o.points.size();
    std::string p = o.points.substr(at, comma - at);
    int n = 0, c = 0;
    if (std::sscanf(p.c_str(), "%d:%d", &n, &c) != 2 || n <= 0 || c <= 0) {
      std::fprintf(stderr, "bad point %s\n", p.c_str());
      return 2;
    }
    points.emplace_back(n, c);
    at = comma + 1;
  }
  {
    double bytes = 0;
    auto cs = MakeClusters(100);
    for (const auto& cl : cs) bytes += static_cast<double>(Deterministic(*cl).size());
    std::string workload = "aggregated streams naming no cluster";
    if (o.per_kind && o.subset_count > 0) {
      workload = "cluster streams naming " + std::to_string(o.subset_count) +
                 " distinct subsets of " + std::to_string(o.subset_size) +
                 ", one node id per stream";
    } else if (o.per_kind) {
      workload = "cluster streams naming all C, one node id per stream";
    } else if (o.named) {
      workload = "aggregated streams naming all C, one node id per stream";
    }
    std::printf(
        "workload: %s\ncluster size %.1f bytes; %d rounds, ABAB; discovery server %s "
        "hooks; bare server %d push threads\n",
        workload.c_str(), bytes / static_cast<double>(cs.size()), o.rounds,
        o.hooks ? "with no-op" : "without", o.push_threads);
  }
  int failures = 0;
  std::vector<std::string> summary;
  for (auto [n, c] : points) {
    const int connections = o.connections > 0 ? o.connections : std::max(1, n / 100);
    std::printf("N=%d C=%d: %d connections, %d client processes\n", n, c, connections,
                std::min({o.clients, connections, n}));
    std::map<std::string, std::vector<RunResult>> results;
    for (int r = 0; r < o.rounds; ++r) {
      for (const char* variant : {"discovery", "bare"}) {
        if (!o.only.empty() && o.only != variant) continue;
        RunResult res;
        if (!RunOnce(o, variant, n, c, &res)) {
          ++failures;
          continue;
        }
        std::printf(
            "  %-9s fan-out %8.1f ms (issued in %6.1f ms)  cpu %6.2f s  idle stream "
            "%7.0f B  rss kB before %ld idle %ld after push %ld\n",
            variant, res.fanout_ms, res.issue_ms, res.cpu_s, res.per_stream_bytes,
            res.rss_before_kb, res.rss_idle_kb, res.rss_after_kb);
        std::fflush(stdout);
        results[variant].push_back(res);
      }
    }
    auto med = [&](const std::string& v, auto field) {
      std::vector<double> xs;
      for (const auto& r : results[v]) xs.push_back(field(r));
      return xs.empty() ? 0.0 : Median(xs);
    };
    auto fan = [](const RunResult& r) { return r.fanout_ms; };
    auto mem = [](const RunResult& r) { return r.per_stream_bytes; };
    auto after = [](const RunResult& r) {
      return static_cast<double>(r.rss_after_kb) / static_cast<double>(r.rss_idle_kb);
    };
    auto cpu = [](const RunResult& r) { return r.cpu_s; };
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "N=%-6d C=%-5d fan-out %7.1f / %7.1f ms = %.2f   idle stream %6.0f / %6.0f B = "
                  "%.2f   rss after/before push %.3f (bare %.3f)   cpu %.2f / %.2f s",
                  n, c, med("discovery", fan), med("bare", fan),
                  med("discovery", fan) / med("bare", fan), med("discovery", mem), med("bare", mem),
                  med("discovery", mem) / med("bare", mem), med("discovery", after),
                  med("bare", after), med("discovery", cpu), med("bare", cpu));
    summary.push_back(buf);
    std::printf("  medians: %s\n", buf);
    std::fflush(stdout);
  }
  std::printf("\nsummary (discovery / bare, medians):\n");
  for (const auto& s : summary) std::printf("%s\n", s.c_str());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.mode == "client") return RunClient(o);
  if (o.mode == "server") return RunServer(o);
  return Orchestrate(o);
}
