/*
 * Runs a management server inside the test process, with an optional access log server and
 * gateway, and opens channels to it. Construction starts the runner threads, waits for their ports
 * and then for connections; destruction stops the server and cancels the context before joining.
 * Store() and Watches() work on the same cache that the server was given.
 */
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/server/gateway.h"
#include "tests/support/grpc_init.h"

namespace ostrel::test_support {

Loopback::Loopback(LoopbackOptions options) : callbacks(std::move(options.callbacks)) {
  KeepGrpcInitialized();
  cache = ostrel::cache::NewSnapshotCache(options.ads, std::make_shared<ostrel::cache::IDHash>(),
                                          nullptr);
  server = ostrel::server::NewServer(cache, callbacks);
  // Each runner binds a port of the system's choice and reports it.
  std::promise<int> grpc_bound;
  // The lambda refers to a promise local to the constructor, so the constructor must wait for the
  // port before it returns.
  grpc_thread_ = std::thread([this, &grpc_bound] {
    ostrel::test::RunManagementServer(ctx_, server, 0,
                                      [&grpc_bound](int port) { grpc_bound.set_value(port); });
  });
  if (options.access_log) {
    std::promise<int> als_bound;
    als_thread_ = std::thread([this, &als_bound] {
      ostrel::test::RunAccessLogServer(ctx_, &collector, 0,
                                       [&als_bound](int port) { als_bound.set_value(port); });
    });
    // Waits inside this block because `als_bound` ends with it.
    als_port = static_cast<uint16_t>(als_bound.get_future().get());
  }
  grpc_port = static_cast<uint16_t>(grpc_bound.get_future().get());
  if (options.gateway) {
    auto started = ostrel::server::StartGateway(0, server, nullptr);
    if (started.ok()) {
      gateway = *std::move(started);
    } else {
      // Not fatal: construction goes on without a gateway, and gateway_port() then gives 0.
      ADD_FAILURE() << "the gateway did not start: " << started.status();
    }
  }
  channel = grpc::CreateChannel(Target(grpc_port), grpc::InsecureChannelCredentials());
  WaitReady(*channel, grpc_port);
  if (options.access_log) {
    WaitReady(*grpc::CreateChannel(Target(als_port), grpc::InsecureChannelCredentials()), als_port);
  }
}

Loopback::~Loopback() {
  server->Shutdown();
  ctx_.Cancel();
  // The threads use members such as ctx_ and collector, so they must end before those are
  // destroyed. The access log thread exists only if it was asked for.
  grpc_thread_.join();
  if (als_thread_.joinable()) als_thread_.join();
  gateway.reset();
}

std::shared_ptr<grpc::Channel> Loopback::NewChannel(uint16_t port) {
  grpc::ChannelArguments args;
  // A distinct argument keeps gRPC from sharing a subchannel between them.
  args.SetInt("ostrel.test.unique", ++channels_);
  // -1 lifts gRPC's message size limit, here and for sending.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(Target(port), grpc::InsecureChannelCredentials(), args);
}

bool Loopback::Store(const std::string& node, ostrel::cache::Snapshot snapshot) {
  return cache->SetSnapshot(node, std::move(snapshot)).ok();
}

uint16_t Loopback::gateway_port() const { return gateway ? gateway->port() : 0; }

int64_t Loopback::Watches(const std::string& node) {
  auto info = cache->GetStatusInfo(node);
  // A node without status info gives 0, the same as one with no open watches.
  return info ? info->GetNumWatches() : 0;
}

// ASSERT_TRUE needs a function returning void, so it cannot stand in the constructor. A timeout
// fails the test, but the constructor carries on.
void Loopback::WaitReady(grpc::Channel& channel, uint16_t port) {
  ASSERT_TRUE(channel.WaitForConnected(std::chrono::system_clock::now() + kPatience))
      << "server on port " << port << " did not come up";
}

}  // namespace ostrel::test_support
