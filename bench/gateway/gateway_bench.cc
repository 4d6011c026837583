// Gateway benchmark (run on demand): keep-alive HTTP/1.1 clients fetch the
// clusters of one node, alternately from the project's gateway (snapshot
// cache, discovery server with fetch hooks, StartGateway) and from a bare
// asynchronous Beast server that returns the same reply bytes. Both are
// driven by the same load generator in the same run; the figures are the
// medians of interleaved runs and their ratio gateway / bare.
//
//   ostrel_gateway_bench [--clusters=4,1000] [--conns=1,16,64] [--seconds=1]
//                        [--rounds=3] [--client-threads=8] [--bare-threads=8]
//                        [--no-bare]
//
// Every connection checks its first reply of each run byte for byte (the
// Date value aside) and the length of every later one. The load generator
// and the bare server each run min(connections, their thread limit) threads;
// the gateway runs with whatever threads its HTTP server uses. A run lasts
// --seconds, and one whose server stops answering fails after ten more.
// The load generator's threads are named "load" and the bare server's
// "bare", so that a profile of the run tells them from the gateway's.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ostrel/api/v2/cluster.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/net/http_date.h"
#include "pkg/server/gateway.h"
#include "pkg/server/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace v2 = ostrel::api::v2;

// Must equal the id inside kBody: main stores the snapshot under this name, and each request asks
// for it through the body.
constexpr char kNode[] = "bench";
constexpr char kBody[] = R"({"node":{"id":"bench"}})";

struct Options {
  std::vector<int> clusters = {4, 1000};
  std::vector<int> conns = {1, 16, 64};
  double seconds = 1.0;
  int rounds = 3;
  int client_threads = 8;
  int bare_threads = 8;
  bool bare = true;  // false: the gateway alone (for profiling)
};

// An empty text gives an empty list, and an item that is not a number becomes 0 through atoi, so
// "4,x" gives 4 and 0.
std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the text after the prefix, or null when the argument does not start with it. For
    // "--clusters=4,1000" the prefix has 11 characters and the result points at "4,1000". The
    // pointer refers into `a`, so it must be used up within this iteration.
    auto value = [&](const char* name) -> const char* {
      std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = value("--clusters=")) o.clusters = ParseList(v);
    else if (auto v = value("--conns=")) o.conns = ParseList(v);
    else if (auto v = value("--seconds=")) o.seconds = std::atof(v);
    else if (auto v = value("--rounds=")) o.rounds = std::atoi(v);
    else if (auto v = value("--client-threads=")) o.client_threads = std::atoi(v);
    else if (auto v = value("--bare-threads=")) o.bare_threads = std::atoi(v);
    else if (a == "--no-bare") o.bare = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      // Status 2 marks a bad command line; failed runs end with 1.
      std::exit(2);
    }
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

