// Internals of the discovery server shared by its source files.
//
// Locks, in the order they may be taken (see server.h): a stream's lock
// (stream.cc), then ServerImpl's `wake_mu_` or the worker pool's lock;
// `streams_mu_` is taken with no other lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/cache/cache.h"
#include "pkg/net/executor.h"
#include "pkg/server/callbacks.h"
#include "pkg/server/internal/fetch.h"
#include "pkg/server/internal/wire.h"
#include "pkg/server/server.h"
#include "pkg/sync/mutex.h"

namespace ostrel::server {

// The six served kinds, indexed by cache::ResponseType: the stream loop's
// case order, which is also the order of cancellation and of the type-URL
// comparison.
struct KindInfo {
  std::string_view line;     // printed when an answer of the kind is handled (exact output)
  std::string_view failure;  // status message when the kind's queue is closed
};
inline constexpr std::size_t kKinds = cache::kNumResponseTypes;
static_assert(static_cast<std::size_t>(cache::ResponseType::UnknownType) == kKinds);
extern const std::array<KindInfo, kKinds> kKindInfo;

// Decodes a received message with the binding's decoder.
absl::Status DecodeBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* message);

class StreamLoop;
// Wakes a stream so that it looks at its sources again.
void ScheduleStream(StreamLoop& stream);

// Drops what the calling worker keeps from the last response it sent (the
// shared body's slice and the hook's message); run when a worker goes idle.
void ReleaseWorkerScratch();

class ServerImpl {
 public:
  ServerImpl(std::shared_ptr<cache::Cache> cache, std::shared_ptr<Callbacks> callbacks,
             std::size_t workers);
  ~ServerImpl();

  cache::Cache& cache() { return *cache_; }
  Callbacks* callbacks() { return callbacks_.get(); }
  net::Executor& executor() { return *executor_; }
  SharedHookMessages& hook_messages() { return hook_messages_; }

  int64_t NextStreamId() { return stream_count_.fetch_add(1) + 1; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  void Shutdown();

  // Runs `task` (a stream woken by a watch answer) on the pool. Answers come
  // in bursts, one per stream, from the thread that stores a snapshot: that
  // thread only files the task, and one pool task at a time hands everything
  // filed so far to the pool in one go.
  void WakeForAnswer(std::function<void()> task) ABSL_LOCKS_EXCLUDED(wake_mu_);

  void AddStream(const std::shared_ptr<StreamLoop>& stream) ABSL_LOCKS_EXCLUDED(streams_mu_);
  void RemoveStream(const StreamLoop* stream) ABSL_LOCKS_EXCLUDED(streams_mu_);
  // Streams added and not yet removed.
  std::size_t open_streams() ABSL_LOCKS_EXCLUDED(streams_mu_);

  absl::StatusOr<DiscoveryResponse> Fetch(const CallContext& context,
                                          const DiscoveryRequest* request);

  // The generic fetch with the conversion left to `convert` (fetch.h).
  absl::Status FetchWith(const CallContext& context, const DiscoveryRequest* request,
                         FetchConverter convert);

  // gRPC entries, called on gRPC's threads; they only hand work over.
  // `default_type_url` must have static storage (one of the type URL
  // constants, or "").
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* OpenStream(
      grpc::CallbackServerContext* context, std::string_view default_type_url);
  grpc::ServerUnaryReactor* OpenFetch(grpc::CallbackServerContext* context,
                                      const grpc::ByteBuffer* request, grpc::ByteBuffer* response,
                                      std::string_view type_url);
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* RefuseDelta();

  // The seven services, in registration order.
  std::vector<std::unique_ptr<grpc::Service>>& services() { return services_; }

 private:
  // Constant after construction.
  const std::shared_ptr<cache::Cache> cache_;
  const std::shared_ptr<Callbacks> callbacks_;
  std::vector<std::unique_ptr<grpc::Service>> services_;

  std::atomic<int64_t> stream_count_{0};
  std::atomic<bool> done_{false};
  SharedHookMessages hook_messages_;  // locks of its own

  // Answers filed for the pool; guarded by wake_mu_.
  sync::Mutex wake_mu_;
  std::vector<std::function<void()>> wakes_ ABSL_GUARDED_BY(wake_mu_);

  // The open streams, for Shutdown; guarded by streams_mu_.
  sync::Mutex streams_mu_;
  std::unordered_map<const StreamLoop*, std::weak_ptr<StreamLoop>> streams_
      ABSL_GUARDED_BY(streams_mu_);

  // Declared last so that it is destroyed first: its workers may still run
  // stream work that uses the members above.
  std::unique_ptr<net::Executor> executor_;
};

// The services' and the gateway's way to the server's internals.
class ServerAccess {
 public:
  static ServerImpl& Of(Server& server) { return *server.impl_; }
};

// Builds the seven service objects that forward to `impl`.
std::vector<std::unique_ptr<grpc::Service>> MakeServices(ServerImpl* impl);

}  // namespace ostrel::server
