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
#include "pkg/server/server.h"

namespace ostrel::server {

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
// with a body is labelled "text/plain; charset=utf-8"; one without a Date
// header gets the current time.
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
class GatewayJsonCache;

class HttpGateway {
 public:
  // `server` must not be null; `log` may be (then write failures are
  // dropped).
  HttpGateway(std::shared_ptr<Server> server, std::shared_ptr<log::Logger> log);

  void ServeHTTP(const HttpRequest& request, HttpReply* reply) const;

  // Type URL served at a cleaned path; empty when the path is not served.
  static std::string_view PathTypeURL(std::string_view cleaned_path);

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<GatewayJsonCache> json_;
};

// How an HttpServer reads requests and where it runs its handler.
struct HttpServerOptions {
  // Largest request head. Chunk-size lines and trailers are held to the same
  // bound: such a request gets a body error and its connection closes.
  std::size_t head_limit = 1 << 20;
  // Largest body handed to the handler; a longer one is a body error. When
  // absent, bodies of any length are read and dropped as they arrive, and the
  // handler sees none.
  std::optional<std::size_t> body_limit = kMaxRequestBody;
  // Whether a malformed request gets an HTTP reply before its connection
  // closes: "400 Bad Request" for a bad head, "431 Request Header Fields Too
  // Large" for a header field too large to store, and the handler's reply
  // (with `body_error` set) for a body that cannot be read. When false such a
  // connection just closes.
  bool answer_bad_requests = true;
  // Whether "Expect: 100-continue" gets "100 Continue" before the body is read.
  bool answer_continue = true;
  // Threads that serve the connections (one more only accepts); 0: one per
  // core, at least 4 and at most 16. Connections are dealt to the serving
  // threads in turn, and a handler runs on its connection's thread: one that
  // blocks holds up the connections of that thread, not those of the others.
  std::size_t threads = 0;
  // Called with the error text when accepting a connection fails (the
  // server retries after a pause of up to 1 s); may be empty.
  std::function<void(const std::string&)> on_accept_error;
};

// An HTTP/1.1 server on all local addresses. Connections are served
// asynchronously on a small fixed set of threads (an idle connection holds
// no thread), the requests of one connection one after another; a
// connection stays open, with no time limit, until the client closes it or
// a request ends it. Whatever one connection sends (or an exception while
// serving it) ends at most that connection.
class HttpServer {
 public:
  class State;

  // Listens at `port` (0 picks a free port) and starts serving. Errors read
  // "listen tcp :<port>: <reason>". `handler` may be called on several
  // threads at once, for different connections.
  static absl::StatusOr<std::unique_ptr<HttpServer>> Start(uint64_t port, HttpHandler handler,
                                                           HttpServerOptions options = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops accepting, closes the open connections, waits for the handlers
  // that are running and then for the server's threads.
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

}  // namespace ostrel::server

#endif  // PKG_SERVER_GATEWAY_H_
