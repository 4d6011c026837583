// The REST/JSON gateway: discovery fetches over HTTP/1.1 with JSON bodies,
// served by the HTTP server of pkg/net.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "pkg/log/logger.h"
#include "pkg/net/http_server.h"
#include "pkg/server/server.h"

namespace ostrel::server {

// The plain-text error reply: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// text followed by a line break as body.
void ErrorReply(net::HttpReply* reply, int status, std::string_view text);

// Lexical cleaning of a URL path: repeated slashes collapse, "." elements
// are dropped, ".." removes the element before it (never above the root), a
// trailing slash is dropped, and an empty path becomes ".".
std::string CleanPath(std::string_view path);

// The path of a request target: the part before any query, with an
// absolute-form target's scheme and authority removed and percent escapes
// decoded. nullopt when an escape is malformed.
std::optional<std::string> TargetPath(std::string_view target);

class GatewayJsonCache;

// Maps the cleaned path to a kind, decodes the JSON DiscoveryRequest, runs
// the server's Fetch and writes the JSON DiscoveryResponse. Any number of
// requests may run at once. The JSON text of a response is printed once per
// distinct answer and then shared; the fetch hooks still run for every
// request. Without hooks, a serving thread gives a request that repeats one
// of its last few the reply it gave that one, for as long as the cache's
// FetchGeneration stays the same.
//
// Replies: 404 "no endpoint" for a path that is not served; 400 "cannot
// read body", "empty body" or "cannot parse JSON body: <reason>" for a
// request that gives no DiscoveryRequest; 304 with no body when the
// requester's version is current; 500 "fetch error: <reason>" for any other
// failure of the fetch and 500 "marshal error: <reason>" when the response
// cannot be printed; else 200 with the JSON text.
class HttpGateway {
 public:
  // `server` must not be null; `log` may be (then write failures are
  // dropped).
  HttpGateway(std::shared_ptr<Server> server, std::shared_ptr<log::Logger> log);

  void ServeHTTP(const net::HttpRequest& request, net::HttpReply* reply) const;

  // Type URL served at a cleaned path; empty when the path is not served.
  static std::string_view PathTypeURL(std::string_view cleaned_path);

 private:
  // A 200 reply with this body.
  void Reply200(std::shared_ptr<const std::string> body, net::HttpReply* reply) const;

  std::shared_ptr<Server> server_;
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<GatewayJsonCache> json_;
  // Tells this gateway's replies from those of any other, past or present,
  // in the per-thread memo of repeated requests.
  const uint64_t id_;
};

// Starts the gateway over `server` on `port` (0 picks a free port), with the
// HTTP server's default options (a body of at most net::kMaxRequestBody).
// Errors as net::HttpServer::Start.
absl::StatusOr<std::unique_ptr<net::HttpServer>> StartGateway(uint64_t port,
                                                              std::shared_ptr<Server> server,
                                                              std::shared_ptr<log::Logger> log);

}  // namespace ostrel::server
