// The HTTP/1.1 server under the gateway: blocking Beast I/O, one thread per
// connection, its requests handled one after another.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/server/gateway.h"
#include "pkg/server/listen.h"

namespace pkg::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Reads and drops what the peer still sends, at most 8 MiB and for at most
// a few seconds of silence.
void DrainBeforeClose(tcp::socket& socket) {
  timeval timeout{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char sink[64 * 1024];
  std::size_t total = 0;
  while (total < 8 * 1024 * 1024) {
    beast::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(sink), ec);
    if (ec) return;
    total += n;
  }
}

bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

class HttpServer::State {
 public:
  State(HttpHandler handler) : acceptor(io), handler(std::move(handler)) {}

  asio::io_context io;
  tcp::acceptor acceptor;
  HttpHandler handler;
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::unordered_set<int> open_fds;  // guarded by mu
  std::size_t active = 0;            // connection threads still running

  void AcceptLoop(const std::shared_ptr<State>& self);
  void ServeConnection(tcp::socket& socket);
};

void HttpServer::State::AcceptLoop(const std::shared_ptr<State>& self) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      if (!ec) {
        open_fds.insert(socket.native_handle());
        ++active;
      }
    }
    if (ec) {
      backoff = AcceptBackoff(backoff);
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    std::thread([self, s = std::move(socket)]() mutable {
      const int fd = s.native_handle();
      self->ServeConnection(s);
      // Closed under the lock together with leaving the set, so that the
      // number cannot be reused by a new connection (or any other socket of
      // the process) while the set still names it.
      std::lock_guard<std::mutex> lock(self->mu);
      self->open_fds.erase(fd);
      beast::error_code ignored;
      s.close(ignored);
      --self->active;
      self->cv.notify_all();
    }).detach();
  }
}

void HttpServer::State::ServeConnection(tcp::socket& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    parser.header_limit(1 << 20);  // request heads up to 1 MiB
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    // A declared length above the limit fails once the head has been parsed.
    if (!parser.is_header_done() && ec != http::error::body_limit) {
      if (ec && ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          ec != asio::error::bad_descriptor) {
        // A malformed request head: answer like a plain HTTP server, then close.
        static constexpr char kBadRequest[] =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
        beast::error_code ignored;
        asio::write(socket, asio::buffer(kBadRequest, sizeof kBadRequest - 1), ignored);
      }
      return;
    }

    HttpRequest request;
    const auto& head = parser.get();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    // A head refused for its declared length is not marked done, and its length
    // must not be read then; such a request has a body that cannot be read.
    const bool has_body = !parser.is_header_done() || parser.chunked() ||
                          parser.content_length().has_value();
    bool body_read = !ec;
    if (ec) {
      request.body_error = ec.message();
    } else if (!parser.is_done()) {
      auto expect = head.find(http::field::expect);
      if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(socket, asio::buffer(kContinue, sizeof kContinue - 1), ec);
        if (ec) return;
      }
      http::read(socket, buffer, parser, ec);
      if (ec) {
        request.body_error = ec.message();
        body_read = false;
      }
    }
    const bool keep_alive = head.keep_alive() && body_read;
    const unsigned version = head.version();
    const bool is_head = head.method() == http::verb::head;
    if (body_read && has_body) request.body = std::move(parser.get().body());

    HttpReply reply;
    handler(request, &reply);

    // Fills in the head and writes the reply; the body is already in place.
    auto send = [&](auto& response, std::size_t body_size) {
      response.version(version);
      response.result(static_cast<unsigned>(reply.status));
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.set(http::field::date, HttpDate());
      if (!StatusHasNoBody(reply.status)) {
        if (body_size != 0 && !reply.FindHeader("Content-Type")) {
          response.set(http::field::content_type, "text/plain; charset=utf-8");
        }
        response.content_length(body_size);
      }
      response.keep_alive(keep_alive);
      if (is_head) {
        using Response = std::remove_reference_t<decltype(response)>;
        http::response_serializer<typename Response::body_type> serializer(response);
        http::write_header(socket, serializer, ec);
      } else {
        http::write(socket, response, ec);
      }
    };
    if (reply.shared_body && !StatusHasNoBody(reply.status)) {
      http::response<http::buffer_body> response;
      response.body().data = const_cast<char*>(reply.shared_body->data());
      response.body().size = reply.shared_body->size();
      response.body().more = false;
      send(response, reply.shared_body->size());
    } else {
      http::response<http::string_body> response;
      if (!StatusHasNoBody(reply.status)) response.body() = std::move(reply.body);
      send(response, response.body().size());
    }
    if (ec) {
      if (reply.on_write_error) reply.on_write_error(ec.message());
      return;
    }
    if (!keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      // A client still sending a body we did not read would get a reset
      // instead of the reply: read a bounded amount more before closing.
      if (!body_read) DrainBeforeClose(socket);
      return;
    }
  }
}

absl::StatusOr<std::unique_ptr<HttpServer>> HttpServer::Start(uint64_t port,
                                                              HttpHandler handler) {
  auto state = std::make_shared<State>(std::move(handler));
  auto acceptor = Listen(state->io, port);
  if (!acceptor.ok()) return acceptor.status();
  state->acceptor = *std::move(acceptor);
  state->accept_thread = std::thread([state] { state->AcceptLoop(state); });
  return std::unique_ptr<HttpServer>(new HttpServer(state));
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  // Wakes the blocked accept, then every connection blocked in a read.
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  state_->accept_thread.join();
  std::unique_lock<std::mutex> lock(state_->mu);
  for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  state_->cv.wait(lock, [this] { return state_->active == 0; });
  lock.unlock();
  beast::error_code ec;
  state_->acceptor.close(ec);
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

}  // namespace pkg::server
