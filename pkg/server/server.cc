#include "pkg/server/server.h"

#include <utility>

#include <grpcpp/server_builder.h>

#include "absl/synchronization/mutex.h"
#include "pkg/proto/binding.h"
#include "pkg/server/internal/server_impl.h"
#include "pkg/server/internal/status.h"
#include "pkg/sync/tsan.h"

namespace ostrel::server {

// The trace lines are exact output, misspellings included.
const std::array<KindInfo, kKinds> kKindInfo = {{
    {"ENDPOINTS\n", "endpoints watch failed"},
    {"LCLUSTERS\n", "clusters watch failed"},
    {"ROUTES\n", "routes watch failed"},
    {"LISTERNERS\n", "listeners watch failed"},
    {"SECRES\n", "secrets watch failed"},
    {"RUNTIMES\n", "runtimes watch failed"},
}};

namespace {

absl::Status EmptyRequest() {
  return ProtocolError(absl::StatusCode::kUnavailable, "empty request");
}

}  // namespace

// A message held in one slice is decoded in place; several slices are first joined into one
// string. An invalid buffer skips Dump and is decoded as zero bytes, so a caller that must tell an
// absent message from an empty one checks Valid() first, as OpenFetch does.
absl::Status DecodeBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* message) {
  std::vector<grpc::Slice> slices;
  if (buffer.Valid() && !buffer.Dump(&slices).ok()) {
    return absl::InternalError("cannot read message");
  }
  if (slices.size() == 1) {
    return proto::Decode(
        std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()),
        message);
  }
  std::string bytes;
  bytes.reserve(buffer.Length());
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return proto::Decode(bytes, message);
}

ServerImpl::ServerImpl(std::shared_ptr<cache::Cache> cache, std::shared_ptr<Callbacks> callbacks,
                       std::size_t workers)
    : cache_(std::move(cache)),
      callbacks_(std::move(callbacks)),
      executor_(std::make_unique<net::Executor>(workers, &ReleaseWorkerScratch)) {
  services_ = MakeServices(this);
}

// Ends the pool before any other member goes, since its tasks still use the wake list and its
// lock.
ServerImpl::~ServerImpl() { executor_.reset(); }

void ServerImpl::Shutdown() {
  // Set before the streams are woken, so that a stream woken below finds done() true.
  done_.store(true, std::memory_order_release);
  // Strong references are collected under the lock and used after it is released: ScheduleStream
  // must not run under streams_mu_, and the references keep each stream alive until it has been
  // woken.
  std::vector<std::shared_ptr<StreamLoop>> open;
  {
    sync::MutexLock lock(&streams_mu_);
    for (auto& [key, weak] : streams_) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) ScheduleStream(*s);
}

// Only the caller that finds the list empty posts a drain. Three answers filed before the drain
// runs cost one Post and one PostMany of three tasks.
void ServerImpl::WakeForAnswer(std::function<void()> task) {
  bool first;
  {
    sync::MutexLock lock(&wake_mu_);
    first = wakes_.empty();
    wakes_.push_back(std::move(task));
  }
  if (!first) return;  // a drain is already on its way
  // The pool outlives every task it runs, even while it is being destroyed.
  net::Executor* pool = executor_.get();
  // The task captures the pool's address because the destructor's reset() clears executor_ before
  // it destroys the pool, so a late task could read null there.
  pool->Post([this, pool] {
    std::vector<std::function<void()>> batch;
    {
      sync::MutexLock lock(&wake_mu_);
      // Emptying the list under the lock makes the next caller see it empty and post a new drain,
      // so no answer is left behind.
      batch.swap(wakes_);
    }
    pool->PostMany(std::move(batch));
  });
}

void ServerImpl::AddStream(const std::shared_ptr<StreamLoop>& stream) {
  sync::MutexLock lock(&streams_mu_);
  // emplace leaves an existing entry alone, so a stream has to be removed before its address can
  // be reused; otherwise Shutdown would miss the new one.
  streams_.emplace(stream.get(), stream);
}

