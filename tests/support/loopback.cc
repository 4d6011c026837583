#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/grpc_init.h"

namespace ostrel::test_support {

absl::Status CountingCallbacks::OnFetchRequest(const ostrel::server::CallContext& /*context*/,
                                               const DiscoveryRequest& /*request*/) {
  ++fetch_requests;
  return absl::OkStatus();
}

void CountingCallbacks::OnFetchResponse(const DiscoveryRequest& /*request*/,
                                        const DiscoveryResponse* /*response*/) {
  ++fetch_responses;
}

void CountingCallbacks::OnStreamClosed(int64_t /*stream_id*/) { ++closed; }

absl::Status CountingCallbacks::OnStreamOpen(const ostrel::server::CallContext& /*context*/,
                                             int64_t /*stream_id*/,
                                             const std::string& /*type_url*/) {
  ++opened;
  return absl::OkStatus();
}

absl::Status CountingCallbacks::OnStreamRequest(int64_t /*stream_id*/,
                                                const DiscoveryRequest& /*request*/) {
  ++stream_requests;
  return absl::OkStatus();
}

void CountingCallbacks::OnStreamResponse(int64_t /*stream_id*/, const DiscoveryRequest& request,
                                         const DiscoveryResponse& /*response*/) {
  ++stream_responses;
  std::lock_guard<std::mutex> lock(mu_);
  ++responses_by_node_[request.node().id()];
}

int64_t CountingCallbacks::ResponsesFor(const std::string& node) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = responses_by_node_.find(node);
  return it == responses_by_node_.end() ? 0 : it->second;
}

Loopback::Loopback(bool ads) {
  KeepGrpcInitialized();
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
  auto started = ostrel::server::StartGateway(0, server, nullptr);
  if (started.ok()) gateway = *std::move(started);
  WaitReady(grpc_port);
  WaitReady(als_port);
}

Loopback::~Loopback() {
  server->Shutdown();
  ctx_.Cancel();
  grpc_thread_.join();
  als_thread_.join();
  gateway.reset();
}

std::shared_ptr<grpc::Channel> Loopback::NewChannel(uint16_t port) {
  grpc::ChannelArguments args;
  // A distinct argument keeps gRPC from sharing a subchannel between them.
  args.SetInt("ostrel.test.unique", ++channels_);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(Target(port), grpc::InsecureChannelCredentials(), args);
}

uint16_t Loopback::gateway_port() const { return gateway ? gateway->port() : 0; }

int64_t Loopback::Watches(const std::string& node) {
  auto info = cache->GetStatusInfo(node);
  return info ? info->GetNumWatches() : 0;
}

void Loopback::WaitReady(uint16_t port) {
  auto channel = grpc::CreateChannel(Target(port), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kPatience))
      << "server on port " << port << " did not come up";
}

}  // namespace ostrel::test_support
