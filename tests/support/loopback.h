// Loopback: one discovery server over a snapshot cache, run in this process
// on loopback ports of the system's choice: always its management gRPC
// server, and on request the access-log gRPC server and the REST/JSON
// gateway. The gRPC servers run through the harness's runners, so that they
// carry the production settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "pkg/cache/cache.h"
#include "pkg/net/http_server.h"
#include "pkg/server/callbacks.h"
#include "pkg/server/server.h"
#include "pkg/test/servers.h"
#include "tests/support/patience.h"

namespace ostrel::test_support {

// What a Loopback runs.
struct LoopbackOptions {
  bool ads = false;  // the cache answers in ADS mode
  // The discovery server's hooks, owned with the test; none when null.
  std::shared_ptr<ostrel::server::Callbacks> callbacks;
  bool access_log = false;  // also run the access-log gRPC server
  bool gateway = false;     // also start the REST/JSON gateway
};

// The servers of LoopbackOptions over one snapshot cache; the first Loopback
// keeps the gRPC library initialised for the rest of the process
// (grpc_init.h). The constructor returns once the gRPC servers accept
// connections (a server that does not come up within kPatience, or a
// gateway asked for that cannot start, fails the test); the destructor stops the discovery server
// (ending its open streams), then the gRPC servers gracefully, then the gateway. The public members
// are set up by the constructor and stay; the servers' threads only read them.
class Loopback {
 public:
  explicit Loopback(LoopbackOptions options);
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  static std::string Target(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  // A channel of its own (its own connection) to `port`, without message
  // size limits on the client's side. Not thread-safe.
  std::shared_ptr<grpc::Channel> NewChannel(uint16_t port);
  std::shared_ptr<grpc::Channel> NewChannel() { return NewChannel(grpc_port); }

  // Stores a snapshot for the node; true when the cache accepted it.
  bool Store(const std::string& node, ostrel::cache::Snapshot snapshot);

  // 0 when the gateway was not asked for (or could not start).
  uint16_t gateway_port() const;

  // Open watches of the node; 0 when it has no status record.
  int64_t Watches(const std::string& node);

  std::shared_ptr<ostrel::cache::SnapshotCache> cache;
  std::shared_ptr<ostrel::server::Callbacks> callbacks;  // as given; may be null
  std::shared_ptr<ostrel::server::Server> server;
  ostrel::test::AccessLogService collector;  // served only with access_log
  std::unique_ptr<ostrel::net::HttpServer> gateway;
  uint16_t grpc_port = 0;
  uint16_t als_port = 0;  // 0 without access_log
  // A channel to the management server with gRPC's default client settings,
  // shared by the test's calls; connected by the constructor.
  std::shared_ptr<grpc::Channel> channel;

 private:
  // Connects the channel to the server on `port`.
  static void WaitReady(grpc::Channel& channel, uint16_t port);

  ostrel::test::Context ctx_;
  std::thread grpc_thread_;
  std::thread als_thread_;  // not started without access_log
  int channels_ = 0;
};

}  // namespace ostrel::test_support
