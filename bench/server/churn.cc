// Churn benchmark (run on demand): streams that are opened and closed at a
// high rate, for the discovery server and for the bare callback-API server of
// the fan-out baseline (its `baseline_server` binary, on its own method).
//
//   ostrel_server_churn [--bare=PATH] [--rounds=R] [--run=flood,honest]
//                       [--hooks=0|1] [--streams=N] [--connections=K]
//                       [--honest-streams=N] [--in-flight=W] [--clusters=C]
//                       [--compare=PATH] [--timeout-s=S]
//
// Reset flood (`flood`): a fresh server process listens on 127.0.0.1 port 0;
// K connections (default 4) open N streams in all (default 200,000), each
// with a HEADERS frame at once followed by RST_STREAM (CANCEL), written in
// batches of 100 per flush. Once every flood byte is written, each
// connection opens a new stream with one request every 0.25 s until one of
// them gets its response headers. Measured per run: the time from the start
// of the flood until every connection has had a probe answered (the server
// has worked through the flood), and the server's CPU time (user + system
// from /proc/PID/stat) from before the flood until the server is quiet.
// The discovery server is probed on its aggregated method, the bare server
// on /bench.Push/Subscribe, with the same bytes (the bare server reads the
// request as its own message and answers it with headers).
//
// Honest churn (`honest`, the discovery server only): K connections each
// keep W streams (default 8) in flight; a stream sends one cluster request,
// reads its one response (C clusters), ends its side and waits for the
// trailers. Measured: streams per second and server CPU per stream.
//
// The variants alternate (ABAB...), --rounds runs each; medians (min..max)
// and the ratios discovery / bare are printed. --compare=PATH adds a
// variant "other" served by `PATH --mode=server` (another build of this
// program, for before/after figures). The flood's client also reports how
// fast it writes, so that it can be seen not to be the ceiling. Every wait
// is bounded (--timeout-s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/flags.h"
#include "bench/support/h2.h"
#include "bench/support/noop_callbacks.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/server/server.h"

namespace {

using ostrel::api::v2::DiscoveryRequest;
using ostrel::api::v2::DiscoveryResponse;
using ostrel::bench::H2;
using Clock = std::chrono::steady_clock;
namespace v2 = ostrel::api::v2;

constexpr char kNode[] = "bench";
constexpr char kAdsMethod[] =
    "/ostrel.service.discovery.v2.AggregatedDiscoveryService/StreamAggregatedResources";
constexpr char kBareMethod[] = "/bench.Push/Subscribe";

struct Options {
  std::string mode = "orchestrate";
  std::string self;
  std::string bare = "/tmp/baseline-build/baseline_server";
  std::string compare;
  std::string run = "flood,honest";
  int rounds = 5;
  int hooks = 0;
  int streams = 200000;
  int connections = 4;
  int honest_streams = 20000;
  int in_flight = 8;
  int clusters = 4;
  int timeout_s = 120;
};

Options Parse(int argc, char** argv) {
  Options o;
  o.self = argv[0];
  using ostrel::bench::IntFlag;
  using ostrel::bench::TextFlag;
  ostrel::bench::ParseFlags(argc, argv,
                            {
                                TextFlag("--mode=", &o.mode),
                                TextFlag("--bare=", &o.bare),
                                TextFlag("--compare=", &o.compare),
                                TextFlag("--run=", &o.run),
                                IntFlag("--rounds=", &o.rounds),
                                IntFlag("--hooks=", &o.hooks),
                                IntFlag("--streams=", &o.streams),
                                IntFlag("--connections=", &o.connections),
                                IntFlag("--honest-streams=", &o.honest_streams),
                                IntFlag("--in-flight=", &o.in_flight),
                                IntFlag("--clusters=", &o.clusters),
                                IntFlag("--timeout-s=", &o.timeout_s),
                            });
  o.rounds = std::max(1, o.rounds);
  o.connections = std::max(1, o.connections);
  o.in_flight = std::max(1, o.in_flight);
  o.timeout_s = std::max(1, o.timeout_s);
  return o;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------
// The discovery server: an aggregated snapshot cache holding C clusters for
// the bench node; runs until killed.

using ostrel::bench::NoopCallbacks;

int RunServer(const Options& o) {
  std::vector<ostrel::cache::ResourcePtr> clusters;
  for (int i = 0; i < o.clusters; ++i) {
    auto c = std::make_shared<v2::Cluster>();
    c->set_name("cluster-" + std::to_string(i));
    c->set_type(v2::Cluster::EDS);
    c->mutable_connect_timeout()->set_seconds(5);
    c->mutable_eds_cluster_config()->mutable_eds_config()->mutable_ads();
    clusters.push_back(std::move(c));
  }
  auto cache =
      ostrel::cache::NewSnapshotCache(true, std::make_shared<ostrel::cache::IDHash>(), nullptr);
  if (!cache->SetSnapshot(kNode, ostrel::cache::NewSnapshot("v1", {}, clusters, {}, {}, {})).ok()) {
    return 1;
  }
  std::shared_ptr<ostrel::server::Callbacks> hooks;
  if (o.hooks != 0) hooks = std::make_shared<NoopCallbacks>();
  auto server = ostrel::server::NewServer(cache, hooks);
  int port = 0;
  grpc::ServerBuilder builder;
  // As the bare server.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 1000000);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  ostrel::server::RegisterServices(builder, *server);
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server || port == 0) return 1;
  std::printf("LISTENING port=%d\n", port);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(o.timeout_s * 10));
  std::_Exit(0);
}

