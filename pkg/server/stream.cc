// One state-of-the-world discovery stream.
//
// The reactor (StreamReactor) lives on gRPC's side: it starts reads and
// writes and forwards their completions. Everything else happens in the
// StreamLoop, which runs on the server's worker pool and is serialised: a
// `scheduled_` flag guarantees that at most one thread runs a loop at a time,
// so the loop's own fields need no lock. With no hooks, the loop's cheap
// steps (opening the stream, ending one that watches nothing, as a cancelled
// stream does) run on gRPC's thread that brought the event, which saves two
// hand-overs to the pool for a stream that comes and goes at once. Only the
// event inputs (a received request, read end, the per-kind "answer ready"
// flags, write completion) are shared with other threads and are guarded by
// `mu_`.
//
// Each pass of the loop collects the ready sources (server done, the six
// watch queues, the received request), picks one uniformly at random and
// handles it. While a response is being written the loop handles nothing
// else; the read side keeps at most one received request waiting and reads
// the next only once the loop has taken it.
//
// Lock order (server.h): the cache's locks, then `mu_` (a watch answer
// flags the loop from the cache's thread), then the worker pool's lock or
// the server's `wake_mu_` (the loop, under `mu_`, hands itself to the pool).
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "pkg/log/format.h"
#include "pkg/log/raw.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/log_format.h"
#include "pkg/server/internal/server_impl.h"
#include "pkg/server/internal/status.h"
#include "pkg/sync/mutex.h"
#include "pkg/sync/tsan.h"

namespace ostrel::server {

class StreamReactor;

class StreamLoop : public std::enable_shared_from_this<StreamLoop> {
 public:
  StreamLoop(ServerImpl* server, StreamReactor* reactor, grpc::CallbackServerContext* context,
             std::string_view default_type_url)
      : server_(server),
        reactor_(reactor),
        context_(context),
        default_type_url_(default_type_url) {}

  grpc::ByteBuffer* read_buffer() { return &read_buffer_; }

  // Event inputs; any thread.
  // Runs on gRPC's thread: a stream that ends before it asked for anything
  // (a cancelled one) is finished here when that is cheap (RunHere).
  void OnReadDone(bool ok) ABSL_LOCKS_EXCLUDED(mu_) {
    bool here;
    {
      sync::MutexLock lock(&mu_);
      if (ok) {
        request_ = std::move(read_buffer_);
        read_buffer_.Clear();
        has_request_ = true;
      } else {
        read_closed_ = true;
      }
      here = ClaimLocked();
    }
    if (here) RunHere();
  }

  void OnWriteDone(bool ok) ABSL_LOCKS_EXCLUDED(mu_) {
    // The loop leaves the buffer alone while the write is in flight; dropping
    // it now gives the response's references back at once.
    write_buffer_.Clear();
    sync::MutexLock lock(&mu_);
    write_in_flight_ = false;
    if (!ok) write_failed_ = true;
    // Sources that became ready during the write found the loop busy; with
    // none, the loop has nothing to do (the usual case after a fan-out).
    if (write_failed_ || AnyReadyLocked()) ScheduleLocked();
  }

  // Called by a watch queue's notify hook, on the cache's thread with the
  // cache's locks held: only flags the kind and schedules the loop.
  void OnAnswer(std::size_t kind, uint64_t generation) ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    if (generation != generation_[kind]) return;  // a replaced queue
    ready_[kind] = true;
    ScheduleLocked(/*answer=*/true);
  }

