// Gateway benchmark (run on demand): keep-alive HTTP/1.1 clients fetch the
// clusters of one node from each of these servers in turn, in one run:
//
//   gateway   the project's gateway over a snapshot cache and a discovery
//             server without hooks (StartGateway, as a library user embeds it)
//   hooks     the same with fetch hooks that count the fetches
//   async     a bare asynchronous Beast server: a few threads, each with an
//             io_context of its own
//   blocking  a bare Beast server with a thread per connection and blocking I/O
//   trivial   a thread per connection returning a fixed small reply with
//             minimal parsing: the ceiling check of the load generator
//
// The bare servers return the gateway's reply bytes (the Date value aside,
// formatted the same way). Every server is driven by the same load
// generator: one thread per connection with blocking I/O, each sending its
// next request once the previous reply is complete by its Content-Length.
// Two fetches are measured: one of every cluster ("all"), and one whose
// body names a few of them ("named"). Rounds are interleaved (gateway,
// hooks, async, blocking, trivial, gateway, ...) and the figures are the
// medians; "ratio" is gateway / max(async, blocking), "spread" the widest
// (max - min) / median of the gateway's and that bare server's runs, and
// "ceiling" trivial / gateway of the cell. "server us/req" is the CPU time
// of the process outside the load generator's threads per reply (the
// medians), which the other work on the machine disturbs less than the
// rates; "load us/req" the load generator's own, over all the cell's runs.
// The last line compares the trivial server's best rate with the gateway's
// best: the load generator is not the ceiling when it is at least 1.5 times
// as high. A note under it gives what that ratio would be were every core
// busy, from the CPU a reply costs the load generator, the gateway and the
// trivial server in the gateway's best cell: (load + gateway) / (load +
// trivial).
//
//   ostrel_gateway_bench [--clusters=4,1000] [--conns=1,16,64] [--fetch=all,named]
//                        [--names=10] [--seconds=1] [--rounds=3]
//                        [--bare-threads=N] [--sides=gateway,hooks,async,blocking,trivial]
//
// --names is how many clusters the named fetch names (every other one, up
// to the number of clusters). --bare-threads is the async server's thread
// limit (default: as many as the gateway's HTTP server runs); it runs
// min(connections, limit). --sides picks the servers (e.g. --sides=gateway
// alone for a profile). Every connection checks its first reply of each run
// byte for byte (the Date value aside) and the length of every later one; a
// wrong reply fails the run and the exit status. A connection that gets no
// reply for ten seconds fails the run. The load generator's threads are
// named "load" and the bare servers' "bare", so that a profile of the run
// tells them from the gateway's.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/support/flags.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/net/http_date.h"
#include "pkg/net/http_server.h"
#include "pkg/server/gateway.h"
#include "pkg/server/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace v2 = ostrel::api::v2;

constexpr char kNode[] = "bench";
constexpr std::string_view kTrivialReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// The load generator wants the trivial server at least this much faster
// than the gateway's best.
constexpr double kCeilingMargin = 1.5;

const std::vector<std::string> kAllSides = {"gateway", "hooks", "async", "blocking", "trivial"};

struct Options {
  std::vector<int> clusters = {4, 1000};
  std::vector<int> conns = {1, 16, 64};
  std::vector<std::string> fetches = {"all", "named"};
  std::vector<std::string> sides = kAllSides;
  int names = 10;
  double seconds = 1.0;
  int rounds = 3;
  int bare_threads = 0;  // 0: as many as the gateway's HTTP server
};

