// The HTTP/1.1 server.
//
// Threads: a fixed set of serving threads, each running an io_context of its
// own, and one more that only accepts. Accepted connections are dealt to the
// serving threads in turn; all of a connection's operations complete on its
// thread, so its handlers never run two at a time and no event is handed
// between threads. The request handler runs right there, inline, and the
// reply is written at once when the socket takes it: a handler that blocks
// holds up the connections of its own thread, never those of the others nor
// the accepting. Only the shutdown of its descriptor, under the server's
// lock, reaches a connection from outside its thread.
//
// Memory: an idle connection holds its socket, a read buffer of at most
// kIdleBuffer bytes and one pending read; the parser, the request and the
// reply live only while a request is being served.
#include "pkg/net/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "pkg/net/http_date.h"
#include "pkg/net/listen.h"
#include "pkg/sync/mutex.h"

namespace ostrel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// A request body kept in a string, or dropped as it arrives.
struct RequestBody {
  struct value_type {
    std::string data;
    bool keep = true;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      // A declared length has been checked against the body limit already.
      if (body_.keep && length) body_.data.reserve(static_cast<std::size_t>(*length));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      if (!body_.keep) return n;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A reply body: the handler's own string, or a shared one; written straight
// from where it is.
struct ReplyBody {
  struct value_type {
    std::string owned;
    std::shared_ptr<const std::string> shared;
    std::string_view view() const {
      return shared ? std::string_view(*shared) : std::string_view(owned);
    }
  };