void ServerImpl::RemoveStream(const StreamLoop* stream) {
  sync::MutexLock lock(&streams_mu_);
  streams_.erase(stream);
}

std::size_t ServerImpl::open_streams() {
  sync::MutexLock lock(&streams_mu_);
  return streams_.size();
}

absl::StatusOr<DiscoveryResponse> ServerImpl::Fetch(const CallContext& context,
                                                    const DiscoveryRequest* request) {
  DiscoveryResponse out;
  absl::Status status = FetchWith(
      context, request,
      [&](const Answer& answer, bool) -> absl::StatusOr<const DiscoveryResponse*> {
        absl::StatusOr<DiscoveryResponse> made = CreateResponse(&answer, request->type_url());
        if (!made.ok()) return made.status();
        out = *std::move(made);
        return &out;
      });
  if (!status.ok()) return status;
  return out;
}

absl::Status ServerImpl::FetchWith(const CallContext& context, const DiscoveryRequest* request,
                                   FetchConverter convert) {
  if (request == nullptr) return EmptyRequest();
  if (callbacks_) {
    absl::Status status = callbacks_->OnFetchRequest(context, *request);
    if (!status.ok()) return HookError(std::move(status));
  }
  absl::StatusOr<cache::Response> answer = cache_->Fetch(&context, *request);
  if (!answer.ok()) return answer.status();
  absl::StatusOr<const DiscoveryResponse*> out = convert(*answer, callbacks_ != nullptr);
  if (callbacks_) callbacks_->OnFetchResponse(*request, out.ok() ? *out : nullptr);
  return out.status();
}

grpc::ServerUnaryReactor* ServerImpl::OpenFetch(grpc::CallbackServerContext* context,
                                                const grpc::ByteBuffer* request,
                                                grpc::ByteBuffer* response,
                                                std::string_view type_url) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  executor_->Post([this, context, request, response, type_url, reactor] {
    // No request message (the client ended its side without one, or with a
    // truncated one): an absent request, not an empty one.
    if (request == nullptr || !request->Valid()) {
      reactor->Finish(ToGrpcStatus(EmptyRequest()));
      return;
    }
    DiscoveryRequest decoded;
    if (absl::Status s = DecodeBuffer(*request, &decoded); !s.ok()) {
      // Like the gRPC layer's own decoder: the implementation sees nothing.
      reactor->Finish(ToGrpcStatus(
          ProtocolError(absl::StatusCode::kInternal,
                        "grpc: error unmarshalling request: " + std::string(s.message()))));
      return;
    }
    decoded.set_type_url(std::string(type_url));
    absl::StatusOr<DiscoveryResponse> out = Fetch(CallContext{context}, &decoded);
    if (!out.ok()) {
      reactor->Finish(ToGrpcStatus(out.status()));
      return;
    }
    std::string bytes;
    if (absl::Status s = proto::Encode(&*out, &bytes, true); !s.ok()) {
      reactor->Finish(ToGrpcStatus(s));
      return;
    }
    grpc::Slice slice(bytes);
    *response = grpc::ByteBuffer(&slice, 1);
    reactor->Finish(grpc::Status::OK);
  });
  return reactor;
}

namespace {

// Refuses an incremental stream at once, without reading it.
class RefusedStream : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // Before the stream is bound, Finish only records the status; gRPC picks it
  // up on this thread once the constructor returns.
  RefusedStream() {
    // A plain error: the peer sees UNKNOWN.
    Finish(ToGrpcStatus(absl::UnimplementedError("not implemented")));
    // Pairs with the acquire in OnDone, to show ThreadSanitizer that construction comes before the
    // deletion, which may happen on another thread.
    OSTREL_TSAN_RELEASE(this);
  }
  void OnDone() override {
    OSTREL_TSAN_ACQUIRE(this);
    // OnDone is gRPC's last call on a reactor, so the object made by RefuseDelta frees itself
    // here.
    delete this;
  }
};

}  // namespace

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ServerImpl::RefuseDelta() {
  return new RefusedStream();
}