// HTTP/1.1 connections persist by default, so no Connection header is needed for keep-alive. The
// length is computed from the body, 23 bytes here, and has to match it, or the server would
// misjudge where the next request starts.
std::string Request(int port) {
  std::string body = kBody;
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

// Header names are case-insensitive, so callers lower the head before searching for
// content-length. The cast to unsigned char matters because std::tolower is undefined for negative
// values other than EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One blocking exchange, for capturing the reference reply.
std::string FetchOnce(int port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string request = Request(port);
  asio::write(socket, asio::buffer(request));
  std::string reply;
  char buf[65536];
  for (;;) {
    beast::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    // End of stream and errors both end the loop with whatever has arrived; SplitReply rejects a
    // reply whose head is incomplete.
    if (ec) break;
    reply.append(buf, n);
    std::size_t head = reply.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    std::string lower = Lower(reply.substr(0, head));
    std::size_t cl = lower.find("content-length: ");
    if (cl == std::string::npos) break;
    // "content-length: " is 16 characters long, so the number starts at cl + 16, and strtoul stops
    // at the first character that is not a digit.
    std::size_t length = std::strtoul(lower.c_str() + cl + 16, nullptr, 10);
    // The server keeps the connection open, so the end of the reply has to come from its length;
    // waiting for the peer to close would block. With the head ending at 100 and a length of 50,
    // the reply is complete at 154 bytes.
    if (reply.size() >= head + 4 + length) break;
  }
  return reply;
}

// ---------------------------------------------------------------------------
// The load generator: N keep-alive connections on a few threads, each
// sending the next request once the previous reply is complete.

class Load {
 public:
  Load(int port, int conns, int threads, std::string expected)
      : port_(port), expected_(WithoutDate(expected)), request_(Request(port)) {
    // Completion handlers hold references to their Connection, so each one is allocated separately
    // and stays at the same address while the vector grows.
    for (int i = 0; i < conns; ++i) connections_.push_back(std::make_unique<Connection>(io_));
    // At least one thread, and never more than there are connections: a limit of 8 gives 1 thread
    // for 1 connection and 8 for 64.
    threads_ = std::max(1, std::min(threads, conns));
    // This is the full length, Date value included, whereas expected_ has that value cut out. It
    // suits later replies because an HTTP date has a fixed width.
    expected_length_ = expected.size();
  }

  // Requests per second over `seconds`; 0 when a reply was wrong.
  double Run(double seconds) {
    // done_ and failed_ are not reset here, so one Load stands for one run; main builds a new one
    // each time.
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
    // The connects block and are finished before `start` is taken, so connection set-up stays out
    // of the measured time. The first writes are started here too, but their handlers cannot run
    // until a thread calls io_.run(), which is why watchdog_ and open_ may still be set further
    // down.
    for (auto& c : connections_) {
      c->socket.connect(ep);
      c->socket.set_option(tcp::no_delay(true));
      c->checked = false;
      c->have = 0;
      Send(*c);
    }
    // A server that stops answering ends the run as failed.
    asio::steady_timer watchdog(io_, deadline_ + std::chrono::seconds(10));
    // A cancelled timer arrives here with an error, which is the normal end of a run. If the timer
    // really expires, closing the sockets completes their pending operations with errors; no new
    // ones follow, so io_.run() runs out of work and the joins return.
    watchdog.async_wait([this](beast::error_code ec) {
      if (ec) return;
      Fail("no reply in time");
      for (auto& c : connections_) {
        beast::error_code ignored;
        c->socket.close(ignored);
      }
    });
    // Points at a local object, which is valid because all threads that use it are joined before
    // Run returns.
    watchdog_ = &watchdog;
    open_ = static_cast<int>(connections_.size());
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < threads_; ++i) {
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "load");
        io_.run();
      });
    }
    for (auto& t : threads) t.join();
    // A connection finishes the exchange it has under way when the deadline passes, so the run
    // lasts slightly longer than asked. Dividing by the real elapsed time keeps those late replies
    // from inflating the rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // An io_context that has run out of work stays stopped until it is restarted.
    io_.restart();
    for (auto& c : connections_) {
      beast::error_code ec;
      // Errors are ignored because the watchdog may already have closed the socket.
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
      c->socket.close(ec);
    }
    if (failed_.load()) return 0;
    return static_cast<double>(done_.load()) / elapsed;
  }

  bool failed() const { return failed_.load(); }

 private:
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::vector<char> buffer = std::vector<char>(1 << 16);
    // Bytes of the current reply received so far; back to 0 after each complete reply.
    std::size_t have = 0;
    bool checked = false;
  };

  void Fail(const char* what) {
    // The exchange lets just the first failure print, so one broken server does not produce a line
    // per connection.
    if (!failed_.exchange(true)) std::fprintf(stderr, "load: %s\n", what);
    Finished();
  }

  // One connection is done with the run; the last one stops the watchdog.
  void Finished() {
    // fetch_sub returns the value before the subtraction, so with three connections the calls see
    // 3, 2 and 1, and the last one cancels. The pending timer counts as work, so without the
    // cancel each run would last until ten seconds past its deadline. Posting moves the cancel out
    // of the calling handler.
    if (open_.fetch_sub(1) == 1) {
      asio::post(io_, [this] { watchdog_->cancel(); });
    }
  }

  // Send and Read alternate, so a connection has one operation pending at a time and its state
  // needs no lock, although several threads run io_. async_write does not copy the request; the
  // shared request_ outlives all writes.
  void Send(Connection& c) {
    asio::async_write(c.socket, asio::buffer(request_),
                      [this, &c](beast::error_code ec, std::size_t) {
                        if (ec) return Fail("write failed");
                        Read(c);
                      });
  }

  void Read(Connection& c) {
    // Keeps at least 4096 bytes free for the next read. The buffer starts at 65536 and doubles to
    // 131072 once more than 61440 are in use. Resizing may move the data, which is harmless here
    // because no read is pending and the views are created afterwards.
    if (c.buffer.size() - c.have < 4096) c.buffer.resize(c.buffer.size() * 2);
    c.socket.async_read_some(
        asio::buffer(c.buffer.data() + c.have, c.buffer.size() - c.have),
        [this, &c](beast::error_code ec, std::size_t n) {
          if (ec) return Fail("read failed");
          c.have += n;
          // Skips the header search until enough bytes for the expected reply are there, which
          // keeps the generator cheap on large replies that arrive in many pieces.
          if (c.have < expected_length_) return Read(c);
          // The margin of 64 bytes leaves small differences in length to the exact checks below,
          // while a reply that is far too long stops before any parsing.
          if (c.have > expected_length_ + 64) return Fail("reply too long");
          std::string_view reply(c.buffer.data(), c.have);
          std::size_t head = reply.find("\r\n\r\n");
          if (head == std::string_view::npos) return Read(c);
          std::string lower = Lower(reply.substr(0, head));
          std::size_t cl = lower.find("content-length: ");
          if (cl == std::string::npos) return Fail("no content length");
          std::size_t total = head + 4 + std::strtoul(lower.c_str() + cl + 16, nullptr, 10);
          if (c.have < total) return Read(c);
          // The next request is sent only after this reply, so nothing may follow it in the
          // buffer.
          if (c.have != total) return Fail("bytes after the reply");
          if (!c.checked) {
            if (WithoutDate(reply) != expected_) return Fail("reply differs");
            c.checked = true;
          } else if (total != expected_length_) {
            return Fail("reply length differs");
          }
          c.have = 0;
          done_.fetch_add(1, std::memory_order_relaxed);
          // The deadline is looked at between exchanges only. Returning without another Send
          // leaves this connection with no pending work, which lets the threads finish.
          if (Clock::now() >= deadline_) return Finished();
          Send(c);
        });
  }

  const int port_;
  const std::string expected_;
  const std::string request_;
  std::size_t expected_length_ = 0;
  int threads_ = 1;
  // Declared before connections_ so that it is destroyed after the sockets that refer to it.
  asio::io_context io_;
  std::vector<std::unique_ptr<Connection>> connections_;
  Clock::time_point deadline_;
  std::atomic<long> done_{0};
  std::atomic<bool> failed_{false};
  std::atomic<int> open_{0};
  asio::steady_timer* watchdog_ = nullptr;
};

