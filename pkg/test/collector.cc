// The access-log collector: turns streamed HTTP and TCP entries into lines.
#include <cstdio>
#include <ctime>

#include <grpcpp/generic/async_generic_service.h>

#include "pkg/log/format.h"
#include "pkg/proto/binding.h"
#include "pkg/server/tsan.h"
#include "pkg/test/servers.h"

namespace pkg::test {
namespace {

using Message = AccessLogService::StreamAccessLogsMessage;

// One StreamAccessLogs call: reads until the client ends its side, the
// transport fails or a message cannot be decoded, collecting the lines of
// every message, then finishes with OK without writing any message.
class Collect final : public grpc::ServerGenericBidiReactor {
 public:
  // Each read may complete on another of gRPC's threads: the annotations
  // order this reactor's fields from one callback to the next.
  explicit Collect(AccessLogService* collector) : collector_(collector) {
    OSTREL_TSAN_RELEASE(this);
    StartRead(&buffer_);
  }

  void OnReadDone(bool ok) override {
    OSTREL_TSAN_ACQUIRE(this);
    Message message;
    if (!ok || !DecodeInto(&message)) {
      OSTREL_TSAN_RELEASE(this);
      Finish(grpc::Status::OK);
      return;
    }
    for (auto& line : AccessLogService::Lines(message, &log_name_)) {
      collector_->Log(std::move(line));
    }
    OSTREL_TSAN_RELEASE(this);
    StartRead(&buffer_);
  }

  void OnDone() override {
    OSTREL_TSAN_ACQUIRE(this);
    delete this;
  }

 private:
  bool DecodeInto(Message* message) {
    grpc::Slice slice;
    if (!buffer_.DumpToSingleSlice(&slice).ok()) return false;
    std::string_view bytes(reinterpret_cast<const char*>(slice.begin()), slice.size());
    buffer_.Clear();
    return pkg::proto::Decode(bytes, message).ok();
  }

  AccessLogService* collector_;
  grpc::ByteBuffer buffer_;
  std::string log_name_;  // the log name of the call, from the last identifier
};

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

}  // namespace

class AccessLogService::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(AccessLogService* collector) : collector_(collector) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == kMethod) return new Collect(collector_);
    return new Unimplemented();
  }

 private:
  AccessLogService* collector_;
};

AccessLogService::AccessLogService() : service_(std::make_unique<Service>(this)) {}
AccessLogService::~AccessLogService() = default;

void AccessLogService::Register(grpc::ServerBuilder* builder) {
  builder->RegisterCallbackGenericService(service_.get());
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
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
}

void AccessLogService::Dump(const std::function<void(const std::string&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& entry : entries_) fn(entry);
  entries_.clear();
}

std::vector<std::string> AccessLogService::Lines(const StreamAccessLogsMessage& message,
                                                 std::string* log_name) {
  if (message.has_identifier()) *log_name = message.identifier().log_name();
  std::vector<std::string> lines;
  switch (message.log_entries_case()) {
    case StreamAccessLogsMessage::kHttpLogs:
      for (const auto& entry : message.http_logs().log_entry()) {
        const auto& request = entry.request();
        lines.push_back(pkg::log::Format(
            "[%s%s] %s %s %s %d %s %s", *log_name, Rfc3339Now(), request.authority(),
            request.path(), request.scheme(), entry.response().response_code().value(),
            request.request_id(), entry.common_properties().upstream_cluster()));
      }
      break;
    case StreamAccessLogsMessage::kTcpLogs:
      for (const auto& entry : message.tcp_logs().log_entry()) {
        const auto& common = entry.common_properties();
        const google::protobuf::Message* local =
            common.has_upstream_local_address() ? &common.upstream_local_address() : nullptr;
        lines.push_back(pkg::log::Format("[%s%s] tcp %v %s", *log_name, Rfc3339Now(), local,
                                         common.upstream_cluster()));
      }
      break;
    default:
      break;
  }
  return lines;
}

}  // namespace pkg::test