  void Schedule() ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    ScheduleLocked();
  }

  // The first run, from the reactor's constructor on gRPC's thread: opens
  // the stream there when that is cheap (RunHere), else on the pool.
  void Start() ABSL_LOCKS_EXCLUDED(mu_) {
    bool here;
    {
      sync::MutexLock lock(&mu_);
      here = ClaimLocked();
    }
    if (here) RunHere();
  }

 private:
  enum class Source { kNone, kDone, kAnswer, kRequest, kWriteFailed };

  // One ready source of the loop, taken out of the shared inputs.
  struct Event {
    Source source = Source::kNone;
    std::size_t kind = 0;      // kAnswer: the kind whose queue holds an answer
    bool closed = false;       // kRequest: the receiving side ended
    grpc::ByteBuffer request;  // kRequest: the received message, unless closed
  };
  // A failed write first; otherwise one of the ready sources (server done,
  // the six watch queues, the received request or the read's end), picked
  // uniformly at random and taken. kNone when nothing is ready.
  Event TakeReadyLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  bool AnyReadyLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (has_request_ || read_closed_ || server_->done()) return true;
    for (bool r : ready_) {
      if (r) return true;
    }
    return false;
  }

  void ScheduleLocked(bool answer = false) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (scheduled_ || finished_) return;
    scheduled_ = true;
    if (answer) {
      server_->WakeForAnswer(Task());
    } else {
      server_->executor().Post(Task());
    }
  }

  std::function<void()> Task() {
    return [self = shared_from_this()] { self->Run(); };
  }

  // With no hooks, claims the loop for the calling thread (as a pool task
  // would be); else schedules it on the pool. True when claimed.
  bool ClaimLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (server_->callbacks() != nullptr) {
      ScheduleLocked();
      return false;
    }
    if (scheduled_ || finished_) return false;
    scheduled_ = true;
    return true;
  }

  // Runs the claimed loop on gRPC's thread, as far as its work is cheap and
  // cannot wait: opening the stream (no hooks: two trace lines) and ending
  // it while it watches nothing. Anything else (a request, an answer, a
  // watch to cancel) goes on to the pool.
  void RunHere() ABSL_LOCKS_EXCLUDED(mu_) {
    auto self = shared_from_this();  // End may let gRPC drop the reactor
    Run(/*here=*/true);
  }

  // `here`: on gRPC's thread with no hooks (RunHere).
  void Run(bool here = false) ABSL_LOCKS_EXCLUDED(mu_);
  void Open();
  void HandleAnswer(std::size_t kind);
  void HandleRequest(bool closed, grpc::ByteBuffer buffer);
  void Send(cache::Response response, std::size_t kind);
  void End(const absl::Status& status) ABSL_LOCKS_EXCLUDED(mu_);
  // Read by the loop only, which alone sets `finished_` (in End).
  bool running() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return !finished_; }

  // Set at construction; the loop clears `reactor_` when it finishes.
  ServerImpl* const server_;
  StreamReactor* reactor_;  // null once the call is finished
  grpc::CallbackServerContext* const context_;
  // One of the type URL constants, or empty: static storage.
  const std::string_view default_type_url_;

  // Shared with the event inputs; guarded by mu_.
  sync::Mutex mu_;
  bool scheduled_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  bool write_in_flight_ ABSL_GUARDED_BY(mu_) = false;
  bool write_failed_ ABSL_GUARDED_BY(mu_) = false;
  bool has_request_ ABSL_GUARDED_BY(mu_) = false;
  bool read_closed_ ABSL_GUARDED_BY(mu_) = false;
  grpc::ByteBuffer request_ ABSL_GUARDED_BY(mu_);
  std::array<bool, kKinds> ready_ ABSL_GUARDED_BY(mu_){};
  std::array<uint64_t, kKinds> generation_ ABSL_GUARDED_BY(mu_){};

  // Target of the one outstanding read; written by gRPC, moved out in
  // OnReadDone before the next read starts.
  grpc::ByteBuffer read_buffer_;

  // The loop's own state.
  bool opened_ = false;
  int64_t id_ = 0;
  int64_t stream_nonce_ = 0;
  ostrel::api::v2::core::Node node_;
  // The watch of one kind. A stream usually watches one or two kinds, so
  // only the kinds it has watched have one (a stream is mostly idle, and
  // there are many).
  struct KindWatch {
    std::size_t kind;
    std::shared_ptr<cache::ResponseQueue> queue;
    std::function<void()> cancel;
    // The nonce of the kind's last response, as its count; 0 while none was
    // sent (the empty nonce).
    int64_t nonce = 0;
  };
  // Null when the kind was never watched, unless `create`.
  KindWatch* Watch(std::size_t kind, bool create = false) {
    for (KindWatch& w : watches_) {
      if (w.kind == kind) return &w;
    }
    if (!create) return nullptr;
    watches_.push_back(KindWatch{kind, nullptr, nullptr, 0});
    return &watches_.back();
  }
  std::vector<KindWatch> watches_;
  grpc::ByteBuffer write_buffer_;  // kept until the write is done
};