  static std::uint64_t size(const value_type& body) { return body.view().size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      std::string_view s = body_.view();
      return {{const_buffers_type(s.data(), s.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using RequestParser = http::request_parser<RequestBody>;
using Response = http::response<ReplyBody>;
using Serializer = http::response_serializer<ReplyBody>;

// Most bytes one read asks for.
constexpr std::size_t kReadSize = 64 * 1024;
// A read buffer larger than this is given back once it is empty again.
constexpr std::size_t kIdleBuffer = 4096;
// What is read and dropped before closing a connection whose request was
// not read to its end: at most kMaxDrain bytes, until kDrainSilence passes
// without any, in reads of kDrainRead bytes.
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
constexpr auto kDrainSilence = std::chrono::seconds(5);
constexpr std::size_t kDrainRead = 4096;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kFieldTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The peer went away or the server is closing the connection.
bool IsDisconnect(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// What a connection uses of the server that accepted it.
class ConnectionHost {
 public:
  ConnectionHost(HttpHandler handler, HttpServerOptions options)
      : handler_(std::move(handler)), options_(std::move(options)) {}

  const HttpHandler& handler() const { return handler_; }
  const HttpServerOptions& options() const { return options_; }
  // Called by a connection when it is done with its descriptor.
  virtual void Leave(tcp::socket& socket) = 0;

 protected:
  ~ConnectionHost() = default;

 private:
  const HttpHandler handler_;
  const HttpServerOptions options_;
};

}  // namespace

class HttpServer::State final : public ConnectionHost {
 public:
  State(HttpHandler handler, HttpServerOptions options, std::size_t threads);

  // Listens at `port` and starts the threads and the accepting.
  absl::Status Start(uint64_t port);
  // Stops accepting and closes every connection; returns once the last
  // connection is gone and the threads have ended.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);
  uint16_t port() const { return port_; }

  void Leave(tcp::socket& socket) override ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Adds an accepted connection and starts serving it; closes it instead
  // when the server is stopping.
  void Admit(tcp::socket socket) ABSL_LOCKS_EXCLUDED(mu_);
  void Accept();
  void OnAccepted(const error_code& ec, tcp::socket socket);
  // Accepts again after a pause of `backoff_`, which grows with every failure.
  void Pause();
  void CloseAcceptor();
  // Lets Stop return without waiting for the acceptor any longer.
  void StopAccepting() ABSL_LOCKS_EXCLUDED(mu_);
  // Ends the threads; no connection may be left.
  void EndThreads();

  uint16_t port_ = 0;  // set by Start before serving starts

  // One io_context per thread: ios_[0] accepts, the others serve the
  // connections dealt to them. Set up by the constructor and Start.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> io_works_;
  std::vector<std::thread> threads_;

  // Acceptor side: used only on `accept_strand_`.
  asio::strand<asio::io_context::executor_type> accept_strand_;
  std::size_t next_io_ = 0;  // the last serving context dealt
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> accept_pause_;
  std::chrono::milliseconds backoff_{0};

  // State below is guarded by mu_.
  sync::Mutex mu_;
  sync::CondVar cv_;  // signalled when a connection leaves or accepting ends
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool accepting_ ABSL_GUARDED_BY(mu_) = true;
  // Descriptors of the open connections: each stays open while listed, so
  // that Stop can shut it down without meeting a reused number.
  std::unordered_set<int> open_fds_ ABSL_GUARDED_BY(mu_);
};

namespace {

// One connection. Owned by the operations it has pending (each holds a
// shared pointer); when none is left it leaves the server and closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionHost* server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)) {}
  ~Connection() { server_->Leave(socket_); }

  void Start() {
    Guard([this] { Read(); });
  }

 private:
  // What parsing the buffered bytes came to.
  enum class Parsed {
    kNeedMore,  // the request is incomplete: read more
    kRequest,   // a request is complete, or its body could not be read
    kPending,   // an interim write is under way, or the connection ends
  };

  // Runs one step of the connection; an exception ends the connection
  // without reaching any other.
  template <class F>
  void Guard(F&& step) {
    if (dead_) return;
    try {
      step();
    } catch (...) {
      Abort();
    }
  }

  void Abort() {
    dead_ = true;
    error_code ignored;
    if (drain_timer_) drain_timer_->cancel(ignored);
    // Whatever is still pending on the socket fails now; its completion
    // finds the connection dead.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

  void Read() {
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    const std::size_t size = beast::read_size(buffer_, kReadSize);
    socket_.async_read_some(buffer_.prepare(size),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->Guard([&] { self->OnRead(ec, n); });
                            });
  }

  void OnRead(const error_code& ec, std::size_t n) {
    buffer_.commit(n);
    if (!ec) {
      Serve();
      return;
    }
    if (!parser_ || !parser_->got_some()) return;  // closed between requests
    error_code failure = ec;
    if (ec == asio::error::eof) {
      parser_->put_eof(failure);
      // The request was not complete, or it would not be read further.
      if (!failure) failure = http::error::partial_message;
    }
    if (Refused(failure) && Respond()) Serve();
  }

  // Parses and serves the buffered requests until the connection has to
  // wait.
  void Serve() {
    for (;;) {
      switch (Parse()) {
        case Parsed::kNeedMore: Read(); return;
        case Parsed::kPending: return;
        case Parsed::kRequest: break;
      }
      if (!Respond()) return;
    }
  }

  Parsed Parse() {
    for (;;) {
      if (buffer_.size() == 0) return Parsed::kNeedMore;
      if (!parser_) NewParser();
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // The field store refuses a header field of 64 KiB or more.
        if (!parser_->is_header_done()) {
          if (server_->options().answer_bad_requests) Refuse(kFieldTooLarge);
          return Parsed::kPending;
        }
        ec = http::error::header_limit;  // a trailer field
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        // The parser holds back an unfinished head, chunk-size line or
        // trailer in the buffer: bound it like the head.
        if (buffer_.size() < server_->options().head_limit) return Parsed::kNeedMore;
        ec = http::error::header_limit;
      }
      if (ec) return Refused(ec) ? Parsed::kRequest : Parsed::kPending;
      if (!head_seen_ && parser_->is_header_done()) {
        head_seen_ = true;
        parser_->eager(true);
        if (!parser_->is_done() && server_->options().answer_continue) {
          auto expect = parser_->get().find(http::field::expect);
          if (expect != parser_->get().end() && beast::iequals(expect->value(), "100-continue")) {
            asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](const error_code& ec, std::size_t) {
                                self->Guard([&] {
                                  if (!ec) self->Serve();
                                });
                              });
            return Parsed::kPending;
          }
        }
      }
      if (parser_->is_done()) return Parsed::kRequest;
      if (used == 0) return Parsed::kNeedMore;
    }
  }

  void NewParser() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        server_->options().head_limit, std::numeric_limits<std::uint32_t>::max())));
    if (server_->options().body_limit) {
      parser_->body_limit(*server_->options().body_limit);
    } else {
      // (An absent limit is mishandled by this Boost version, hence the
      // largest value.)
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      parser_->get().body().keep = false;
    }
    parser_->eager(false);  // stop after the head to look at it
    head_seen_ = false;
  }

