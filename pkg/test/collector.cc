// The access-log collector: turns streamed HTTP and TCP entries into lines.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>

#include "absl/base/thread_annotations.h"
#include "pkg/log/format.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/log_format.h"
#include "pkg/sync/mutex.h"
#include "pkg/sync/tsan.h"
#include "pkg/test/servers.h"

namespace ostrel::test {
namespace {

using Message = AccessLogService::StreamAccessLogsMessage;

// Calls of any method but the access-log one.
class Unimplemented final : public grpc::ServerGenericBidiReactor {
 public:
  Unimplemented() {
    Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    OSTREL_TSAN_RELEASE(this);
  }
  void OnDone() override {
    OSTREL_TSAN_ACQUIRE(this);
    delete this;
  }
};

// What one stored line costs: its text and its slot in the list.
std::size_t Cost(const std::string& line) { return sizeof(std::string) + line.size(); }

}  // namespace

// One thread that runs the collector's tasks in the order they were posted.
class AccessLogService::Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() {
    {
      sync::MutexLock lock(&mu_);
      stopping_ = true;
    }
    cv_.Signal();
    thread_.join();
  }

  void Post(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      sync::MutexLock lock(&mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.Signal();
  }

 private:
  void Run() ABSL_LOCKS_EXCLUDED(mu_) {
    for (;;) {
      std::function<void()> task;
      {
        sync::MutexLock lock(&mu_);
        while (!stopping_ && tasks_.empty()) cv_.Wait(&mu_);
        if (tasks_.empty()) return;  // stopping, nothing left
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  // State below is guarded by mu_.
  sync::Mutex mu_;
  sync::CondVar cv_;  // signalled when a task arrives or the worker stops
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the members above exist
};

// One StreamAccessLogs call: reads until the client ends its side, the
// transport fails or a message cannot be decoded, collecting the lines of
// every message, then finishes with OK without writing any message. gRPC's
// thread only hands a received message to the worker; the next read starts
// once the worker has stored its lines (or, when the collector holds too
// many, once Dump has taken them).
class AccessLogService::Call final : public grpc::ServerGenericBidiReactor {
 public:
  // Each callback may run on another thread (gRPC's or the worker): the
  // annotations order this reactor's fields from one step to the next.
  explicit Call(AccessLogService* collector) : collector_(collector) { Read(); }

  void Read() {
    OSTREL_TSAN_RELEASE(this);
    StartRead(&buffer_);
  }

  void OnReadDone(bool ok) override {
    OSTREL_TSAN_ACQUIRE(this);
    if (!ok) {
      End();
      return;
    }
    OSTREL_TSAN_RELEASE(this);
    collector_->Post([this] {
      OSTREL_TSAN_ACQUIRE(this);
      Collect();
    });
  }

  void OnCancel() override {
    OSTREL_TSAN_ACQUIRE(this);
    if (collector_->Cancel(this)) End();
  }

  void OnDone() override {
    OSTREL_TSAN_ACQUIRE(this);
    delete this;
  }

 private:
  // On the worker.
  void Collect() {
    Message message;
    if (!DecodeInto(&message)) {
      End();
      return;
    }
    std::vector<std::string> lines = AccessLogService::Lines(message, &log_name_);
    message = Message();  // the decoded entries go before the lines are stored
    switch (collector_->Store(std::move(lines), this)) {
      case Next::kRead: Read(); break;
      case Next::kPark: break;
      case Next::kFinish: End(); break;
    }
  }

  void End() {
    OSTREL_TSAN_RELEASE(this);
    Finish(grpc::Status::OK);
  }

  bool DecodeInto(Message* message) {
    grpc::Slice slice;
    if (!buffer_.DumpToSingleSlice(&slice).ok()) return false;
    buffer_.Clear();
    std::string_view bytes(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return ostrel::proto::Decode(bytes, message).ok();
  }

  AccessLogService* const collector_;
  grpc::ByteBuffer buffer_;
  std::string log_name_;  // the log name of the call, from the last identifier
};

class AccessLogService::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(AccessLogService* collector) : collector_(collector) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == kMethod) return new Call(collector_);
    return new Unimplemented();
  }

 private:
  AccessLogService* collector_;
};

AccessLogService::AccessLogService()
    : service_(std::make_unique<Service>(this)), worker_(std::make_unique<Worker>()) {}
AccessLogService::~AccessLogService() = default;

void AccessLogService::Register(grpc::ServerBuilder* builder) {
  builder->RegisterCallbackGenericService(service_.get());
}

void AccessLogService::Post(std::function<void()> task) { worker_->Post(std::move(task)); }

AccessLogService::Next AccessLogService::Store(std::vector<std::string> lines, Call* call) {
  sync::MutexLock lock(&mu_);
  for (auto& line : lines) {
    held_bytes_ += Cost(line);
    entries_.push_back(std::move(line));
  }
  if (held_bytes_ <= kMaxHeldLineBytes) return Next::kRead;
  sync::MutexLock park_lock(&park_mu_);
  if (cancelled_.count(call) > 0) return Next::kFinish;
  parked_.push_back(call);
  return Next::kPark;
}

void AccessLogService::Forget(const Call* call) {
  sync::MutexLock lock(&park_mu_);
  cancelled_.erase(call);
}

bool AccessLogService::Cancel(Call* call) {
  sync::MutexLock lock(&park_mu_);
  cancelled_.insert(call);
  auto it = std::find(parked_.begin(), parked_.end(), call);
  if (it == parked_.end()) return false;
  parked_.erase(it);
  return true;
}

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
    out += buf;
  }
  return out;
}

void AccessLogService::Log(std::string entry) {
  sync::MutexLock lock(&mu_);
  held_bytes_ += Cost(entry);
  entries_.push_back(std::move(entry));
}

void AccessLogService::Dump(const std::function<void(const std::string&)>& fn) {
  std::vector<Call*> resume;
  {
    sync::MutexLock lock(&mu_);
    for (const auto& entry : entries_) fn(entry);
    // Give the storage back: a burst must not stay resident.
    std::vector<std::string>().swap(entries_);
    held_bytes_ = 0;
    sync::MutexLock park_lock(&park_mu_);
    resume.swap(parked_);
  }
  for (Call* call : resume) call->Read();
}

std::vector<std::string> AccessLogService::Lines(const StreamAccessLogsMessage& message,
                                                 std::string* log_name) {
  if (message.has_identifier()) *log_name = message.identifier().log_name();
  // Every entry of a message is received at the same moment.
  const std::string now = Rfc3339Now();
  std::vector<std::string> lines;
  switch (message.log_entries_case()) {
    case StreamAccessLogsMessage::kHttpLogs:
      for (const auto& entry : message.http_logs().log_entry()) {
        const auto& request = entry.request();
        lines.push_back(ostrel::log::Format(
            "[%s%s] %s %s %s %d %s %s", *log_name, now, request.authority(), request.path(),
            request.scheme(), entry.response().response_code().value(), request.request_id(),
            entry.common_properties().upstream_cluster()));
      }
      break;
    case StreamAccessLogsMessage::kTcpLogs:
      for (const auto& entry : message.tcp_logs().log_entry()) {
        const auto& common = entry.common_properties();
        const google::protobuf::Message* local =
            common.has_upstream_local_address() ? &common.upstream_local_address() : nullptr;
        lines.push_back(ostrel::log::Format("[%s%s] tcp %v %s", *log_name, now, local,
                                            common.upstream_cluster()));
      }
      break;
    default: break;
  }
  return lines;
}

}  // namespace ostrel::test
