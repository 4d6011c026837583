#include "tests/support/http_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ostrel::test_support {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

tcp::endpoint Loopback(uint16_t port) {
  return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

http::request<http::string_body> MakeRequest(std::string_view method, const std::string& target,
                                             const std::string* body) {
  const beast::string_view name(method.data(), method.size());
  http::request<http::string_body> request(http::string_to_verb(name), target, 11);
  if (request.method() == http::verb::unknown) {
    // A method Beast does not know, such as "FOO", maps to verb::unknown, so its text must be set
    // separately.
    request.method_string(name);
  }
  request.set(http::field::host, "127.0.0.1");
  if (body != nullptr) {
    request.body() = *body;
    request.prepare_payload();
    // Also for methods whose empty body prepare_payload would leave unsaid.
    request.set(http::field::content_length, std::to_string(body->size()));
  }
  return request;
}

// Reads one reply into *result; false (with result->error set) when none
// could be read.
bool ReadReply(tcp::socket& socket, beast::flat_buffer& buffer, std::string_view method,
               HttpResult* result, bool* keep_alive) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  // A HEAD reply may announce a Content-Length with no body after it; without this the read would
  // wait for those bytes.
  parser.skip(method == "HEAD");
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) {
    result->error = ec.message();
    return false;
  }
  const auto& reply = parser.get();
  // Reached only after a complete reply, so one cut off midway leaves status at 0.
  result->status = static_cast<int>(reply.result_int());
  result->body = reply.body();
  for (const auto& field : reply) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated header keeps only its last value.
    result->headers[name] = std::string(field.value());
  }
  *keep_alive = reply.keep_alive();
  return true;
}

}  // namespace

HttpResult HttpCall(uint16_t port, std::string_view method, const std::string& target,
                    const std::string* body) {
  HttpResult result;
  boost::asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(Loopback(port), ec);
  if (ec) {
    result.error = ec.message();
    return result;
  }
  auto request = MakeRequest(method, target, body);
  http::write(socket, request, ec);  // the server may answer before reading it all
  beast::flat_buffer buffer;
  bool keep_alive = false;
  ReadReply(socket, buffer, method, &result, &keep_alive);
  return result;
}

// `io` is declared before `socket`, which is built on it and must be destroyed first. `buffer` may
// hold bytes read beyond one reply, so it lasts across calls and is cleared when the socket
// closes.
struct HttpClient::Connection {
  explicit Connection(uint16_t p) : port(p) {}
  void Close() {
    beast::error_code ec;
    socket.close(ec);
    buffer.clear();
  }

  const uint16_t port;
  boost::asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

HttpClient::HttpClient(uint16_t port) : connection_(std::make_unique<Connection>(port)) {}

// Defined here because unique_ptr needs the complete Connection type to delete it.
HttpClient::~HttpClient() = default;

HttpResult HttpClient::Call(std::string_view method, const std::string& target,
                            const std::string* body) {
  Connection& c = *connection_;
  HttpResult result;
  beast::error_code ec;
  if (!c.socket.is_open()) {
    c.socket.connect(Loopback(c.port), ec);
    if (ec) {
      result.error = ec.message();
      // A failed connect can leave the socket open; without Close() the next call would skip
      // connecting and write to it.
      c.Close();
      return result;
    }
  }
  auto request = MakeRequest(method, target, body);
  http::write(c.socket, request, ec);
  if (ec) {
    result.error = ec.message();
    c.Close();
    return result;
  }
  bool keep_alive = false;
  // Closing here makes the next call reconnect, whether the read failed or the server declined
  // keep-alive.
  if (!ReadReply(c.socket, c.buffer, method, &result, &keep_alive) || !keep_alive) c.Close();
  return result;
}

std::string RawHttp(uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(Loopback(port), ec);
  if (ec) return {};
  timeval silence{kRawHttpSilenceSeconds, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  // Ends only the sending side: the server sees end of input while its answer can still be read.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char buffer[4096];
  for (;;) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    // End of stream also arrives as an error code, so this is the normal exit, and bytes received
    // earlier are kept.
    if (ec) break;
    out.append(buffer, n);
  }
  return out;
}

}  // namespace ostrel::test_support