std::vector<std::string> Split(const char* text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

std::vector<int> ParseInts(const char* text) {
  std::vector<int> out;
  for (const auto& s : Split(text)) out.push_back(std::atoi(s.c_str()));
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  using ostrel::bench::IntFlag;
  using ostrel::bench::TextFlag;
  ostrel::bench::ParseFlags(argc, argv,
                            {
                                {"--clusters=", [&o](const char* v) { o.clusters = ParseInts(v); }},
                                {"--conns=", [&o](const char* v) { o.conns = ParseInts(v); }},
                                {"--fetch=", [&o](const char* v) { o.fetches = Split(v); }},
                                {"--sides=", [&o](const char* v) { o.sides = Split(v); }},
                                IntFlag("--names=", &o.names),
                                {"--seconds=", [&o](const char* v) { o.seconds = std::atof(v); }},
                                IntFlag("--rounds=", &o.rounds),
                                IntFlag("--bare-threads=", &o.bare_threads),
                            });
  for (const auto& f : o.fetches) {
    if (f != "all" && f != "named") {
      std::fprintf(stderr, "unknown fetch %s\n", f.c_str());
      std::exit(2);
    }
  }
  for (const auto& s : o.sides) {
    if (std::find(kAllSides.begin(), kAllSides.end(), s) == kAllSides.end()) {
      std::fprintf(stderr, "unknown side %s\n", s.c_str());
      std::exit(2);
    }
  }
  if (o.bare_threads <= 0) {
    o.bare_threads = static_cast<int>(ostrel::net::DefaultServingThreads());
  }
  return o;
}

// Counts the fetches like an embedder's hooks would.
class CountingCallbacks : public ostrel::server::Callbacks {
 public:
  absl::Status OnFetchRequest(const ostrel::server::CallContext&,
                              const ostrel::server::DiscoveryRequest&) override {
    // Relaxed order is enough for a tally: the atomic add alone keeps concurrent increments from
    // being lost, and no other data is published through it.
    fetches.fetch_add(1, std::memory_order_relaxed);
    return absl::OkStatus();
  }
  void OnFetchResponse(const ostrel::server::DiscoveryRequest&,
                       const ostrel::server::DiscoveryResponse* response) override {
    // A fetch that ends without a response is left out, so the two counters drift apart, and main
    // turns that difference into a failing exit status.
    if (response != nullptr) responses.fetch_add(1, std::memory_order_relaxed);
  }
  void OnStreamClosed(int64_t) override {}
  absl::Status OnStreamOpen(const ostrel::server::CallContext&, int64_t,
                            const std::string&) override {
    return absl::OkStatus();
  }
  absl::Status OnStreamRequest(int64_t, const ostrel::server::DiscoveryRequest&) override {
    return absl::OkStatus();
  }
  void OnStreamResponse(int64_t, const ostrel::server::DiscoveryRequest&,
                        const ostrel::server::DiscoveryResponse&) override {}

  // Both counters include the single fetch for the reference reply, not just the load. main
  // creates a new object for each cluster count, so they start again from zero.
  std::atomic<long> fetches{0};
  std::atomic<long> responses{0};
};

// The content depends on the count alone, so the reply size is set by the --clusters value.
std::vector<ostrel::cache::ResourcePtr> MakeClusters(int clusters) {
  std::vector<ostrel::cache::ResourcePtr> out;
  for (int i = 0; i < clusters; ++i) {
    std::string name = "cluster-" + std::to_string(i);
    auto c = std::make_shared<v2::Cluster>();
    c->set_name(name);
    c->set_type(v2::Cluster::EDS);
    c->mutable_connect_timeout()->set_seconds(5);
    c->mutable_eds_cluster_config()->set_service_name(name);
    // Calling the mutable accessor is enough to mark the empty ads message as present; there is
    // nothing to fill in.
    c->mutable_eds_cluster_config()->mutable_eds_config()->mutable_ads();
    out.push_back(c);
  }
  return out;
}

// The request body of a fetch: every cluster, or `names` of them (at most
// half, spread evenly).
std::string Body(const std::string& fetch, int clusters, int names) {
  if (fetch == "all") return R"({"node":{"id":"bench"}})";
  const int n = std::max(1, std::min(names, clusters / 2));
  const int stride = std::max(1, clusters / n);
  std::string body = R"({"node":{"id":"bench"},"resource_names":[)";
  for (int k = 0; k < n; ++k) {
    if (k > 0) body += ",";
    body += "\"cluster-" + std::to_string(k * stride) + "\"";
  }
  return body + "]}";
}

std::string Request(int port, const std::string& body) {
  return "POST /v2/discovery:clusters HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A reply with its Date value cut out, for comparison.
std::string WithoutDate(std::string_view reply) {
  std::size_t at = reply.find("\r\nDate: ");
  if (at == std::string_view::npos) return std::string(reply);
  // The search starts at at + 2 to step over the CRLF in front of "Date: "; from `at` itself it
  // would find that one again. The first at + 8 bytes keep the label, so a reply that lacks the
  // header still compares unequal to one that has it.
  std::size_t end = reply.find("\r\n", at + 2);
  std::string out(reply.substr(0, at + 8));
  out.append(reply.substr(end));
  return out;
}

// The value of Content-Length in a message head (any letter case); -1 when
// there is none.
long ContentLength(std::string_view head) {
  static constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t i = 0; i + kName.size() <= head.size(); ++i) {
    std::size_t k = 0;
    while (k < kName.size() && std::tolower(static_cast<unsigned char>(head[i + k])) == kName[k]) {
      ++k;
    }
    if (k < kName.size()) continue;
    std::size_t at = i + kName.size();
    while (at < head.size() && head[at] == ' ') ++at;
    return std::strtol(std::string(head.substr(at, 20)).c_str(), nullptr, 10);
  }
  return -1;
}

// A connected blocking socket with no delay and a ten-second receive limit.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one message (head and Content-Length bytes of body) into `buffer`,
// which holds `*have` bytes already; leaves any bytes after it there.
// Returns the message's length, 0 on a read failure or a head without length.
std::size_t ReadMessage(int fd, std::vector<char>& buffer, std::size_t* have) {
  std::size_t scanned = 0;
  std::size_t total = 0;
  for (;;) {
    if (total == 0) {
      std::string_view data(buffer.data(), *have);
      std::size_t head = data.find("\r\n\r\n", scanned);
      if (head != std::string_view::npos) {
        long length = ContentLength(data.substr(0, head + 2));
        if (length < 0) return 0;
        total = head + 4 + static_cast<std::size_t>(length);
      } else {
        scanned = *have >= 3 ? *have - 3 : 0;
      }
    }
    if (total != 0 && *have >= total) return total;
    if (buffer.size() - *have < 4096) buffer.resize(std::max(buffer.size() * 2, total + 4096));
    ssize_t n = ::recv(fd, buffer.data() + *have, buffer.size() - *have, 0);
    if (n <= 0) return 0;
    *have += static_cast<std::size_t>(n);
  }
}

void Consume(std::vector<char>& buffer, std::size_t* have, std::size_t n) {
  std::memmove(buffer.data(), buffer.data() + n, *have - n);
  *have -= n;
}

// One blocking exchange on a new connection, for the reference reply.
std::string FetchOnce(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::vector<char> buffer(1 << 16);
  std::size_t have = 0;
  std::size_t n = SendAll(fd, request) ? ReadMessage(fd, buffer, &have) : 0;
  ::close(fd);
  return std::string(buffer.data(), n);
}

// ---------------------------------------------------------------------------
// The load generator: one thread and one keep-alive connection per client,
// each sending the next request once the previous reply is complete.

struct LoadResult {
  double rate = 0;  // replies per second
  // CPU time of the process outside the load generator's threads (the
  // server's, in effect), per reply, in microseconds.
  double server_us = 0;
  // The load generator's own CPU time per reply, in microseconds.
  double load_us = 0;
  bool ok = false;
};

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `conns` clients against the port for about `seconds`. `expected` is
// the reply each connection must get first (the Date value aside); every
// later reply must have its length.
LoadResult RunLoad(int port, int conns, double seconds, const std::string& request,
                   const std::string& expected) {
  const std::string expected_bytes = WithoutDate(expected);
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "load: cannot connect\n");
      for (int f : fds) ::close(f);
      return {};
    }
    fds.push_back(fd);
  }
  std::atomic<bool> go{false}, stop{false}, failed{false};
  std::atomic<long> done{0};
  std::mutex error_mu;
  double load_cpu = 0;  // guarded by error_mu
  std::string error;
  auto fail = [&](const char* what) {
    std::lock_guard<std::mutex> lock(error_mu);
    if (!failed.exchange(true)) error = what;
  };
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      pthread_setname_np(pthread_self(), "load");
      std::vector<char> buffer(1 << 16);
      std::size_t have = 0;
      long replies = 0;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        if (!SendAll(fd, request)) return fail("write failed");
        std::size_t n = ReadMessage(fd, buffer, &have);
        if (n == 0) return fail("no complete reply");
        if (have != n) return fail("bytes after the reply");
        if (replies == 0) {
          if (WithoutDate(std::string_view(buffer.data(), n)) != expected_bytes) {
            return fail("reply differs");
          }
        } else if (n != expected.size()) {
          return fail("reply length differs");
        }
        Consume(buffer, &have, n);
        ++replies;
      }
      done.fetch_add(replies, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(error_mu);
      load_cpu += ThreadCpuSeconds();
    });
  }
  const double cpu_before = ProcessCpuSeconds();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true, std::memory_order_relaxed);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double server_cpu = ProcessCpuSeconds() - cpu_before - load_cpu;
  for (int fd : fds) ::close(fd);
  if (failed.load()) {
    std::fprintf(stderr, "load: %s\n", error.c_str());
    return {};
  }
  const double replies = static_cast<double>(std::max(1L, done.load()));
  return {replies / elapsed, server_cpu / replies * 1e6, load_cpu / replies * 1e6, true};
}