// ---------------------------------------------------------------------------
// The bare server: asynchronous Beast on a few threads, each with an
// io_context of its own that serves the connections dealt to it (one more
// thread accepts), one reply for every request, the same status, headers and
// body as the gateway's.

class BareServer {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The thread count must be at
  // least 1, because Accept takes a remainder by the number of serving contexts.
  BareServer(int threads, int status, std::vector<std::pair<std::string, std::string>> fields,
             std::string body)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        status_(status),
        fields_(std::move(fields)),
        body_(std::move(body)) {
    for (int i = 0; i < threads; ++i) {
      // The hint of 1 tells Asio that a single thread will run this context.
      serving_.push_back(std::make_unique<asio::io_context>(1));
      // Without a guard, run() would return at once, as no connection has been dealt to the
      // context yet.
      work_.push_back(asio::make_work_guard(*serving_.back()));
    }
    // Must come after the contexts exist and before io_ runs: it picks a context for the first
    // connection, and the pending accept is what keeps io_.run() from returning.
    Accept();
    threads_.emplace_back([this] { io_.run(); });
    for (auto& io : serving_) {
      threads_.emplace_back([io = io.get()] {
        pthread_setname_np(pthread_self(), "bare");
        io->run();
      });
    }
  }
  ~BareServer() {
    // Stopping makes run() return despite the work guards and pending operations. The joins then
    // have to finish before the members are destroyed, since the sessions' handlers read them
    // through a raw pointer.
    io_.stop();
    for (auto& io : serving_) io->stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each pending handler holds a shared pointer to its session. When a read or write fails, the
  // handler starts nothing new, the last reference goes away and the socket closes with the
  // session.
  struct Session : std::enable_shared_from_this<Session> {
    Session(BareServer* server, tcp::socket socket)
        : server(server), stream(std::move(socket)) {}
    BareServer* server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::buffer_body> response;

    void Read() {
      // Starts from an empty message so that nothing of the previous request lingers. The buffer
      // is kept, as it may already hold bytes read beyond that request.
      request = {};
      http::async_read(stream, buffer, request,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return;
                         self->Write();
                       });
    }
    void Write() {
      response = {};
      response.version(request.version());
      response.result(static_cast<unsigned>(server->status_));
      // Content-Length is among the copied fields, so the length is not computed again; it matches
      // because body_ comes from the same reply.
      for (const auto& [name, value] : server->fields_) {
        if (name == "Date") {
          response.set(name, Date());
        } else {
          response.set(name, value);
        }
      }
      // The body is sent from the server's own string without a copy. buffer_body wants a
      // non-const pointer, but writing only reads through it.
      response.body().data = const_cast<char*>(server->body_.data());
      response.body().size = server->body_.size();
      // Tells the serializer that this buffer is the whole body; otherwise it would ask for more
      // data after it.
      response.body().more = false;
      response.keep_alive(request.keep_alive());
      http::async_write(stream, response,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return;
                          self->Read();
                        });
    }
    // The HTTP date, formatted once per second on each thread.
    static const std::string& Date() {
      // Thread-local storage spares the serving threads a lock. Starting from 0 forces the first
      // call on each thread to format the date.
      thread_local std::time_t last = 0;
      thread_local std::string text;
      std::time_t now = std::time(nullptr);
      if (now != last) {
        last = now;
        text = ostrel::net::HttpDate();
      }
      return text;
    }
  };

  void Accept() {
    // Deals connections out in turn: with two contexts they go to 0, 1, 0, 1. next_ needs no lock,
    // since after the constructor only the accepting thread touches it.
    asio::io_context& io = *serving_[next_++ % serving_.size()];
    acceptor_.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Session>(this, std::move(socket))->Read();
      }
      // Accepts again after a failure as well, so one failed accept does not stop the server.
      Accept();
    });
  }

  asio::io_context io_;  // accepts
  std::vector<std::unique_ptr<asio::io_context>> serving_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::size_t next_ = 0;
  tcp::acceptor acceptor_;
  const int status_;
  const std::vector<std::pair<std::string, std::string>> fields_;
  const std::string body_;
  std::vector<std::thread> threads_;
};

