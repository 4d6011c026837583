// The echo upstream: an HTTP/1.1 server that answers every request, whatever
// its method and path, with status 200 and a fixed text body.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/line_logger.h"
#include "pkg/server/gateway.h"
#include "pkg/server/listen.h"
#include "pkg/test/servers.h"

namespace ostrel::test {
namespace {

void Echo(const ostrel::server::HttpRequest& /*request*/, ostrel::server::HttpReply* reply) {
  reply->SetHeader("Date", ostrel::server::HttpDate());
  reply->SetHeader("Content-Type", kEchoContentType);
  reply->body = kEchoBody;
  reply->on_write_error = [](const std::string& error) { ostrel::log::Printf("%s", error); };
}

// Keeps a server for the rest of the process: never destroyed, because its
// threads still run when the process ends, yet reachable.
void KeepForever(std::unique_ptr<ostrel::server::HttpServer> server) {
  static std::mutex mu;
  static auto* const kept = new std::vector<std::unique_ptr<ostrel::server::HttpServer>>();
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::move(server));
}

}  // namespace

absl::StatusOr<std::unique_ptr<ostrel::server::HttpServer>> StartEcho(uint64_t port) {
  ostrel::server::HttpServerOptions options;
  options.head_limit = 8192;
  // No body limit: a body is thrown away as it arrives, so that a request of
  // any size keeps the connection in step without holding it in memory.
  options.body_limit = std::nullopt;
  // A request that cannot be read just closes its connection.
  options.answer_bad_requests = false;
  options.answer_continue = false;
  options.threads = 2;  // the handler never blocks
  options.on_accept_error = [](const std::string& error) { ostrel::log::Printf("%s", error); };
  return ostrel::server::HttpServer::Start(port, Echo, std::move(options));
}

void RunHTTP(const Context& /*ctx*/, uint64_t port) {
  ostrel::log::Printf("upstream listening HTTP/1.1 on %d\n", port);
  std::thread([port] {
    auto echo = StartEcho(port);
    if (!echo.ok()) {
      ostrel::log::Printf("%s", std::string(echo.status().message()));
      return;
    }
    // The upstream serves until the process ends.
    KeepForever(*std::move(echo));
  }).detach();
}

}  // namespace ostrel::test
