// Runners of the two gRPC servers and the cancellation signal they wait on.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "absl/strings/str_cat.h"
#include "pkg/log/line_logger.h"
#include "pkg/net/listen.h"
#include "pkg/server/gateway.h"
#include "pkg/server/server.h"
#include "pkg/test/servers.h"

namespace ostrel::test {
namespace {

// Listens on all local addresses at the port. Port sharing is turned off so
// that a port another process holds really fails. `selected` receives the
// port bound (useful with port 0) once the server has started.
void Listen(grpc::ServerBuilder* builder, uint64_t port, int* selected) {
  builder->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder->AddListeningPort(absl::StrCat("[::]:", port), grpc::InsecureServerCredentials(),
                            selected);
}

// Bounds the memory that gRPC may take for the server's connections: its
// transport buffers and the received bytes that no read has taken yet. Near
// the bound gRPC shrinks its flow-control windows and then cancels streams
// instead of growing; each server has a quota of its own, so that pressure
// on one never cancels calls of the other. Everything else keeps gRPC's
// defaults, which reach the proxy.
void BoundMemory(grpc::ServerBuilder* builder, const char* name, std::size_t bytes) {
  grpc::ResourceQuota quota(name);
  quota.Resize(bytes);
  builder->SetResourceQuota(quota);
}

// Builds and starts the server; a port that cannot be opened ends the
// process with status 1 after logging why.
std::unique_ptr<grpc::Server> StartOrExit(grpc::ServerBuilder* builder, uint64_t port) {
  std::unique_ptr<grpc::Server> server =
      port <= net::kMaxPort ? builder->BuildAndStart() : std::unique_ptr<grpc::Server>();
  if (!server) {
    std::string reason = net::ListenError(port);
    if (reason.empty()) reason = absl::StrCat("listen tcp :", port, ": cannot open the port");
    ostrel::log::Printf("%s", reason);
    Exit(1);
  }
  return server;
}

// Waits for the context, then stops the server gracefully: no new calls,
// running calls finish.
void ServeUntilDone(const Context& ctx, grpc::Server* server) {
  ctx.Wait();
  server->Shutdown();
  server->Wait();
}

}  // namespace

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void Context::Cancel() {
  sync::MutexLock lock(&mu_);
  done_ = true;
  cv_.SignalAll();
}

bool Context::Done() const {
  sync::MutexLock lock(&mu_);
  return done_;
}

void Context::Wait() const {
  sync::MutexLock lock(&mu_);
  while (!done_) cv_.Wait(&mu_);
}

void RunAccessLogServer(const Context& ctx, AccessLogService* collector, uint64_t port,
                        const ListeningHook& listening) {
  grpc::ServerBuilder builder;
  BoundMemory(&builder, "access-log server", kAccessLogServerMemory);
  int selected = 0;
  Listen(&builder, port, &selected);
  collector->Register(&builder);
  std::unique_ptr<grpc::Server> server = StartOrExit(&builder, port);
  ostrel::log::Printf("access log server listening on %d\n", port);
  if (listening) listening(selected);
  ServeUntilDone(ctx, server.get());
}

void RunManagementServer(const Context& ctx, std::shared_ptr<ostrel::server::Server> discovery,
                         uint64_t port, const ListeningHook& listening) {
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kGrpcMaxConcurrentStreams);
  BoundMemory(&builder, "management server", kManagementServerMemory);
  int selected = 0;
  Listen(&builder, port, &selected);
  ostrel::server::RegisterServices(builder, *discovery);
  std::unique_ptr<grpc::Server> server = StartOrExit(&builder, port);
  ostrel::log::Printf("management server listening on %d\n", port);
  if (listening) listening(selected);
  ServeUntilDone(ctx, server.get());
}

void RunManagementGateway(const Context& /*ctx*/, std::shared_ptr<ostrel::server::Server> server,
                          uint64_t port) {
  ostrel::log::Printf("gateway listening HTTP/1.1 on %d\n", port);
  std::thread([server = std::move(server), port] {
    auto gateway = ostrel::server::StartGateway(port, server, nullptr);
    if (!gateway.ok()) {
      ostrel::log::Printf("%s", std::string(gateway.status().message()));
      return;
    }
    // The gateway serves until the process ends.
    gateway->release();
  }).detach();
}

}  // namespace ostrel::test
