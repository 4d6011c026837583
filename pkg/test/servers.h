// The network servers of the integration test: the HTTP/1.1 echo upstream,
// the access-log collector and the runners of the four servers (echo
// upstream, access-log gRPC server, management gRPC server, REST/JSON
// gateway). The runners report through the line logger.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/status/statusor.h"
#include "ostrel/service/accesslog/v2/als.pb.h"

namespace pkg::server {
class HttpServer;
class Server;
}

namespace pkg::test {

// Limit on concurrent streams per connection of the management server.
inline constexpr int kGrpcMaxConcurrentStreams = 1000000;

// The reply of the echo upstream to every request.
inline constexpr char kEchoContentType[] = "application/text";
inline constexpr char kEchoBody[] = "Hi, there!\n";

// Ends the process at once with `status`, after flushing the standard
// streams. The servers' threads are still running, so static destructors
// must not run under them.
[[noreturn]] void Exit(int status);

// A cancellation signal for the gRPC runners. A default Context is never
// done unless Cancel is called.
class Context {
 public:
  void Cancel();
  bool Done() const;
  // Blocks until Cancel has been called.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// Collects the access logs that proxies stream, one text line per HTTP or
// TCP entry. It serves the client-streaming method StreamAccessLogs of
// ostrel.service.accesslog.v2.AccessLogService through gRPC's generic
// callback API, because the call must end with status OK and no response
// message, which the typed client-streaming handler cannot do (it always
// sends one). Any other method is answered UNIMPLEMENTED.
class AccessLogService {
 public:
  using StreamAccessLogsMessage = ::ostrel::service::accesslog::v2::StreamAccessLogsMessage;

  static constexpr char kMethod[] =
      "/ostrel.service.accesslog.v2.AccessLogService/StreamAccessLogs";

  AccessLogService();
  ~AccessLogService();
  AccessLogService(const AccessLogService&) = delete;
  AccessLogService& operator=(const AccessLogService&) = delete;

  // Appends one line.
  void Log(std::string entry);

  // Calls fn once per collected line in order, then empties the list. fn runs
  // under the collector's lock and must not call back into the collector.
  void Dump(const std::function<void(const std::string&)>& fn);

  // The lines that one message gives; `log_name` is the call's log name,
  // replaced by the message's identifier when it has one.
  static std::vector<std::string> Lines(const StreamAccessLogsMessage& message,
                                        std::string* log_name);

  // Registers the collector's service on a server under construction.
  void Register(grpc::ServerBuilder* builder);

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  std::vector<std::string> entries_;  // guarded by mu_
};

// The current local time in RFC 3339 form with seconds and the zone offset
// ("Z" for UTC): "2006-01-02T15:04:05+07:00".
std::string Rfc3339Now();

// The echo upstream listening at `port` (0 picks a free port), serving until
// the server is destroyed. Errors read "listen tcp :<port>: <reason>".
absl::StatusOr<std::unique_ptr<pkg::server::HttpServer>> StartEcho(uint64_t port);

// Starts the echo upstream on the port and returns at once. When the port
// cannot be opened, the error is logged and the process goes on without it.
void RunHTTP(const Context& ctx, uint64_t port);

// Runs the access-log gRPC server until ctx is done, then stops it
// gracefully. A port that cannot be opened ends the process with status 1.
void RunAccessLogServer(const Context& ctx, AccessLogService* collector, uint64_t port);

// Runs the management gRPC server with the seven discovery services until
// ctx is done. A port that cannot be opened ends the process with status 1.
void RunManagementServer(const Context& ctx, std::shared_ptr<pkg::server::Server> server,
                         uint64_t port);

// Starts the REST/JSON gateway over the discovery server and returns at
// once. When the port cannot be opened, the error is logged and the process
// goes on without it.
void RunManagementGateway(const Context& ctx, std::shared_ptr<pkg::server::Server> server,
                          uint64_t port);

}  // namespace pkg::test
