// The echo upstream: an HTTP/1.1 server that answers every request, whatever
// its method and path, with status 200 and a fixed text body.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/log/line_logger.h"
#include "pkg/server/listen.h"
#include "pkg/test/servers.h"

namespace pkg::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A request body that is read and thrown away, so that a request of any size
// keeps the connection in step without holding its body in memory.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// Serves the requests of one connection, one after another.
void Serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<DiscardBody> parser;
    // No limit: the body is thrown away as it arrives. (An absent limit is
    // mishandled by this Boost version, hence the largest value.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;  // the client closed the connection or sent garbage
    const auto& request = parser.get();

    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::date, pkg::server::HttpDate());
    response.set(http::field::content_type, kEchoContentType);
    response.keep_alive(request.keep_alive());
    response.body() = kEchoBody;
    response.prepare_payload();

    if (request.method() == http::verb::head) {
      http::response_serializer<http::string_body> serializer(response);
      http::write_header(socket, serializer, ec);
    } else {
      http::write(socket, response, ec);
    }
    if (ec) {
      pkg::log::Printf("%s", ec.message());
      return;
    }
    if (!response.keep_alive()) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

}  // namespace

void RunHTTP(const Context& /*ctx*/, uint64_t port) {
  pkg::log::Printf("upstream listening HTTP/1.1 on %d\n", port);
  std::thread([port] {
    auto io = std::make_shared<asio::io_context>();
    auto acceptor = pkg::server::Listen(*io, port);
    if (!acceptor.ok()) {
      pkg::log::Printf("%s", std::string(acceptor.status().message()));
      return;
    }
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      tcp::socket socket(*io);
      beast::error_code ec;
      acceptor->accept(socket, ec);
      if (ec) {
        backoff = pkg::server::AcceptBackoff(backoff);
        pkg::log::Printf("%s", ec.message());
        std::this_thread::sleep_for(backoff);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      // The thread keeps the io_context alive as long as its socket lives.
      std::thread([io, s = std::move(socket)]() mutable { Serve(std::move(s)); }).detach();
    }
  }).detach();
}

}  // namespace pkg::test