  // Decides what a parse or read error of the current request leads to:
  // true when the request is to be answered with `body_error_` set.
  bool Refused(const error_code& ec) {
    // A declared length above the limit fails once the head has been
    // parsed; such a head is not marked done but has a body that cannot
    // be read.
    const bool head_known = parser_->is_header_done() || ec == http::error::body_limit;
    if (!head_known) {
      if (!IsDisconnect(ec) && server_->options().answer_bad_requests) {
        Refuse(kBadRequest);
      }
      return false;
    }
    if (!server_->options().answer_bad_requests) return false;
    body_error_ = ec.message();
    return true;
  }

  // Writes a fixed reply to a request that is not served, then closes.
  void Refuse(std::string_view reply) {
    asio::async_write(socket_, asio::buffer(reply.data(), reply.size()),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        self->Guard([&] {
                          if (!ec) self->CloseAfterReply(false);
                        });
                      });
  }

  // Runs the handler on the parsed request and writes its reply; true when
  // the reply has been written and the next request may be served.
  bool Respond() {
    HttpRequest request;
    const auto& head = parser_->get();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    const bool body_read = body_error_.empty();
    // A head refused for its declared length is not marked done, and its
    // length must not be read then; such a request has a body that cannot
    // be read.
    const bool has_body =
        !parser_->is_header_done() || parser_->chunked() || parser_->content_length().has_value();
    request.body_error = std::move(body_error_);
    body_error_.clear();
    if (body_read && has_body && head.body().keep) {
      request.body = std::move(parser_->get().body().data);
    }
    auto out = std::make_unique<Outgoing>();
    out->keep_alive = head.keep_alive() && body_read;
    out->body_read = body_read;
    out->head_only = head.method() == http::verb::head;
    const unsigned version = head.version();
    parser_.reset();

    HttpReply reply;
    server_->handler()(request, &reply);

    Response& response = out->response;
    response.version(version);
    response.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    if (!reply.FindHeader("Date")) response.set(http::field::date, HttpDate());
    if (!StatusHasNoBody(reply.status)) {
      if (reply.shared_body) {
        response.body().shared = std::move(reply.shared_body);
      } else {
        response.body().owned = std::move(reply.body);
      }
      if (!response.body().view().empty() && !reply.FindHeader("Content-Type")) {
        response.set(http::field::content_type, "text/plain; charset=utf-8");
      }
      response.prepare_payload();
    }
    response.keep_alive(out->keep_alive);
    out->on_write_error = std::move(reply.on_write_error);
    out->serializer.emplace(response);
    if (out->head_only) out->serializer->split(true);
    out_ = std::move(out);
    return Write();
  }

  // Writes what the socket takes at once and leaves the rest to an
  // asynchronous write; true when all was written and the connection goes
  // on with its next request.
  bool Write() {
    Serializer& sr = *out_->serializer;
    const bool head_only = out_->head_only;
    for (;;) {
      if (head_only ? sr.is_header_done() : sr.is_done()) return Written({});
      error_code ec;
      http::write_some(socket_, sr, ec);
      if (WouldBlock(ec)) break;
      if (ec) return Written(ec);
    }
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->Guard([&] {
        if (self->Written(ec)) self->Serve();
      });
    };
    if (head_only) {
      http::async_write_header(socket_, sr, std::move(done));
    } else {
      http::async_write(socket_, sr, std::move(done));
    }
    return false;
  }

  bool Written(const error_code& ec) {
    std::unique_ptr<Outgoing> out = std::move(out_);
    if (ec) {
      if (out->on_write_error) out->on_write_error(ec.message());
      return false;
    }
    if (!out->keep_alive) {
      CloseAfterReply(out->body_read);
      return false;
    }
    return true;
  }

  // Ends the connection once its last reply is out. A client still sending
  // a request that was not read to its end would get a reset instead of
  // the reply: a bounded amount more is read before closing.
  void CloseAfterReply(bool request_read) {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (request_read) return;
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    drain_timer_.emplace(socket_.get_executor());
    last_drained_ = std::chrono::steady_clock::now();
    WatchDrain(kDrainSilence);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(buffer_.prepare(kDrainRead),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->Guard([&] {
                                self->buffer_.clear();
                                self->drained_ += n;
                                if (ec || self->drained_ >= kMaxDrain || self->drain_over_) {
                                  error_code ignored;
                                  self->drain_timer_->cancel(ignored);
                                  return;
                                }
                                self->last_drained_ = std::chrono::steady_clock::now();
                                self->Drain();
                              });
                            });
  }

  // Ends the drain after kDrainSilence without a byte. Runs on the
  // connection's own thread (its io_context has one), like the drain's reads.
  void WatchDrain(std::chrono::steady_clock::duration wait) {
    drain_timer_->expires_after(wait);
    drain_timer_->async_wait([self = shared_from_this()](const error_code& ec) {
      self->Guard([&] {
        if (ec) return;  // the drain is over
        const auto silent = std::chrono::steady_clock::now() - self->last_drained_;
        if (silent < kDrainSilence) {
          self->WatchDrain(kDrainSilence - silent);
          return;
        }
        self->drain_over_ = true;
        error_code ignored;
        self->socket_.cancel(ignored);
      });
    });
  }

  // A reply being written, with what the connection does after it.
  struct Outgoing {
    Response response;
    std::optional<Serializer> serializer;  // over `response`
    bool head_only = false;
    bool keep_alive = false;
    bool body_read = true;
    std::function<void(const std::string&)> on_write_error;
  };

  ConnectionHost* const server_;  // outlives every connection
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;  // of the request being read
  bool head_seen_ = false;
  std::string body_error_;  // why the current request's body failed
  std::unique_ptr<Outgoing> out_;
  std::optional<asio::steady_timer> drain_timer_;
  std::chrono::steady_clock::time_point last_drained_;
  std::size_t drained_ = 0;
  bool drain_over_ = false;  // the silence has lasted long enough
  bool dead_ = false;        // an exception ended the connection
};

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(std::size_t n) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (std::size_t i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  return ios;
}