Server::Server(std::unique_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

namespace {

// The result of a fetch as the server's API gives it.
absl::StatusOr<DiscoveryResponse> ForCaller(absl::StatusOr<DiscoveryResponse> result) {
  if (!result.ok()) return Unmarked(result.status());
  return result;
}

absl::StatusOr<DiscoveryResponse> FetchKind(ServerImpl& impl, const CallContext& context,
                                            DiscoveryRequest* request, std::string_view type_url) {
  // Checked here as well as in FetchWith, because set_type_url would dereference the null first.
  // The caller's own request is changed and keeps the kind's type URL afterwards.
  if (request == nullptr) return Unmarked(EmptyRequest());
  request->set_type_url(std::string(type_url));
  return ForCaller(impl.Fetch(context, request));
}

}  // namespace

absl::StatusOr<DiscoveryResponse> Server::Fetch(const CallContext& context,
                                                const DiscoveryRequest* request) {
  return ForCaller(impl_->Fetch(context, request));
}

absl::StatusOr<DiscoveryResponse> Server::FetchEndpoints(const CallContext& c,
                                                         DiscoveryRequest* r) {
  return FetchKind(*impl_, c, r, cache::EndpointTypeURL);
}
absl::StatusOr<DiscoveryResponse> Server::FetchClusters(const CallContext& c, DiscoveryRequest* r) {
  return FetchKind(*impl_, c, r, cache::ClusterTypeURL);
}
absl::StatusOr<DiscoveryResponse> Server::FetchRoutes(const CallContext& c, DiscoveryRequest* r) {
  return FetchKind(*impl_, c, r, cache::RouteTypeURL);
}
absl::StatusOr<DiscoveryResponse> Server::FetchListeners(const CallContext& c,
                                                         DiscoveryRequest* r) {
  return FetchKind(*impl_, c, r, cache::ListenerTypeURL);
}
absl::StatusOr<DiscoveryResponse> Server::FetchSecrets(const CallContext& c, DiscoveryRequest* r) {
  return FetchKind(*impl_, c, r, cache::SecretTypeURL);
}
absl::StatusOr<DiscoveryResponse> Server::FetchRuntime(const CallContext& c, DiscoveryRequest* r) {
  return FetchKind(*impl_, c, r, cache::RuntimeTypeURL);
}

void Server::Shutdown() { impl_->Shutdown(); }

std::shared_ptr<Server> NewServer(std::shared_ptr<cache::Cache> cache,
                                  std::shared_ptr<Callbacks> callbacks, std::size_t workers) {
  // Uses `new` because the constructor is private: NewServer is a friend, but std::make_shared is
  // not.
  return std::shared_ptr<Server>(
      new Server(std::make_unique<ServerImpl>(std::move(cache), std::move(callbacks), workers)));
}

void RegisterServices(grpc::ServerBuilder& builder, Server& server) {
  // Abseil built without NDEBUG checks every lock of every absl::Mutex for
  // lock-order cycles against one process-wide graph under one spin lock, and
  // gRPC takes several such locks per call on each of its threads: a burst of
  // streams then queues on that spin lock. The check only ever aborts a
  // program whose locks can deadlock, so a serving process turns it off.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  for (auto& service : ServerAccess::Of(server).services()) builder.RegisterService(service.get());
}

absl::Status FetchWith(Server& server, const CallContext& context, const DiscoveryRequest* request,
                       FetchConverter convert) {
  return ServerAccess::Of(server).FetchWith(context, request, convert);
}

uint64_t FetchGeneration(Server& server) {
  ServerImpl& impl = ServerAccess::Of(server);
  return impl.callbacks() != nullptr ? 0 : impl.cache().FetchGeneration();
}

// Works on results of FetchWith because that returns the cache's status unchanged.
bool IsVersionCurrent(const absl::Status& status) { return cache::IsSkipFetch(status); }

}  // namespace ostrel::server