// ---------------------------------------------------------------------------
// The bare servers.

// A reply's status and header fields (in order, Content-Length included).
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

bool SplitReply(const std::string& reply, Reply* out) {
  std::size_t head = reply.find("\r\n\r\n");
  if (head == std::string::npos || reply.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  out->status = std::atoi(reply.c_str() + 9);
  std::size_t line = reply.find("\r\n") + 2;
  while (line < head + 2) {
    std::size_t end = reply.find("\r\n", line);
    std::string text = reply.substr(line, end - line);
    std::size_t colon = text.find(": ");
    if (colon == std::string::npos) return false;
    out->fields.emplace_back(text.substr(0, colon), text.substr(colon + 2));
    line = end + 2;
  }
  out->body = reply.substr(head + 4);
  return true;
}

// The HTTP date, formatted once per second on each thread.
const std::string& Date() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = ostrel::net::HttpDate();
  }
  return text;
}

// The Beast response for a request, with `reply`'s status, fields and body.
void FillResponse(const Reply& reply, unsigned version, bool keep_alive,
                  http::response<http::buffer_body>* response) {
  *response = {};
  response->version(version);
  response->result(static_cast<unsigned>(reply.status));
  for (const auto& [name, value] : reply.fields) {
    if (name == "Date") {
      response->set(name, Date());
    } else {
      response->set(name, value);
    }
  }
  response->body().data = const_cast<char*>(reply.body.data());
  response->body().size = reply.body.size();
  response->body().more = false;
  response->keep_alive(keep_alive);
}

