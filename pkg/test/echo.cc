// The echo upstream: an HTTP/1.1 server that answers every request, whatever
// its method and path, with status 200 and a fixed text body.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/log/line_logger.h"
#include "pkg/net/http_date.h"
#include "pkg/net/http_server.h"
#include "pkg/sync/mutex.h"
#include "pkg/test/servers.h"

namespace ostrel::test {
namespace {

// Largest request head the upstream reads.
constexpr std::size_t kEchoHeadLimit = 8192;
// Serving threads: the handler never blocks, so two are plenty.
constexpr std::size_t kEchoThreads = 2;

void Echo(const net::HttpRequest& /*request*/, net::HttpReply* reply) {
  reply->SetHeader("Date", net::HttpDate());
  reply->SetHeader("Content-Type", kEchoContentType);
  reply->body = kEchoBody;
  reply->on_write_error = [](const std::string& error) { ostrel::log::Printf("%s", error); };
}

// Keeps a server for the rest of the process: never destroyed, because its
// threads still run when the process ends, yet reachable.
struct KeptServers {
  sync::Mutex mu;
  std::vector<std::unique_ptr<net::HttpServer>> servers ABSL_GUARDED_BY(mu);
};

void KeepForever(std::unique_ptr<net::HttpServer> server) {
  static auto* const kept = new KeptServers();
  sync::MutexLock lock(&kept->mu);
  kept->servers.push_back(std::move(server));
}

}  // namespace

absl::StatusOr<std::unique_ptr<net::HttpServer>> StartEcho(uint64_t port) {
  net::HttpServerOptions options;
  options.head_limit = kEchoHeadLimit;
  // No body limit: a body is thrown away as it arrives, so that a request of
  // any size keeps the connection in step without holding it in memory.
  options.body_limit = std::nullopt;
  // A request that cannot be read just closes its connection.
  options.answer_bad_requests = false;
  options.answer_continue = false;
  options.threads = kEchoThreads;
  options.on_accept_error = [](const std::string& error) { ostrel::log::Printf("%s", error); };
  return net::HttpServer::Start(port, Echo, std::move(options));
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