// The status and header fields (in order, Content-Length included) of a reply.
bool SplitReply(const std::string& reply, int* status,
                std::vector<std::pair<std::string, std::string>>* fields, std::string* body) {
  std::size_t head = reply.find("\r\n\r\n");
  // The prefix is nine characters long, so the status code starts at offset 9.
  if (head == std::string::npos || reply.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  *status = std::atoi(reply.c_str() + 9);
  std::size_t line = reply.find("\r\n") + 2;
  // The last field's own CRLF sits at `head`, so the position after it is head + 2. In "HTTP/1.1
  // 200 OK\r\nA: b\r\n\r\nx" the field starts at 17 and head is 21; after it, line is 23 and the
  // loop ends, leaving "x" from 25 on as the body.
  while (line < head + 2) {
    std::size_t end = reply.find("\r\n", line);
    std::string text = reply.substr(line, end - line);
    std::size_t colon = text.find(": ");
    if (colon == std::string::npos) return false;
    fields->emplace_back(text.substr(0, colon), text.substr(colon + 2));
    line = end + 2;
  }
  *body = reply.substr(head + 4);
  return true;
}

// For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list
// gives 0, which is what the bare column shows with --no-bare.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  std::printf("%-9s %-6s %14s %14s %7s\n", "clusters", "conns", "gateway req/s", "bare req/s",
              "ratio");
  bool ok = true;
  for (int clusters : options.clusters) {
    auto cache =
        ostrel::cache::NewSnapshotCache(false, std::make_shared<ostrel::cache::IDHash>(), nullptr);
    auto callbacks = std::make_shared<CountingCallbacks>();
    auto server = ostrel::server::NewServer(cache, callbacks);
    (void)cache->SetSnapshot(kNode, ostrel::cache::NewSnapshot("v1", {}, MakeClusters(clusters), {},
                                                            {}, {}));
    auto gateway = ostrel::server::StartGateway(0, server, nullptr);
    if (!gateway.ok()) {
      std::fprintf(stderr, "%s\n", std::string(gateway.status().message()).c_str());
      return 1;
    }
    const int gateway_port = (*gateway)->port();
    // This one reply serves three purposes: it supplies the bare server's fields and body, it is
    // what the bare server is checked against, and both loads compare their replies with it.
    const std::string reference = FetchOnce(gateway_port);
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    if (!SplitReply(reference, &status, &fields, &body) || status != 200) {
      std::fprintf(stderr, "unexpected gateway reply: %.200s\n", reference.c_str());
      return 1;
    }
    for (int conns : options.conns) {
      // As many threads as connections, up to the limit.
      BareServer bare(std::max(1, std::min(conns, options.bare_threads)), status, fields, body);
      // Checked before any timing, because the ratio means little unless both servers send the
      // same bytes.
      if (WithoutDate(FetchOnce(bare.port())) != WithoutDate(reference)) {
        std::fprintf(stderr, "the bare reply differs from the gateway's\n");
        return 1;
      }
      std::vector<double> project_runs, bare_runs;
      for (int round = 0; round < options.rounds; ++round) {
        {
          // The inner scope destroys this load and its connections before the bare server's turn,
          // so the two never run at the same time.
          Load load(gateway_port, conns, options.client_threads, reference);
          project_runs.push_back(load.Run(options.seconds));
          // A failed run does not stop the benchmark: it enters the median as 0 and makes the exit
          // status 1.
          ok = ok && !load.failed();
        }
        if (options.bare) {
          Load load(bare.port(), conns, options.client_threads, reference);
          bare_runs.push_back(load.Run(options.seconds));
          ok = ok && !load.failed();
        }
      }
      const double p = Median(project_runs), b = Median(bare_runs);
      // The ratio is printed as 0 when there is no bare figure to divide by.
      std::printf("%-9d %-6d %14.0f %14.0f %7.3f\n", clusters, conns, p, b, b > 0 ? p / b : 0);
      std::fflush(stdout);
    }
    ok = ok && callbacks->fetches.load() == callbacks->responses.load();
    std::printf("  (%d-cluster reply: %zu bytes; fetch hooks ran %ld / %ld times)\n", clusters,
                reference.size(), callbacks->fetches.load(), callbacks->responses.load());
  }
  return ok ? 0 : 1;
}