// Asynchronous Beast on a few threads, each with an io_context of its own
// that serves the connections dealt to it (one more thread accepts).
class AsyncServer {
 public:
  AsyncServer(int threads, const Reply& reply)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply_(reply) {
    for (int i = 0; i < threads; ++i) {
      serving_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*serving_.back()));
    }
    Accept();
    threads_.emplace_back([this] { io_.run(); });
    for (auto& io : serving_) {
      threads_.emplace_back([io = io.get()] {
        pthread_setname_np(pthread_self(), "bare");
        io->run();
      });
    }
  }
  ~AsyncServer() {
    io_.stop();
    for (auto& io : serving_) io->stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(const Reply& reply, tcp::socket socket) : reply(reply), stream(std::move(socket)) {}
    const Reply& reply;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::buffer_body> response;

    void Read() {
      request = {};
      http::async_read(stream, buffer, request,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return;
                         self->Write();
                       });
    }
    void Write() {
      FillResponse(reply, request.version(), request.keep_alive(), &response);
      http::async_write(stream, response,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return;
                          self->Read();
                        });
    }
  };

  void Accept() {
    asio::io_context& io = *serving_[next_++ % serving_.size()];
    acceptor_.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Session>(reply_, std::move(socket))->Read();
      }
      Accept();
    });
  }

  asio::io_context io_;  // accepts
  std::vector<std::unique_ptr<asio::io_context>> serving_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::size_t next_ = 0;
  tcp::acceptor acceptor_;
  const Reply& reply_;
  std::vector<std::thread> threads_;
};

// A thread per connection with blocking I/O: one thread accepts and starts
// a thread for every connection, which serves it until the client closes.
// `serve` runs on the connection's thread with its socket.
class ThreadPerConnectionServer {
 public:
  using Serve = std::function<void(tcp::socket&)>;

