// Scaffolding of the reliability tests: the management and access-log gRPC
// servers started through the harness's runners (so that they carry the
// production settings), the REST/JSON gateway, counting hooks, a small
// HTTP/1.1 client and a TCP forwarder whose connections can be cut.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/server/callbacks.h"
#include "pkg/server/gateway.h"
#include "pkg/server/server.h"
#include "pkg/test/servers.h"

namespace reliability {

using ostrel::api::v2::DiscoveryRequest;
using ostrel::api::v2::DiscoveryResponse;

// Upper bound for waiting on an event that must happen; it only keeps a
// broken build from hanging, it is not a speed expectation.
inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` until it holds or the patience runs out.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Raises the descriptor limit to the hard limit (many streams and
// connections at once); gives the limit now in force.
inline rlim_t RaiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// Resident set size of this process in bytes.
inline std::size_t ResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  if (fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Counts the hook calls; never refuses anything.
class CountingCallbacks : public ostrel::server::Callbacks {
 public:
  absl::Status OnFetchRequest(const ostrel::server::CallContext&, const DiscoveryRequest&) override {
    ++fetch_requests;
    return absl::OkStatus();
  }
  void OnFetchResponse(const DiscoveryRequest&, const DiscoveryResponse*) override {
    ++fetch_responses;
  }
  void OnStreamClosed(int64_t) override { ++closed; }
  absl::Status OnStreamOpen(const ostrel::server::CallContext&, int64_t, const std::string&) override {
    ++opened;
    return absl::OkStatus();
  }
  absl::Status OnStreamRequest(int64_t, const DiscoveryRequest&) override {
    ++stream_requests;
    return absl::OkStatus();
  }
  void OnStreamResponse(int64_t, const DiscoveryRequest& request,
                        const DiscoveryResponse&) override {
    ++stream_responses;
    std::lock_guard<std::mutex> lock(mu_);
    ++responses_by_node_[request.node().id()];
  }

  // Stream responses sent to the node's streams so far.
  int64_t ResponsesFor(const std::string& node) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = responses_by_node_.find(node);
    return it == responses_by_node_.end() ? 0 : it->second;
  }

  std::atomic<int64_t> fetch_requests{0}, fetch_responses{0}, opened{0}, closed{0},
      stream_requests{0}, stream_responses{0};

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> responses_by_node_;
};

// The management gRPC server and the access-log server, run by the
// harness's runners on ports of the system's choice, plus the gateway.
class Loopback {
 public:
  explicit Loopback(bool ads) {
    cache = ostrel::cache::NewSnapshotCache(ads, std::make_shared<ostrel::cache::IDHash>(), nullptr);
    callbacks = std::make_shared<CountingCallbacks>();
    server = ostrel::server::NewServer(cache, callbacks);
    // Each runner binds a port of the system's choice and reports it.
    std::promise<int> grpc_bound, als_bound;
    grpc_thread_ = std::thread([this, &grpc_bound] {
      ostrel::test::RunManagementServer(ctx_, server, 0,
                                     [&grpc_bound](int port) { grpc_bound.set_value(port); });
    });
    als_thread_ = std::thread([this, &als_bound] {
      ostrel::test::RunAccessLogServer(ctx_, &collector, 0,
                                    [&als_bound](int port) { als_bound.set_value(port); });
    });
    grpc_port = static_cast<uint16_t>(grpc_bound.get_future().get());
    als_port = static_cast<uint16_t>(als_bound.get_future().get());
    auto gw = ostrel::server::StartGateway(0, server, nullptr);
    if (gw.ok()) gateway = *std::move(gw);
    WaitReady(grpc_port);
    WaitReady(als_port);
  }

  ~Loopback() {
    server->Shutdown();
    ctx_.Cancel();
    grpc_thread_.join();
    als_thread_.join();
    gateway.reset();
  }

  std::string Target(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

  // A channel of its own (its own connection).
  std::shared_ptr<grpc::Channel> NewChannel(uint16_t port) {
    grpc::ChannelArguments args;
    args.SetInt("reliability.unique", ++channels_);
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    return grpc::CreateCustomChannel(Target(port), grpc::InsecureChannelCredentials(), args);
  }
  std::shared_ptr<grpc::Channel> NewChannel() { return NewChannel(grpc_port); }

  uint16_t gateway_port() const { return gateway ? gateway->port() : 0; }

  // Open watches of the node; 0 when it has no status record.
  int64_t Watches(const std::string& node) {
    auto info = cache->GetStatusInfo(node);
    return info ? info->GetNumWatches() : 0;
  }

  std::shared_ptr<ostrel::cache::SnapshotCache> cache;
  std::shared_ptr<CountingCallbacks> callbacks;
  std::shared_ptr<ostrel::server::Server> server;
  ostrel::test::AccessLogService collector;
  std::unique_ptr<ostrel::net::HttpServer> gateway;
  uint16_t grpc_port = 0;
  uint16_t als_port = 0;

 private:
  void WaitReady(uint16_t port) {
    auto channel = grpc::CreateChannel(Target(port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kPatience))
        << "server on port " << port << " did not come up";
  }

  ostrel::test::Context ctx_;
  std::thread grpc_thread_;
  std::thread als_thread_;
  int channels_ = 0;
};

inline ostrel::cache::ResourcePtr Cluster(const std::string& name, std::size_t padding = 0) {
  auto c = std::make_shared<ostrel::api::v2::Cluster>();
  c->set_name(name);
  c->set_type(ostrel::api::v2::Cluster::EDS);
  if (padding > 0) c->set_alt_stat_name(std::string(padding, 'x'));
  return c;
}

inline ostrel::cache::ResourcePtr Endpoint(const std::string& name) {
  auto e = std::make_shared<ostrel::api::v2::ClusterLoadAssignment>();
  e->set_cluster_name(name);
  return e;
}

inline ostrel::cache::ResourcePtr Listener(const std::string& name) {
  auto l = std::make_shared<ostrel::api::v2::Listener>();
  l->set_name(name);
  return l;
}

// `clusters` clusters with their load assignments and one listener, every
// cluster carrying `padding` extra bytes.
inline ostrel::cache::Snapshot MakeSnapshot(const std::string& version, int clusters,
                                         std::size_t padding = 0) {
  std::vector<ostrel::cache::ResourcePtr> cs, es;
  for (int i = 0; i < clusters; ++i) {
    cs.push_back(Cluster("c" + std::to_string(i), padding));
    es.push_back(Endpoint("c" + std::to_string(i)));
  }
  return ostrel::cache::NewSnapshot(version, es, cs, {}, {Listener("l0")}, {});
}

inline DiscoveryRequest Request(const std::string& node, std::string_view type_url,
                                const std::string& version = "", const std::string& nonce = "") {
  DiscoveryRequest r;
  r.mutable_node()->set_id(node);
  r.set_type_url(std::string(type_url));
  r.set_version_info(version);
  r.set_response_nonce(nonce);
  return r;
}

// One HTTP/1.1 reply.
struct HttpResult {
  int status = 0;  // 0: no reply (connection failed or closed)
  std::string body;
  std::map<std::string, std::string> headers;
};

// A keep-alive HTTP/1.1 client on one connection.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port) {}

  // `body` nullptr sends no body at all.
  HttpResult Call(const std::string& method, const std::string& target,
                  const std::string* body) {
    namespace http = boost::beast::http;
    HttpResult result;
    boost::beast::error_code ec;
    if (!socket_.is_open()) {
      socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (ec) return result;
    }
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1");
    if (body) {
      req.body() = *body;
      req.prepare_payload();
    }
    http::write(socket_, req, ec);
    if (ec) return Reset(result);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser, ec);
    if (ec) return Reset(result);
    auto& res = parser.get();
    result.status = static_cast<int>(res.result_int());
    result.body = res.body();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(tolower(ch));
      result.headers[name] = std::string(f.value());
    }
    if (!res.keep_alive()) Reset(result);
    return result;
  }

 private:
  HttpResult& Reset(HttpResult& r) {
    boost::beast::error_code ec;
    socket_.close(ec);
    buffer_.clear();
    return r;
  }

  uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// Sends raw bytes on a new connection and gives everything the server
// writes until it closes the connection (or 20 s of silence).
inline std::string RawHttp(uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::beast::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  timeval timeout{20, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// A TCP forwarder on a loopback port: every accepted connection is relayed
// to the target port until Cut() closes all of them at once, as a dropped
// network would (no HTTP/2 goodbye, no stream reset).
class Forwarder {
 public:
  explicit Forwarder(uint16_t target) : target_(target) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }

  ~Forwarder() {
    Cut();
    stop_ = true;
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
  }

  uint16_t port() const { return port_; }

  // Closes every relayed connection (both sides) at once.
  void Cut() {
    cut_ = true;
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    Eventually([this] { return !cut_; });
  }

 private:
  void Run() {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      poll(fds.data(), fds.size(), 200);
      if (fds[1].revents) {
        char buf[64];
        (void)!read(wake_[0], buf, sizeof buf);
      }
      if (cut_) {
        for (auto& [a, b] : pairs) {
          // An abortive close: the peers see a reset, not an orderly end.
          linger lg{1, 0};
          setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          setsockopt(b, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          close(a);
          close(b);
        }
        pairs.clear();
        cut_ = false;
        continue;
      }
      if (fds[0].revents & POLLIN) {
        int a = accept(listen_fd_, nullptr, nullptr);
        int b = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(target_);
        if (a >= 0 && connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          // A relay write that cannot go on (the reader is stuck) must not
          // keep Cut() waiting: writes give up their turn every 50 ms.
          timeval t{0, 50000};
          setsockopt(a, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
          setsockopt(b, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
          pairs.emplace_back(a, b);
        } else {
          if (a >= 0) close(a);
          close(b);
        }
        continue;
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& p = fds[2 + 2 * i + side];
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int from = side == 0 ? pairs[i].first : pairs[i].second;
          int to = side == 0 ? pairs[i].second : pairs[i].first;
          char buf[64 * 1024];
          ssize_t n = read(from, buf, sizeof buf);
          if (n <= 0) {
            shutdown(to, SHUT_WR);
            continue;
          }
          for (ssize_t off = 0; off < n && !cut_;) {
            ssize_t w = write(to, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (w <= 0) break;
            off += w;
          }
        }
      }
    }
    for (auto& [a, b] : pairs) {
      close(a);
      close(b);
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace reliability