// ---------------------------------------------------------------------------
// Server processes.

struct Child {
  pid_t pid = -1;
  int port = 0;
};

// Starts `argv` with stdout on a pipe (read for "LISTENING port=P") and
// stderr on /dev/null (the discovery server's trace lines).
Child Spawn(std::vector<std::string> args, int timeout_s) {
  Child c;
  int out[2];
  if (pipe(out) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < deadline && got.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (auto at = got.find("port="); at != std::string::npos)
    c.port = std::atoi(got.c_str() + at + 5);
  return c;
}

void Stop(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// User + system CPU seconds of a process.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(s.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 3.. after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until the process uses less than a tenth of a core over 300 ms
// (bounded); gives its CPU seconds then.
double CpuWhenQuiet(pid_t pid, int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  double last = CpuSeconds(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double now = CpuSeconds(pid);
    if (now - last < 0.03) return now;
    last = now;
  }
  return last;
}

std::string Request() {
  DiscoveryRequest r;
  r.mutable_node()->set_id(kNode);
  r.set_type_url(std::string(ostrel::cache::ClusterTypeURL));
  return ostrel::bench::GrpcMessage(r.SerializeAsString());
}

// ---------------------------------------------------------------------------
// The reset flood and its probe.

struct FloodResult {
  double answered_s = 0;  // flood start to the first probe's response headers
  double written_s = 0;   // flood start to its last byte written
  double cpu_s = 0;
  bool ok = false;
};

FloodResult Flood(const Options& o, const Child& server, const std::string& method) {
  FloodResult out;
  const std::string request = Request();
  // Per connection: whether a probe got its response headers, and when.
  struct Probed {
    std::atomic<bool> answered{false};
    std::mutex mu;
    Clock::time_point at;
    std::set<uint32_t> ids;  // the probes' streams (a flood stream may get trailers)
  };
  std::vector<std::unique_ptr<Probed>> probed;
  std::vector<std::unique_ptr<H2>> conns;
  for (int c = 0; c < o.connections; ++c) {
    probed.push_back(std::make_unique<Probed>());
    Probed* p = probed.back().get();
    conns.push_back(std::make_unique<H2>(static_cast<uint16_t>(server.port), 65535,
                                         [p](uint8_t type, uint8_t, uint32_t stream) {
                                           if (type != 0x1) return;
                                           std::lock_guard<std::mutex> lock(p->mu);
                                           if (p->ids.count(stream) == 0) return;
                                           if (!p->answered.exchange(true)) p->at = Clock::now();
                                         }));
  }
  // A busy server reads the flood late.
  for (auto& c : conns) c->set_send_limit(std::chrono::seconds(o.timeout_s));
  // Sends a probe on every connection not yet answered; true when all are.
  auto probe = [&] {
    bool all = true;
    for (int c = 0; c < o.connections; ++c) {
      if (probed[c]->answered) continue;
      all = false;
      uint32_t id = conns[c]->Open(method, false);
      {
        std::lock_guard<std::mutex> lock(probed[c]->mu);
        probed[c]->ids.insert(id);
      }
      conns[c]->Data(id, request.data(), request.size());
    }
    return all;
  };
  auto wait_answered = [&](Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      if (probe()) return true;
      for (int i = 0; i < 250; ++i) {
        bool all = true;
        for (auto& p : probed) all = all && p->answered;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return false;
  };
  // A first probe on each connection, so that it is known to serve.
  if (!wait_answered(Clock::now() + std::chrono::seconds(o.timeout_s))) return out;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& p : probed) {
    std::lock_guard<std::mutex> lock(p->mu);
    p->answered = false;
    p->ids.clear();
  }
  const double cpu0 = CpuSeconds(server.pid);

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<long> written{0};
  for (int c = 0; c < o.connections; ++c) {
    const int share = o.streams / o.connections + (c < o.streams % o.connections ? 1 : 0);
    threads.emplace_back([&, c, share] {
      H2& conn = *conns[c];
      constexpr int kBatch = 100;
      int i = 0;
      while (i < share && conn.ok()) {
        for (int b = 0; b < kBatch && i < share; ++b, ++i)
          conn.Reset(conn.Open(method, false), false);
        conn.Flush();
      }
      written += i;
    });
  }
  for (auto& t : threads) t.join();
  out.written_s = Seconds(Clock::now() - start);
  // Probes behind the flood on its own connections: answered once the server
  // has worked through what came before them.
  if (!wait_answered(Clock::now() + std::chrono::seconds(o.timeout_s))) return out;
  Clock::time_point last = start;
  for (auto& p : probed) {
    std::lock_guard<std::mutex> lock(p->mu);
    last = std::max(last, p->at);
  }
  out.answered_s = Seconds(last - start);
  out.cpu_s = CpuWhenQuiet(server.pid, o.timeout_s) - cpu0;
  out.ok = written.load() == o.streams;
  for (auto& c : conns) out.ok = out.ok && c->ok();
  if (!out.ok)
    std::fprintf(stderr, "flood: %ld of %d streams written\n", written.load(), o.streams);
  return out;
}

// ---------------------------------------------------------------------------
// Honest churn: open, one request, one response, end, trailers.

struct HonestResult {
  double streams_per_s = 0;
  double cpu_us_per_stream = 0;
  bool ok = false;
};

HonestResult Honest(const Options& o, const Child& server) {
  HonestResult out;
  const std::string request = Request();
  const double cpu0 = CpuSeconds(server.pid);
  const auto start = Clock::now();
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    const int share =
        o.honest_streams / o.connections + (c < o.honest_streams % o.connections ? 1 : 0);
    threads.emplace_back([&, share] {
      // Events from the reading thread: (stream, answered or finished).
      std::mutex mu;
      std::condition_variable cv;
      std::deque<std::pair<uint32_t, bool>> events;
      H2 conn(
          static_cast<uint16_t>(server.port), 1 << 20,
          [&](uint8_t type, uint8_t flags, uint32_t stream) {
            std::lock_guard<std::mutex> lock(mu);
            if (type == 0x0) {
              events.emplace_back(stream, false);  // the response
            } else if (type == 0x3 || (type == 0x1 && (flags & 0x1))) {
              events.emplace_back(stream, true);  // trailers or reset
              if (type == 0x3) ++failed;
            } else {
              return;
            }
            cv.notify_one();
          },
          /*replenish=*/true);
      int started = 0, finished = 0, in_flight = 0;
      std::set<uint32_t> ended;
      const auto deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
      while (finished < share && conn.ok() && Clock::now() < deadline) {
        while (in_flight < o.in_flight && started < share) {
          uint32_t id = conn.Open(kAdsMethod, false);
          conn.Data(id, request.data(), request.size());
          ++started;
          ++in_flight;
        }
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !events.empty(); });
        auto got = std::move(events);
        events.clear();
        lock.unlock();
        for (auto [stream, last] : got) {
          if (last) {
            ++finished;
            --in_flight;
            ended.erase(stream);
          } else if (ended.insert(stream).second) {
            conn.End(stream, false);
          }
        }
        conn.Flush();
      }
      done += finished;
    });
  }
  for (auto& t : threads) t.join();
  const double wall = Seconds(Clock::now() - start);
  const double cpu = CpuWhenQuiet(server.pid, o.timeout_s) - cpu0;
  out.ok = done.load() == o.honest_streams && failed.load() == 0;
  out.streams_per_s = done.load() / wall;
  out.cpu_us_per_stream = cpu * 1e6 / std::max<long>(1, done.load());
  return out;
}

