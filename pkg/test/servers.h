// The network servers of the integration test: the HTTP/1.1 echo upstream,
// the access-log collector and the runners of the four servers (echo
// upstream, access-log gRPC server, management gRPC server, REST/JSON
// gateway). The runners report through the line logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "ostrel/service/accesslog/v2/als.pb.h"
#include "pkg/net/http_server.h"
#include "pkg/sync/mutex.h"

namespace ostrel::server {
class Server;
}

namespace ostrel::test {

// Limit on concurrent streams per connection of the management server.
inline constexpr int kGrpcMaxConcurrentStreams = 1000000;

// Memory that gRPC may take for each server's connections and calls (its
// resource quota). An ordinary proxy costs the management server some tens
// of KB of it; tens of thousands of proxies fit.
inline constexpr std::size_t kManagementServerMemory = std::size_t{1} << 30;
inline constexpr std::size_t kAccessLogServerMemory = std::size_t{256} << 20;

// Called once a gRPC runner's server has started, with the port it bound
// (the one asked for, or the one the system chose for port 0).
using ListeningHook = std::function<void(int port)>;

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
  void Cancel() ABSL_LOCKS_EXCLUDED(mu_);
  bool Done() const ABSL_LOCKS_EXCLUDED(mu_);
  // Blocks until Cancel has been called.
  void Wait() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // State below is guarded by mu_.
  mutable sync::Mutex mu_;
  mutable sync::CondVar cv_;  // signalled by Cancel
  bool done_ ABSL_GUARDED_BY(mu_) = false;
};

// Collects the access logs that proxies stream, one text line per HTTP or
// TCP entry. It serves the client-streaming method StreamAccessLogs of
// ostrel.service.accesslog.v2.AccessLogService through gRPC's generic
// callback API, because the call must end with status OK and no response
// message, which the typed client-streaming handler cannot do (it always
// sends one). Any other method is answered UNIMPLEMENTED.
//
// Received messages are decoded and turned into lines on the collector's own
// worker thread, one message at a time, never on gRPC's threads: however much
// a proxy sends, the collector costs the other services of the process no
// thread time. A call reads its next message only once the worker has
// stored the lines of the previous one, and while more than
// kMaxHeldLineBytes of lines wait for Dump, no call reads at all (the
// senders meet gRPC's flow control); Dump lets them go on. No line is ever
// dropped. A server's graceful stop waits for its paused calls, that is
// for the next Dump.
class AccessLogService {
 public:
  using StreamAccessLogsMessage = ::ostrel::service::accesslog::v2::StreamAccessLogsMessage;

  static constexpr char kMethod[] =
      "/ostrel.service.accesslog.v2.AccessLogService/StreamAccessLogs";

  // Bytes of collected lines (text plus per-line bookkeeping) above which the
  // calls stop reading until the next Dump. The driver dumps once a second;
  // a proxy would need to log about a million requests in that second to
  // meet it.
  static constexpr std::size_t kMaxHeldLineBytes = std::size_t{64} << 20;

  AccessLogService();
  // Runs the work still queued, then stops the worker. Every server that the
  // collector is registered on must have stopped.
  ~AccessLogService();
  AccessLogService(const AccessLogService&) = delete;
  AccessLogService& operator=(const AccessLogService&) = delete;

  // Appends one line.
  void Log(std::string entry) ABSL_LOCKS_EXCLUDED(mu_);

  // Calls fn once per collected line in order, then empties the list and
  // lets paused calls read again. fn runs under the collector's lock and
  // must not call back into the collector; while it runs, received messages
  // wait (on the worker) and the discovery services are not affected.
  void Dump(const std::function<void(const std::string&)>& fn) ABSL_LOCKS_EXCLUDED(mu_);

  // The lines that one message gives; `log_name` is the call's log name,
  // replaced by the message's identifier when it has one.
  static std::vector<std::string> Lines(const StreamAccessLogsMessage& message,
                                        std::string* log_name);

  // Registers the collector's service on a server under construction.
  void Register(grpc::ServerBuilder* builder);

 private:
  class Service;
  class Call;
  class Worker;

  // What a call does after its lines are stored.
  enum class Next { kRead, kPark, kFinish };

  // Runs the task on the worker thread, after the tasks posted before it.
  void Post(std::function<void()> task);
  // Appends the lines of one message of the call (on the worker).
  Next Store(std::vector<std::string> lines, Call* call) ABSL_LOCKS_EXCLUDED(mu_);
  // The call was cancelled; true when it was parked (it must finish now).
  bool Cancel(Call* call) ABSL_LOCKS_EXCLUDED(park_mu_);
  // The call is done: forgets that it was cancelled.
  void Forget(const Call* call) ABSL_LOCKS_EXCLUDED(park_mu_);

  std::unique_ptr<Service> service_;

  // The collected lines; guarded by mu_.
  sync::Mutex mu_;
  std::vector<std::string> entries_ ABSL_GUARDED_BY(mu_);
  std::size_t held_bytes_ ABSL_GUARDED_BY(mu_) = 0;  // the lines' cost, see kMaxHeldLineBytes

  // Calls waiting for Dump to read again, and the cancelled calls that are
  // not done yet (never to be parked); guarded by park_mu_, which is taken
  // inside mu_ where both are held.
  sync::Mutex park_mu_ ABSL_ACQUIRED_AFTER(mu_);
  std::vector<Call*> parked_ ABSL_GUARDED_BY(park_mu_);
  std::unordered_set<const Call*> cancelled_ ABSL_GUARDED_BY(park_mu_);

  std::unique_ptr<Worker> worker_;  // last: stopped first
};

// The current local time in RFC 3339 form with seconds and the zone offset
// ("Z" for UTC): "2006-01-02T15:04:05+07:00".
std::string Rfc3339Now();

// The echo upstream listening at `port` (0 picks a free port), serving until
// the server is destroyed. Errors read "listen tcp :<port>: <reason>".
absl::StatusOr<std::unique_ptr<net::HttpServer>> StartEcho(uint64_t port);

// Starts the echo upstream on the port and returns at once. When the port
// cannot be opened, the error is logged and the process goes on without it.
void RunHTTP(const Context& ctx, uint64_t port);

// Runs the access-log gRPC server until ctx is done, then stops it
// gracefully. A port that cannot be opened ends the process with status 1.
void RunAccessLogServer(const Context& ctx, AccessLogService* collector, uint64_t port,
                        const ListeningHook& listening = nullptr);

// Runs the management gRPC server with the seven discovery services until
// ctx is done. A port that cannot be opened ends the process with status 1.
void RunManagementServer(const Context& ctx, std::shared_ptr<ostrel::server::Server> server,
                         uint64_t port, const ListeningHook& listening = nullptr);

// Starts the REST/JSON gateway over the discovery server and returns at
// once. When the port cannot be opened, the error is logged and the process
// goes on without it.
void RunManagementGateway(const Context& ctx, std::shared_ptr<ostrel::server::Server> server,
                          uint64_t port);

}  // namespace ostrel::test
