// The REST/JSON gateway: discovery fetches over HTTP/1.1 with JSON bodies,
// and the small HTTP/1.1 server that carries it.
#ifndef PKG_SERVER_GATEWAY_H_
#define PKG_SERVER_GATEWAY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/log/logger.h"
#include "pkg/server/gateway_json.h"
#include "pkg/server/server.h"

namespace pkg::server {

// Largest request body the HTTP server reads; a larger one is refused as
// unreadable.
inline constexpr std::size_t kMaxRequestBody = 4194304;

// One HTTP request as the handler sees it.
struct HttpRequest {
  std::string method;
  // The request target as sent (path, possibly with a query).
  std::string target;
  // Absent when the request carries no body at all (neither Content-Length
  // nor Transfer-Encoding). Meaningful only when `body_error` is empty.
  std::optional<std::string> body;
  // Why the body could not be read (too large, malformed chunking); empty
  // when it was read.
  std::string body_error;
};

// The reply a handler fills in. A reply without a Content-Type header and
// with a body is labelled "text/plain; charset=utf-8".
struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body to send instead of `body`: shared, sent without a copy.
  std::shared_ptr<const std::string> shared_body;
  // Called with the error text when writing the reply fails.
  std::function<void(const std::string&)> on_write_error;

  void SetHeader(std::string name, std::string value);
  const std::string* FindHeader(std::string_view name) const;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpReply*)>;

// The plain-text error reply: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// text followed by a line break as body.
void ErrorReply(HttpReply* reply, int status, std::string_view text);

// Lexical cleaning of a URL path: repeated slashes collapse, "." elements
// are dropped, ".." removes the element before it (never above the root), a
// trailing slash is dropped, and an empty path becomes ".".
std::string CleanPath(std::string_view path);

// The path of a request target: the part before any query, with an
// absolute-form target's scheme and authority removed and percent escapes
// decoded. nullopt when an escape is malformed.
std::optional<std::string> TargetPath(std::string_view target);

// Maps the cleaned path to a kind, decodes the JSON DiscoveryRequest, runs
// the server's Fetch and writes the JSON DiscoveryResponse. Any number of
// requests may run at once. The JSON text of a response is printed once per
// distinct answer and then shared (GatewayJsonCache); the fetch hooks still
// run for every request.
class HttpGateway {
 public:
  // `server` must not be null; `log` may be (then write failures are
  // dropped).
  HttpGateway(std::shared_ptr<Server> server, std::shared_ptr<log::Logger> log)
      : server_(std::move(server)),
        log_(std::move(log)),
        json_(std::make_shared<GatewayJsonCache>()) {}

  void ServeHTTP(const HttpRequest& request, HttpReply* reply) const;

  // Type URL served at a cleaned path; empty when the path is not served.
  static std::string_view PathTypeURL(std::string_view cleaned_path);

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<GatewayJsonCache> json_;
};

// An HTTP/1.1 server on all local addresses. Every connection is served on a
// thread of its own, its requests one after another.
class HttpServer {
 public:
  class State;

  // Listens at `port` (0 picks a free port) and starts serving. Errors read
  // "listen tcp :<port>: <reason>".
  static absl::StatusOr<std::unique_ptr<HttpServer>> Start(uint64_t port, HttpHandler handler);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops accepting, closes the open connections and waits for their threads.
  ~HttpServer();

  uint16_t port() const;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts the gateway over `server` on `port`.
absl::StatusOr<std::unique_ptr<HttpServer>> StartGateway(uint64_t port,
                                                         std::shared_ptr<Server> server,
                                                         std::shared_ptr<log::Logger> log);

}  // namespace pkg::server

#endif  // PKG_SERVER_GATEWAY_H_
