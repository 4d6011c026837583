// HTTP/1.1 clients of the tests, towards 127.0.0.1: one exchange on a new
// connection, a keep-alive client on one connection, and raw bytes for
// requests that no well-behaved client sends. Blocking; no timeouts beyond
// the ones named here (a hung server hangs the test until ctest's limit).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::test_support {

// One HTTP/1.1 reply.
struct HttpResult {
  int status = 0;  // 0: no reply (connection failed, closed or unreadable)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // why there is no reply; empty when there is one
};

// Largest reply body the clients read.
inline constexpr std::size_t kMaxReplyBody = std::size_t{64} << 20;

// One request on a new connection to 127.0.0.1:`port`, with a Host header.
// `method` may be any token (an unknown one is sent as is). `body` nullptr
// sends no body and no Content-Length; otherwise the body goes with its
// length. A failed write still reads the reply, since a server may answer
// (and close) before it has read everything. A HEAD reply has no body.
HttpResult HttpCall(uint16_t port, std::string_view method, const std::string& target,
                    const std::string* body = nullptr);

// A keep-alive client: requests go on one connection, opened on the first
// call and again after the server closed it. A failed write or read gives
// status 0 and closes the connection. Not thread-safe.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // As HttpCall, on the client's connection.
  HttpResult Call(std::string_view method, const std::string& target, const std::string* body);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// How long RawHttp waits for the next byte before it gives up.
inline constexpr int kRawHttpSilenceSeconds = 20;

// Sends `bytes` on a new connection, ends the sending side, and gives
// everything the server writes until it closes the connection (or stays
// silent for kRawHttpSilenceSeconds). "" when no connection could be made.
std::string RawHttp(uint16_t port, const std::string& bytes);

}  // namespace ostrel::test_support