  explicit ThreadPerConnectionServer(Serve serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        serve_(std::move(serve)) {
    accepting_ = std::thread([this] { Accept(); });
  }
  ~ThreadPerConnectionServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the accept
    accepting_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : connections_) {
        if (!c->closed) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      }
    }
    // Nothing adds to the list any more.
    for (auto& c : connections_) c->thread.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::thread thread;
    bool closed = false;  // guarded by mu_: the socket is closed
  };

  void Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;  // the listening socket was shut down
      socket.set_option(tcp::no_delay(true), ec);
      std::lock_guard<std::mutex> lock(mu_);
      // Threads whose clients have gone are joined here.
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->closed) {
          (*it)->thread.join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      auto c = std::make_unique<Connection>(std::move(socket));
      Connection* raw = c.get();
      c->thread = std::thread([this, raw] {
        pthread_setname_np(pthread_self(), "bare");
        serve_(raw->socket);
        std::lock_guard<std::mutex> lock(mu_);
        beast::error_code ignored;
        raw->socket.close(ignored);
        raw->closed = true;
      });
      connections_.push_back(std::move(c));
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  const Serve serve_;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Beast with blocking reads and writes, a thread per connection.
ThreadPerConnectionServer::Serve BlockingBeast(const Reply& reply) {
  return [&reply](tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response<http::buffer_body> response;
    for (;;) {
      beast::error_code ec;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      FillResponse(reply, request.version(), request.keep_alive(), &response);
      http::write(socket, response, ec);
      if (ec) return;
    }
  };
}

// The trivial server: a fixed small reply to each request, found by its
// head and Content-Length.
ThreadPerConnectionServer::Serve Trivial() {
  return [](tcp::socket& socket) {
    const int fd = socket.native_handle();
    std::vector<char> buffer(1 << 16);
    std::size_t have = 0;
    for (;;) {
      std::size_t n = ReadMessage(fd, buffer, &have);
      if (n == 0) return;
      Consume(buffer, &have, n);
      if (!SendAll(fd, kTrivialReply)) return;
    }
  };
}

// For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list
// gives 0, which is what the bare column shows with --no-bare.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Spread(const std::vector<double>& v) {
  if (v.empty()) return 0;
  const double m = Median(v);
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return m > 0 ? (*hi - *lo) / m : 0;
}

struct Gateway {
  std::shared_ptr<ostrel::server::Server> server;
  std::unique_ptr<ostrel::net::HttpServer> http;
};

