// Scaffolding of the reliability tests over the shared loopback servers
// (tests/support/loopback.h) and builders (tests/support/resources.h): hooks
// that count, polling for an event, the descriptor limit, the resident size
// and a TCP forwarder whose connections can be cut.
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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/cache/cache.h"
#include "pkg/server/callbacks.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback.h"
#include "tests/support/resources.h"

namespace ostrel::reliability::testing {

using ostrel::api::v2::DiscoveryRequest;
using ostrel::api::v2::DiscoveryResponse;

using ostrel::test_support::HttpClient;
using ostrel::test_support::HttpResult;
using ostrel::test_support::kPatience;
using ostrel::test_support::Loopback;
using ostrel::test_support::LoopbackOptions;
using ostrel::test_support::MakeSnapshot;
using ostrel::test_support::RawHttp;
using ostrel::test_support::Request;

// Counts the hook calls; never refuses anything. Thread-safe.
class CountingCallbacks : public ostrel::server::Callbacks {
 public:
  absl::Status OnFetchRequest(const ostrel::server::CallContext& /*context*/,
                              const DiscoveryRequest& /*request*/) override {
    ++fetch_requests;
    return absl::OkStatus();
  }
  void OnFetchResponse(const DiscoveryRequest& /*request*/,
                       const DiscoveryResponse* /*response*/) override {
    ++fetch_responses;
  }
  void OnStreamClosed(int64_t /*stream_id*/) override { ++closed; }
  absl::Status OnStreamOpen(const ostrel::server::CallContext& /*context*/, int64_t /*stream_id*/,
                            const std::string& /*type_url*/) override {
    ++opened;
    return absl::OkStatus();
  }
  absl::Status OnStreamRequest(int64_t /*stream_id*/,
                               const DiscoveryRequest& /*request*/) override {
    ++stream_requests;
    return absl::OkStatus();
  }
  void OnStreamResponse(int64_t /*stream_id*/, const DiscoveryRequest& request,
                        const DiscoveryResponse& /*response*/) override {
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
  // std::mutex rather than absl::Mutex: the race detector sees only the
  // former (the Abseil library of the build is not instrumented), and the
  // hooks run on the servers' threads.
  std::mutex mu_;
  std::map<std::string, int64_t> responses_by_node_;  // guarded by mu_
};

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

}  // namespace ostrel::reliability::testing