// ---------------------------------------------------------------------------

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Summary(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char buf[128];
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::string f = std::string(format) + " (" + format + ".." + format + ")";
  std::snprintf(buf, sizeof buf, f.c_str(), Median(v), *lo, *hi);
  return buf;
}

std::vector<std::string> ServerArgs(const Options& o, const std::string& variant) {
  if (variant == "bare") {
    return {o.bare, "--port=0", "--resources=" + std::to_string(o.clusters), "--size=83",
            "--max-seconds=" + std::to_string(o.timeout_s * 10)};
  }
  return {variant == "other" ? o.compare : o.self, "--mode=server",
          "--hooks=" + std::to_string(o.hooks), "--clusters=" + std::to_string(o.clusters),
          "--timeout-s=" + std::to_string(o.timeout_s)};
}

int Orchestrate(const Options& o) {
  std::vector<std::string> variants = {"discovery"};
  if (!o.compare.empty()) variants.push_back("other");
  const bool flood = o.run.find("flood") != std::string::npos;
  const bool honest = o.run.find("honest") != std::string::npos;
  std::printf(
      "churn: hooks=%d connections=%d flood=%d streams honest=%d streams (in flight %d "
      "per connection, %d clusters)\n",
      o.hooks, o.connections, o.streams, o.honest_streams, o.in_flight, o.clusters);
  std::fflush(stdout);
  if (flood) {
    std::vector<std::string> all = variants;
    all.push_back("bare");
    std::map<std::string, std::vector<double>> answered, cpu, written;
    for (int r = 0; r < o.rounds; ++r) {
      for (const auto& v : all) {
        Child c = Spawn(ServerArgs(o, v), o.timeout_s);
        if (c.port == 0) {
          std::fprintf(stderr, "%s: server did not start\n", v.c_str());
          Stop(c);
          return 1;
        }
        FloodResult f = Flood(o, c, v == "bare" ? kBareMethod : kAdsMethod);
        Stop(c);
        std::printf("  flood round %d %-9s answered %.2f s  cpu %.2f s  written in %.2f s%s\n", r,
                    v.c_str(), f.answered_s, f.cpu_s, f.written_s, f.ok ? "" : "  FAILED");
        std::fflush(stdout);
        if (!f.ok) continue;
        answered[v].push_back(f.answered_s);
        cpu[v].push_back(f.cpu_s);
        written[v].push_back(f.written_s);
      }
    }
    const double bare_answered = Median(answered["bare"]), bare_cpu = Median(cpu["bare"]);
    for (const auto& v : all) {
      std::printf(
          "flood %-9s answered %s s (x%.2f)  cpu %s s (x%.2f, %.0f us/stream)  "
          "written in %s s\n",
          v.c_str(), Summary(answered[v], "%.2f").c_str(), Median(answered[v]) / bare_answered,
          Summary(cpu[v], "%.2f").c_str(), Median(cpu[v]) / bare_cpu,
          Median(cpu[v]) * 1e6 / o.streams, Summary(written[v], "%.2f").c_str());
    }
    std::fflush(stdout);
  }
  if (honest) {
    std::map<std::string, std::vector<double>> rate, cpu;
    for (int r = 0; r < o.rounds; ++r) {
      for (const auto& v : variants) {
        Child c = Spawn(ServerArgs(o, v), o.timeout_s);
        if (c.port == 0) {
          Stop(c);
          return 1;
        }
        HonestResult h = Honest(o, c);
        Stop(c);
        std::printf("  honest round %d %-9s %.0f streams/s  cpu %.1f us/stream%s\n", r, v.c_str(),
                    h.streams_per_s, h.cpu_us_per_stream, h.ok ? "" : "  FAILED");
        std::fflush(stdout);
        if (!h.ok) continue;
        rate[v].push_back(h.streams_per_s);
        cpu[v].push_back(h.cpu_us_per_stream);
      }
    }
    for (const auto& v : variants) {
      std::printf("honest %-9s %s streams/s  cpu %s us/stream\n", v.c_str(),
                  Summary(rate[v], "%.0f").c_str(), Summary(cpu[v], "%.1f").c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = Parse(argc, argv);
  if (o.mode == "server") return RunServer(o);
  return Orchestrate(o);
}
