// Client-side helpers of the harness tests: reserved ports, a raw access-log
// call that reports whether any response message came, and a small HTTP
// client.
#pragma once

#include "tests/common/raw_call.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <grpcpp/grpcpp.h>

#include "ostrel/service/accesslog/v2/als.pb.h"

namespace harness_test {

// A port on all local addresses, held by a socket of this process from
// construction to destruction: bound with `reuse_option` turned on, and
// listening when `listen` says so.
class HeldPort {
 public:
  HeldPort(int reuse_option, bool listen) {
    fd_ = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0, on = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd_, SOL_SOCKET, reuse_option, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listen) ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port for a server in a child process, held by a socket bound to it with
// address reuse on that never listens. A server that turns on address reuse
// itself, as gRPC's and the HTTP servers' listeners do, can still bind and
// listen on the port; meanwhile no other socket of any test can take it,
// neither by binding port 0 nor as the local end of a connection.
class ReservedPort : public HeldPort {
 public:
  ReservedPort() : HeldPort(SO_REUSEADDR, /*listen=*/false) {}
};

// Holds a port by listening on it until destroyed. Shared binding is allowed
// on this side: only a server that does not ask for it itself is refused the
// port.
class TakenPort : public HeldPort {
 public:
  TakenPort() : HeldPort(SO_REUSEPORT, /*listen=*/true) {}
};

using AccessLogResult = test_common::RawCallResult;

// Streams the messages on one StreamAccessLogs call, ends the client side
// and reads until the server ends the call.
inline AccessLogResult SendAccessLogs(
    const std::string& target,
    const std::vector<ostrel::service::accesslog::v2::StreamAccessLogsMessage>& messages) {
  std::vector<std::string> bytes;
  for (const auto& m : messages) bytes.push_back(m.SerializeAsString());
  return test_common::RawCall(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()),
                              "/ostrel.service.accesslog.v2.AccessLogService/StreamAccessLogs",
                              bytes, /*unary=*/false, std::chrono::seconds(20));
}

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string error;
};

// One HTTP/1.1 request to 127.0.0.1 on a new connection.
inline HttpResult HttpCall(uint16_t port, boost::beast::http::verb method,
                           const std::string& target, const std::string& body = "") {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  HttpResult result;
  try {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty() || method == http::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(method == http::verb::head);
    http::read(socket, buffer, parser);
    const auto& res = parser.get();
    result.status = res.result_int();
    for (const auto& field : res) {
      result.headers[std::string(field.name_string())] = std::string(field.value());
    }
    result.body = res.body();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace harness_test
