// A small HTTP/1.1 server: the REST/JSON gateway and the echo upstream of
// the test driver run on it. It knows nothing of what it serves; a handler
// turns each request into a reply.
//
// Part of pkg/net, the bottom module of serving helpers that know no message
// type and no cache (sockets, HTTP, the worker pool): "net" because each of
// them is there to serve network peers.
#pragma once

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

namespace ostrel::net {

// Largest request body an HttpServer reads unless told otherwise
// (HttpServerOptions::body_limit); a larger one is refused as unreadable.
inline constexpr std::size_t kMaxRequestBody = std::size_t{4} << 20;

// Largest request head unless told otherwise (HttpServerOptions::head_limit).
inline constexpr std::size_t kMaxRequestHead = std::size_t{1} << 20;

// Serving threads when HttpServerOptions::threads is 0: kServingThreadsPerCore
// per core, within these bounds. Busy connections are served at less CPU per
// request when few of them share a serving thread (a thread that serves one
// busy connection is woken for it alone), hence more threads than cores; a
// connection still costs no thread.
inline constexpr std::size_t kServingThreadsPerCore = 4;
inline constexpr std::size_t kMinServingThreads = 4;
inline constexpr std::size_t kMaxServingThreads = 64;

// The serving threads of a server started with HttpServerOptions::threads 0.
std::size_t DefaultServingThreads();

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

  // Replaces the value of the header `name` (exact name), or adds it.
  void SetHeader(std::string name, std::string value);
  // The value of the header `name` (exact name); null when it is not set.
  const std::string* FindHeader(std::string_view name) const;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpReply*)>;

// How an HttpServer reads requests and where it runs its handler.
struct HttpServerOptions {
  // Largest request head. Chunk-size lines and trailers are held to the same
  // bound: such a request gets a body error and its connection closes.
  std::size_t head_limit = kMaxRequestHead;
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
  // Threads that serve the connections (one more only accepts); 0:
  // DefaultServingThreads(). Connections are dealt to the serving
  // threads in turn, and a handler runs on its connection's thread: one that
  // blocks holds up the connections of that thread, not those of the others.
  std::size_t threads = 0;
  // Called with the error text when accepting a connection fails (the
  // server retries after a pause of up to kMaxAcceptBackoff, listen.h); may
  // be empty.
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
  // Listens at `port` (0 picks a free port) and starts serving. Errors read
  // "listen tcp :<port>: <reason>"; a ResourceExhausted error when the
  // server's threads cannot be started. `handler` may be called on several
  // threads at once, for different connections.
  static absl::StatusOr<std::unique_ptr<HttpServer>> Start(uint64_t port, HttpHandler handler,
                                                           HttpServerOptions options = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops accepting, closes the open connections, waits for the handlers
  // that are running and then for the server's threads.
  ~HttpServer();

  // The port it listens at.
  uint16_t port() const;

 private:
  class State;
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::net