Gateway StartGateway(const std::shared_ptr<ostrel::cache::SnapshotCache>& cache,
                     std::shared_ptr<ostrel::server::Callbacks> callbacks) {
  Gateway g;
  g.server = ostrel::server::NewServer(cache, std::move(callbacks));
  auto http = ostrel::server::StartGateway(0, g.server, nullptr);
  if (!http.ok()) {
    std::fprintf(stderr, "%s\n", std::string(http.status().message()).c_str());
    std::exit(1);
  }
  g.http = *std::move(http);
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  auto has = [&](const char* side) {
    return std::find(options.sides.begin(), options.sides.end(), side) != options.sides.end();
  };
  std::printf("%-6s %-8s %-5s %10s %10s %10s %10s %7s %7s %7s %10s %7s   %s\n", "fetch", "clusters",
              "conns", "gateway", "hooks", "async", "blocking", "ratio", "hooks/", "spread",
              "trivial", "ceiling",
              "server us/req: gateway hooks async blocking trivial | load us/req");
  bool ok = true;
  double best_gateway = 0, best_trivial = 0;
  // CPU per reply in the gateway's best cell: the gateway's, the trivial
  // server's and the load generator's.
  double best_gateway_us = 0, best_trivial_us = 0, best_load_us = 0;
  ThreadPerConnectionServer trivial(Trivial());
  for (int clusters : options.clusters) {
    auto cache =
        ostrel::cache::NewSnapshotCache(false, std::make_shared<ostrel::cache::IDHash>(), nullptr);
    (void)cache->SetSnapshot(
        kNode, ostrel::cache::NewSnapshot("v1", {}, MakeClusters(clusters), {}, {}, {}));
    auto callbacks = std::make_shared<CountingCallbacks>();
    Gateway plain = StartGateway(cache, nullptr);
    Gateway hooked = StartGateway(cache, callbacks);
    for (const std::string& fetch : options.fetches) {
      const std::string body = Body(fetch, clusters, options.names);
      // The Host field names the gateway's port on every side, so that all
      // get the same request bytes.
      const std::string request = Request(plain.http->port(), body);
      const std::string reference = FetchOnce(plain.http->port(), request);
      Reply reply;
      if (!SplitReply(reference, &reply) || reply.status != 200) {
        std::fprintf(stderr, "unexpected gateway reply: %.200s\n", reference.c_str());
        return 1;
      }
      if (WithoutDate(FetchOnce(hooked.http->port(), request)) != WithoutDate(reference)) {
        std::fprintf(stderr, "the gateway with hooks replies otherwise\n");
        return 1;
      }
      ThreadPerConnectionServer blocking(BlockingBeast(reply));
      if (WithoutDate(FetchOnce(blocking.port(), request)) != WithoutDate(reference)) {
        std::fprintf(stderr, "the blocking bare reply differs from the gateway's\n");
        return 1;
      }
      for (int conns : options.conns) {
        AsyncServer async(std::max(1, std::min(conns, options.bare_threads)), reply);
        if (WithoutDate(FetchOnce(async.port(), request)) != WithoutDate(reference)) {
          std::fprintf(stderr, "the async bare reply differs from the gateway's\n");
          return 1;
        }
        const std::map<std::string, std::pair<int, const std::string*>> targets = {
            {"gateway", {plain.http->port(), &reference}},
            {"hooks", {hooked.http->port(), &reference}},
            {"async", {async.port(), &reference}},
            {"blocking", {blocking.port(), &reference}},
            {"trivial", {trivial.port(), nullptr}},
        };
        const std::string trivial_reply(kTrivialReply);
        std::map<std::string, std::vector<double>> runs, cpu;
        std::vector<double> load_cpu;  // of every run
        for (int round = 0; round < options.rounds; ++round) {
          for (const std::string& side : kAllSides) {
            if (!has(side.c_str())) continue;
            const auto& [port, expected] = targets.at(side);
            LoadResult r = RunLoad(port, conns, options.seconds, request,
                                   expected ? *expected : trivial_reply);
            if (!r.ok) {
              std::fprintf(stderr, "%s failed (%s, %d clusters, %d connections)\n", side.c_str(),
                           fetch.c_str(), clusters, conns);
              ok = false;
            }
            runs[side].push_back(r.rate);
            cpu[side].push_back(r.server_us);
            load_cpu.push_back(r.load_us);
          }
        }
        auto median = [&](const char* side) { return Median(runs[side]); };
        const double g = median("gateway"), h = median("hooks"), a = median("async"),
                     b = median("blocking"), t = median("trivial");
        const double bare = std::max(a, b);
        const double spread =
            std::max(Spread(runs["gateway"]), Spread(runs[a >= b ? "async" : "blocking"]));
        if (g > best_gateway) {
          best_gateway_us = Median(cpu["gateway"]);
          best_trivial_us = Median(cpu["trivial"]);
          best_load_us = Median(load_cpu);
        }
        best_gateway = std::max(best_gateway, g);
        best_trivial = std::max(best_trivial, t);
        std::printf(
            "%-6s %-8d %-5d %10.0f %10.0f %10.0f %10.0f %7.3f %7.3f %7.3f %10.0f %7.2f   %.1f %.1f "
            "%.1f %.1f %.1f | %.1f\n",
            fetch.c_str(), clusters, conns, g, h, a, b, bare > 0 ? g / bare : 0,
            bare > 0 ? h / bare : 0, spread, t, g > 0 ? t / g : 0, Median(cpu["gateway"]),
            Median(cpu["hooks"]), Median(cpu["async"]), Median(cpu["blocking"]),
            Median(cpu["trivial"]), Median(load_cpu));
        std::fflush(stdout);
      }
      std::printf("  (%s fetch of %d clusters: request %zu bytes, reply %zu bytes)\n",
                  fetch.c_str(), clusters, request.size(), reference.size());
    }
    ok = ok && callbacks->fetches.load() == callbacks->responses.load();
    std::printf("  (fetch hooks ran %ld / %ld times)\n", callbacks->fetches.load(),
                callbacks->responses.load());
  }
  if (has("trivial") && has("gateway")) {
    const bool met = best_trivial >= kCeilingMargin * best_gateway;
    std::printf(
        "load generator: %.0f req/s against the trivial server, %.2fx the gateway's best "
        "%.0f req/s (needs %.1fx): %s\n",
        best_trivial, best_gateway > 0 ? best_trivial / best_gateway : 0, best_gateway,
        kCeilingMargin, met ? "not the ceiling" : "MAY BE THE CEILING");
    // Were the machine's cores all busy, each side's rate would go with the
    // inverse of the CPU that one reply costs the load generator and the
    // server together.
    if (best_gateway_us > 0 && best_trivial_us > 0) {
      std::printf(
          "  (in the gateway's best cell a reply costs the load generator %.1f us, the gateway "
          "%.1f us and the trivial server %.1f us of CPU: were every core busy, the trivial server "
          "would be about %.2fx the gateway)\n",
          best_load_us, best_gateway_us, best_trivial_us,
          (best_load_us + best_gateway_us) / (best_load_us + best_trivial_us));
    }
  }
  return ok ? 0 : 1;
}
