// Internals of the discovery server shared by its source files.
#ifndef PKG_SERVER_SERVER_IMPL_H_
#define PKG_SERVER_SERVER_IMPL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/server_callback.h>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/server/callbacks.h"
#include "pkg/server/executor.h"
#include "pkg/server/server.h"
#include "pkg/server/wire.h"

namespace ostrel::server {

// The six served kinds, indexed by cache::ResponseType: the stream loop's
// case order, which is also the order of cancellation and of the type-URL
// comparison.
struct KindInfo {
  std::string_view line;     // printed when an answer of the kind is handled
  std::string_view failure;  // status message when the kind's queue is closed
};
inline constexpr std::size_t kKinds = cache::kNumResponseTypes;
static_assert(static_cast<std::size_t>(cache::ResponseType::UnknownType) == kKinds);
extern const std::array<KindInfo, kKinds> kKindInfo;

grpc::Status ToGrpcStatus(const absl::Status& status);

// Decodes a received message with the binding's decoder.
absl::Status DecodeBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* message);

class StreamLoop;
// Wakes a stream so that it looks at its sources again.
void ScheduleStream(StreamLoop& stream);

// Drops what the calling worker keeps from the last response it sent (the
// shared body's slice and the hook's message); run when a worker goes idle.
void ReleaseWorkerScratch();

class Server::Impl {
 public:
  Impl(std::shared_ptr<cache::Cache> cache, std::shared_ptr<Callbacks> callbacks,
       std::size_t workers);
  ~Impl();

  cache::Cache& cache() { return *cache_; }
  Callbacks* callbacks() { return callbacks_.get(); }
  Executor& executor() { return *executor_; }
  SharedHookMessages& hook_messages() { return hook_messages_; }

  int64_t NextStreamId() { return stream_count_.fetch_add(1) + 1; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  void Shutdown();

  // Runs `task` (a stream woken by a watch answer) on the pool. Answers come
  // in bursts, one per stream, from the thread that stores a snapshot: that
  // thread only files the task, and one pool task at a time hands everything
  // filed so far to the pool in one go.
  void WakeForAnswer(std::function<void()> task);

  void AddStream(const std::shared_ptr<StreamLoop>& stream);
  void RemoveStream(const StreamLoop* stream);

  absl::StatusOr<DiscoveryResponse> Fetch(const CallContext& context,
                                          const DiscoveryRequest* request);

  // Turns the cache's answer into the response that OnFetchResponse sees, or
  // gives the conversion error. The response must stay valid until the fetch
  // returns. `hooks` says whether a hook will see it; when it is false the
  // converter may give null.
  using FetchConverter = absl::FunctionRef<absl::StatusOr<const DiscoveryResponse*>(
      const cache::Response& answer, bool hooks)>;

  // The generic fetch with the conversion left to `convert`: OnFetchRequest,
  // the cache's Fetch, `convert`, OnFetchResponse. Gives the first error.
  absl::Status FetchWith(const CallContext& context, const DiscoveryRequest* request,
                         FetchConverter convert);

  // gRPC entries, called on gRPC's threads; they only hand work over.
  // `default_type_url` must have static storage (one of the type URL
  // constants, or "").
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* OpenStream(
      grpc::CallbackServerContext* context, std::string_view default_type_url);
  grpc::ServerUnaryReactor* OpenFetch(grpc::CallbackServerContext* context,
                                      const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response, std::string_view type_url);
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* RefuseDelta();

  // The seven services, in registration order.
  std::vector<std::unique_ptr<grpc::Service>>& services() { return services_; }

 private:
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<Callbacks> callbacks_;
  std::atomic<int64_t> stream_count_{0};
  std::atomic<bool> done_{false};
  SharedHookMessages hook_messages_;
  std::mutex wake_mu_;
  std::vector<std::function<void()>> wakes_ ABSL_GUARDED_BY(wake_mu_);
  std::mutex streams_mu_;
  std::unordered_map<const StreamLoop*, std::weak_ptr<StreamLoop>> streams_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  // Declared last so that it is destroyed first: its workers may still run
  // stream work that uses the members above.
  std::unique_ptr<Executor> executor_;
};

// Builds the seven service objects that forward to `impl`.
std::vector<std::unique_ptr<grpc::Service>> MakeServices(Server::Impl* impl);

}  // namespace ostrel::server

#endif  // PKG_SERVER_SERVER_IMPL_H_