std::vector<asio::executor_work_guard<asio::io_context::executor_type>> MakeWork(
    const std::vector<std::unique_ptr<asio::io_context>>& ios) {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  for (const auto& io : ios) works.push_back(asio::make_work_guard(*io));
  return works;
}

std::size_t HardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

HttpServer::State::State(HttpHandler handler, HttpServerOptions options, std::size_t threads)
    : ConnectionHost(std::move(handler), std::move(options)),
      ios_(MakeContexts(threads + 1)),
      io_works_(MakeWork(ios_)),
      accept_strand_(asio::make_strand(*ios_[0])) {}

absl::Status HttpServer::State::Start(uint64_t port) {
  auto acceptor = Listen(*ios_[0], port);
  if (!acceptor.ok()) return acceptor.status();
  acceptor_.emplace(*std::move(acceptor));
  accept_pause_.emplace(accept_strand_);
  error_code ec;
  port_ = acceptor_->local_endpoint(ec).port();
  try {
    for (std::size_t i = 0; i < ios_.size(); ++i) {
      threads_.emplace_back([io = ios_[i].get()] {
        // A handler that throws is caught by its connection; this only keeps
        // the thread serving should anything escape.
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // Out of threads (a thread or process limit): no server, but no end of
    // the process either. Nothing has been accepted yet.
    EndThreads();
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot start HTTP server threads: ", e.what()));
  }
  asio::post(accept_strand_, [this] { Accept(); });
  return absl::OkStatus();
}

void HttpServer::State::Accept() {
  next_io_ = next_io_ % (ios_.size() - 1) + 1;
  asio::io_context& io = *ios_[next_io_];
  acceptor_->async_accept(
      io, asio::bind_executor(accept_strand_, [this](const error_code& ec, tcp::socket socket) {
        OnAccepted(ec, std::move(socket));
      }));
}

void HttpServer::State::OnAccepted(const error_code& ec, tcp::socket socket) {
  if (!acceptor_->is_open()) {
    StopAccepting();
    return;
  }
  if (ec) {
    // Out of descriptors and the like: wait a little before trying again.
    if (options().on_accept_error) options().on_accept_error(ec.message());
    Pause();
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  try {
    Admit(std::move(socket));
  } catch (...) {
    // Out of memory for one more connection: it is dropped, not the rest.
  }
  try {
    Accept();
  } catch (...) {
    Pause();
  }
}

void HttpServer::State::Pause() {
  backoff_ = AcceptBackoff(backoff_);
  try {
    accept_pause_->expires_after(backoff_);
    accept_pause_->async_wait([this](const error_code&) {
      if (!acceptor_->is_open()) {
        OnAccepted(asio::error::operation_aborted, tcp::socket(*ios_[0]));
        return;
      }
      try {
        Accept();
      } catch (...) {
        Pause();
      }
    });
  } catch (...) {
    // Not even the pause can be scheduled: stop accepting, so that the
    // connections already open are still served and Stop still returns.
    StopAccepting();
  }
}

void HttpServer::State::StopAccepting() {
  sync::MutexLock lock(&mu_);
  accepting_ = false;
  cv_.SignalAll();
}

void HttpServer::State::Admit(tcp::socket socket) {
  error_code ec;
  socket.non_blocking(true, ec);  // lets a reply be written at once when it fits
  // A reply's last segment goes out at once instead of waiting for the
  // acknowledgement of the one before.
  socket.set_option(tcp::no_delay(true), ec);
  {
    sync::MutexLock lock(&mu_);
    if (stopping_) return;  // the socket closes here
    open_fds_.insert(socket.native_handle());
  }
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(this, std::move(socket));
  } catch (...) {
    Leave(socket);
    throw;
  }
  connection->Start();
}

void HttpServer::State::Leave(tcp::socket& socket) {
  sync::MutexLock lock(&mu_);
  // Closed under the lock together with leaving the set, so that the
  // number cannot be reused by a new connection (or any other socket of the
  // process) while the set still names it.
  if (socket.is_open()) open_fds_.erase(socket.native_handle());
  error_code ignored;
  socket.close(ignored);
  cv_.SignalAll();
}

void HttpServer::State::CloseAcceptor() {
  error_code ignored;
  acceptor_->close(ignored);
  accept_pause_->cancel(ignored);
}

void HttpServer::State::EndThreads() {
  for (auto& work : io_works_) work.reset();
  for (auto& io : ios_) io->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void HttpServer::State::Stop() {
  {
    sync::MutexLock lock(&mu_);
    stopping_ = true;
    // Wakes every connection blocked in a read or a write.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  asio::post(accept_strand_, [this] { CloseAcceptor(); });
  {
    sync::MutexLock lock(&mu_);
    while (accepting_ || !open_fds_.empty()) cv_.Wait(&mu_);
  }
  // No connection is left, so no handler is queued or running.
  EndThreads();
}

void HttpReply::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* HttpReply::FindHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::size_t DefaultServingThreads() {
  return std::clamp<std::size_t>(HardwareThreads() * kServingThreadsPerCore, kMinServingThreads,
                                 kMaxServingThreads);
}

absl::StatusOr<std::unique_ptr<HttpServer>> HttpServer::Start(uint64_t port, HttpHandler handler,
                                                              HttpServerOptions options) {
  const std::size_t threads = options.threads > 0 ? options.threads : DefaultServingThreads();
  auto state = std::make_shared<State>(std::move(handler), std::move(options), threads);
  if (absl::Status s = state->Start(port); !s.ok()) return s;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { state_->Stop(); }

uint16_t HttpServer::port() const { return state_->port(); }

}  // namespace ostrel::net
