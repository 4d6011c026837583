// Loopback: the management gRPC server, the access-log gRPC server and the
// REST/JSON gateway of one discovery server, run in this process on ports of
// the system's choice through the harness's runners (so that they carry the
// production settings), with hooks that count every call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "pkg/cache/cache.h"
#include "pkg/net/http_server.h"
#include "pkg/server/callbacks.h"
#include "pkg/server/gateway.h"
#include "pkg/server/server.h"
#include "pkg/test/servers.h"

namespace ostrel::test_support {

// Upper bound for waiting on an event that must happen; it only keeps a
// broken build from hanging, it is not a speed expectation.
inline constexpr std::chrono::seconds kPatience{60};

// Counts the hook calls; never refuses anything. Thread-safe.
class CountingCallbacks : public ostrel::server::Callbacks {
 public:
  using DiscoveryRequest = ostrel::server::DiscoveryRequest;
  using DiscoveryResponse = ostrel::server::DiscoveryResponse;

  absl::Status OnFetchRequest(const ostrel::server::CallContext& context,
                              const DiscoveryRequest& request) override;
  void OnFetchResponse(const DiscoveryRequest& request, const DiscoveryResponse* response) override;
  void OnStreamClosed(int64_t stream_id) override;
  absl::Status OnStreamOpen(const ostrel::server::CallContext& context, int64_t stream_id,
                            const std::string& type_url) override;
  absl::Status OnStreamRequest(int64_t stream_id, const DiscoveryRequest& request) override;
  void OnStreamResponse(int64_t stream_id, const DiscoveryRequest& request,
                        const DiscoveryResponse& response) override;

  // Stream responses sent to the node's streams so far.
  int64_t ResponsesFor(const std::string& node);

  std::atomic<int64_t> fetch_requests{0}, fetch_responses{0}, opened{0}, closed{0},
      stream_requests{0}, stream_responses{0};

 private:
  // std::mutex rather than absl::Mutex: the race detector sees only the
  // former (the Abseil library of the build is not instrumented), and the
  // hooks run on the servers' threads.
  std::mutex mu_;
  std::map<std::string, int64_t> responses_by_node_;  // guarded by mu_
};

// The three servers over one snapshot cache (ADS mode or not); the first
// one keeps the gRPC library initialised for the rest of the process
// (grpc_init.h). The
// constructor returns once both gRPC servers accept connections (a server
// that does not come up within kPatience fails the test); the destructor
// stops the discovery server, then the gRPC servers gracefully, then the
// gateway. The public members are set up by the constructor and stay.
class Loopback {
 public:
  explicit Loopback(bool ads);
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  std::string Target(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

  // A channel of its own (its own connection) to `port`, without message
  // size limits on the client's side. Not thread-safe.
  std::shared_ptr<grpc::Channel> NewChannel(uint16_t port);
  std::shared_ptr<grpc::Channel> NewChannel() { return NewChannel(grpc_port); }

  // 0 when the gateway could not start.
  uint16_t gateway_port() const;

  // Open watches of the node; 0 when it has no status record.
  int64_t Watches(const std::string& node);

  std::shared_ptr<ostrel::cache::SnapshotCache> cache;
  std::shared_ptr<CountingCallbacks> callbacks;
  std::shared_ptr<ostrel::server::Server> server;
  ostrel::test::AccessLogService collector;
  std::unique_ptr<ostrel::net::HttpServer> gateway;
  uint16_t grpc_port = 0;
  uint16_t als_port = 0;

 private:
  void WaitReady(uint16_t port);

  ostrel::test::Context ctx_;
  std::thread grpc_thread_;
  std::thread als_thread_;
  int channels_ = 0;
};

}  // namespace ostrel::test_support