class StreamReactor : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamReactor(ServerImpl* server, grpc::CallbackServerContext* context,
                std::string_view default_type_url)
      : loop_(std::make_shared<StreamLoop>(server, this, context, default_type_url)) {
    server->AddStream(loop_);
    // The receiving side starts at once, before the stream is opened.
    OSTREL_TSAN_RELEASE(this);
    StartRead(loop_->read_buffer());
    loop_->Start();
  }

  // Each reaction releases the reactor when it returns: gRPC runs OnDone
  // only after every other reaction has returned, and the destruction there
  // must see what they wrote (a read that ends after the stream finished
  // still touches the loop).
  void OnReadDone(bool ok) override {
    OSTREL_TSAN_ACQUIRE(this);
    loop_->OnReadDone(ok);
    OSTREL_TSAN_RELEASE(this);
  }
  void OnWriteDone(bool ok) override {
    OSTREL_TSAN_ACQUIRE(this);
    loop_->OnWriteDone(ok);
    OSTREL_TSAN_RELEASE(this);
  }
  void OnDone() override {
    OSTREL_TSAN_ACQUIRE(this);
    delete this;
  }

 private:
  std::shared_ptr<StreamLoop> loop_;
};

namespace {

std::size_t RandomIndex(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

StreamLoop::Event StreamLoop::TakeReadyLocked() {
  Event event;
  if (write_failed_) {
    event.source = Source::kWriteFailed;
    return event;
  }
  // Ready sources in case order: done, the six queues, the requests.
  struct Candidate {
    Source source;
    std::size_t kind;
  };
  std::array<Candidate, kKinds + 2> ready;
  std::size_t n = 0;
  if (server_->done()) ready[n++] = {Source::kDone, 0};
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (ready_[k]) ready[n++] = {Source::kAnswer, k};
  }
  if (has_request_ || read_closed_) ready[n++] = {Source::kRequest, 0};
  if (n == 0) return event;
  const Candidate pick = ready[RandomIndex(n)];
  event.source = pick.source;
  event.kind = pick.kind;
  if (pick.source == Source::kAnswer) ready_[pick.kind] = false;
  if (pick.source == Source::kRequest) {
    if (has_request_) {
      event.request = std::move(request_);
      request_.Clear();
      has_request_ = false;
    } else {
      event.closed = true;
    }
  }
  return event;
}

void StreamLoop::Run(bool here) {
  if (!opened_) {
    Open();
    if (!running()) return;
  }
  for (;;) {
    Event event;
    {
      sync::MutexLock lock(&mu_);
      if (write_in_flight_) {
        scheduled_ = false;  // OnWriteDone schedules again
        return;
      }
      if (here && (has_request_ || write_failed_ || !watches_.empty() ||
                   std::find(ready_.begin(), ready_.end(), true) != ready_.end())) {
        // Work that is not cheap: the pool takes the claim over.
        server_->executor().Post(Task());
        return;
      }
      event = TakeReadyLocked();
      if (event.source == Source::kNone) {
        scheduled_ = false;
        return;
      }
    }
    switch (event.source) {
      case Source::kNone: break;
      case Source::kWriteFailed:
        End(ProtocolError(absl::StatusCode::kUnavailable, "stream send failed"));
        break;
      case Source::kDone:
        log::WriteStderr("SERVER DONE\n");
        End(absl::OkStatus());
        break;
      case Source::kAnswer: HandleAnswer(event.kind); break;
      case Source::kRequest:
        log::WriteStderr("WHATT\n");  // exact output, spelling included
        HandleRequest(event.closed, std::move(event.request));
        break;
    }
    if (!running()) return;
  }
}

void StreamLoop::Open() {
  opened_ = true;
  log::WriteStderr("SERVER process\n");
  id_ = server_->NextStreamId();
  if (Callbacks* cb = server_->callbacks()) {
    CallContext context{context_};
    absl::Status status = cb->OnStreamOpen(context, id_, std::string(default_type_url_));
    if (!status.ok()) {
      End(HookError(std::move(status)));
      return;
    }
  }
  node_.Clear();
  log::WriteStderr("SENDING\n");
}

void StreamLoop::HandleAnswer(std::size_t kind) {
  const KindInfo& info = kKindInfo[kind];
  log::WriteStderr(info.line);
  std::optional<cache::Response> response;
  if (KindWatch* w = Watch(kind); w != nullptr && w->queue) response = w->queue->TryTake();
  if (!response) {
    End(ProtocolError(absl::StatusCode::kUnavailable, info.failure));
    return;
  }
  // Exact output, misspellings included.
  if (kind == 0) log::WriteStderr("SEINDING STUFF BACK OPUT\n");
  Send(*std::move(response), kind);
}

void StreamLoop::HandleRequest(bool closed, grpc::ByteBuffer buffer) {
  if (closed) {
    End(absl::OkStatus());
    return;
  }
  DiscoveryRequest request;
  if (!DecodeBuffer(buffer, &request).ok()) {
    // An undecodable message fails the receive like a broken transport: the
    // hand-over is closed and the stream ends normally.
    End(absl::OkStatus());
    return;
  }
  // The receiving side goes on with the next message.
  OSTREL_TSAN_RELEASE(reactor_);
  reactor_->StartRead(&read_buffer_);

  log::WriteStdout(log::Format("REQUEST %+v\n", request));
  if (!request.has_node()) *request.mutable_node() = node_;
  if (request.type_url().empty()) {
    if (default_type_url_.empty()) {
      End(ProtocolError(absl::StatusCode::kInvalidArgument, "type URL is required for ADS"));
      return;
    }
    request.set_type_url(std::string(default_type_url_));
  }
  node_ = request.node();
  if (Callbacks* cb = server_->callbacks()) {
    absl::Status status = cb->OnStreamRequest(id_, request);
    if (!status.ok()) {
      End(HookError(std::move(status)));
      return;
    }
  }
  log::WriteStderr("URL " + request.type_url() + "\n");

  const cache::ResponseType type = cache::GetResponseType(request.type_url());
  if (type == cache::ResponseType::UnknownType) return;
  const auto kind = static_cast<std::size_t>(type);
  KindWatch& w = *Watch(kind, /*create=*/true);
  if (w.nonce != 0 && std::to_string(w.nonce) != request.response_nonce()) return;

  if (type == cache::ResponseType::Cluster) {
    log::WriteStderr("CLUSTER TYPE WATCH BEING SET\n");
  }
  if (w.cancel) w.cancel();
  cache::Watch watch = server_->cache().CreateWatch(request);
  w.queue = std::move(watch.queue);
  w.cancel = std::move(watch.cancel);
  uint64_t generation;
  {
    sync::MutexLock lock(&mu_);
    generation = ++generation_[kind];
    ready_[kind] = false;
  }
  if (w.queue) {
    std::weak_ptr<StreamLoop> weak = weak_from_this();
    // May run at once (an immediate answer); mu_ is not held here.
    w.queue->SetNotify([weak, kind, generation] {
      if (auto self = weak.lock()) self->OnAnswer(kind, generation);
    });
  }
}

namespace {

// What a worker keeps from the last response it sent, so that the next
// stream answered with the same shared body (the usual case when a snapshot
// wakes many streams) reuses the body's gRPC slice and the hook's message
// instead of building them again.
struct WorkerScratch {
  std::shared_ptr<const std::string> body;
  grpc::Slice slice;
  // The hook's message: shared among workers for a shared body, else built
  // in `own` (whose storage is reused from one response to the next).
  std::shared_ptr<const DiscoveryResponse> shared_hook;
  DiscoveryResponse own;
  // The hook's request, when the answer holds it in parts (storage reused),
  // and the names it lists: the next request with the same names keeps them.
  DiscoveryRequest request;
  std::shared_ptr<const cache::ResourceNames> request_names;
};

WorkerScratch& Scratch() {
  thread_local WorkerScratch scratch;
  return scratch;
}

// A worker keeps the storage of the hook's last message between responses
// only for bodies up to this size (8 MiB).
constexpr std::size_t kMaxKeptHookBytes = std::size_t{8} << 20;
// Likewise for the hook's request, up to this many resource names.
constexpr int kMaxKeptRequestNames = 1 << 16;

}  // namespace

void ReleaseWorkerScratch() {
  WorkerScratch& w = Scratch();
  w.slice = grpc::Slice();
  w.body.reset();
  w.shared_hook.reset();
  w.own = DiscoveryResponse();
  w.request = DiscoveryRequest();
  w.request_names.reset();
}

void StreamLoop::Send(cache::Response response, std::size_t kind) {
  const std::string_view type_url = cache::TypeURLOf(static_cast<cache::ResponseType>(kind));
  absl::StatusOr<std::shared_ptr<const std::string>> body = ResponseBody(response, type_url);
  if (!body.ok()) {
    End(body.status());
    return;
  }
  WorkerScratch& w = Scratch();
  // The same body object means the same version, resources and type URL.
  if (w.body != *body) {
    w.body = *std::move(body);
    w.slice = BodySlice(w.body);
    w.shared_hook.reset();
  }
  const bool shared_body = response.Resources && w.body.get() == &response.Resources->body();
  Callbacks* cb = server_->callbacks();
  // The message is built before the nonce counts, as a failed conversion
  // must not advance it.
  if (cb != nullptr && !shared_body) {
    if (absl::Status s = FillResponse(response, type_url, &w.own); !s.ok()) {
      End(s);
      return;
    }
  }
  ++stream_nonce_;
  std::string nonce = std::to_string(stream_nonce_);
  if (cb != nullptr) {
    const DiscoveryResponse* message = &w.own;
    if (shared_body) {
      if (!w.shared_hook || w.shared_hook->nonce() != nonce) {
        // Cannot fail: a shared body exists only when every resource is
        // encoded.
        auto got = server_->hook_messages().Get(w.body, response, type_url, nonce);
        if (!got.ok()) {
          End(got.status());
          return;
        }
        w.shared_hook = *std::move(got);
      }
      message = w.shared_hook.get();
    } else {
      w.own.set_nonce(nonce);
    }
    const std::shared_ptr<const cache::ResourceNames>& names = response.Request.names();
    const DiscoveryRequest& request =
        response.Request.View(&w.request, names != nullptr && names == w.request_names);
    if (names != nullptr) w.request_names = names;
    cb->OnStreamResponse(id_, request, *message);
    // Do not keep the storage of an exceptionally large response or request.
    if (!shared_body && w.body->size() > kMaxKeptHookBytes) w.own = DiscoveryResponse();
    if (w.request.resource_names_size() > kMaxKeptRequestNames) {
      w.request = DiscoveryRequest();
      w.request_names.reset();
    }
  }
  write_buffer_ = Frame(w.slice, nonce);
  Watch(kind, /*create=*/true)->nonce = stream_nonce_;
  {
    sync::MutexLock lock(&mu_);
    write_in_flight_ = true;
  }
  OSTREL_TSAN_RELEASE(reactor_);
  reactor_->StartWrite(&write_buffer_);
}

void StreamLoop::End(const absl::Status& status) {
  if (opened_) {
    // In kind order: endpoints, clusters, routes, listeners, secrets,
    // runtimes.
    for (std::size_t k = 0; k < kKinds; ++k) {
      KindWatch* w = Watch(k);
      if (w != nullptr && w->cancel) w->cancel();
    }
    if (Callbacks* cb = server_->callbacks()) cb->OnStreamClosed(id_);
  }
  watches_.clear();
  watches_.shrink_to_fit();
  {
    sync::MutexLock lock(&mu_);
    finished_ = true;
    scheduled_ = false;
  }
  server_->RemoveStream(this);
  StreamReactor* reactor = reactor_;
  reactor_ = nullptr;
  OSTREL_TSAN_RELEASE(reactor);
  reactor->Finish(ToGrpcStatus(status));
}

void ScheduleStream(StreamLoop& stream) { stream.Schedule(); }

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ServerImpl::OpenStream(
    grpc::CallbackServerContext* context, std::string_view default_type_url) {
  return new StreamReactor(this, context, default_type_url);
}

}  // namespace ostrel::server
