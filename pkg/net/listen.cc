/*
 * Opens a listening TCP socket on the wildcard address and turns a failure into a status naming
 * the port and the failed step. Listen tries IPv6 first through TryListen, whose step string
 * decides whether IPv4 is tried next. ListenError runs the same path as a probe, and AcceptBackoff
 * computes retry pauses.
 */
#include "pkg/net/listen.h"

#include <algorithm>

#include <boost/asio/ip/v6_only.hpp>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace ostrel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

absl::Status Failure(uint64_t port, const std::string& what) {
  return absl::UnavailableError(absl::StrCat("listen tcp :", port, ": ", what));
}

// Opens, binds and listens on the wildcard address of one family.
boost::system::error_code TryListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                    std::string* step) {
  boost::system::error_code ec;
  *step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // A refused option does not stop the bind; only open, bind and listen errors are returned.
  ec.clear();
  *step = "bind";
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  *step = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

absl::StatusOr<tcp::acceptor> Listen(asio::io_context& io, uint64_t port) {
  if (port > kMaxPort) return Failure(port, "invalid port");
  // Narrowing must follow the range check: 65536 would wrap to 0, which asks the system for any
  // free port.
  const auto p = static_cast<unsigned short>(port);
  std::string step;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec = TryListen(acceptor, tcp::endpoint(tcp::v6(), p), &step);
  // Only a failed open falls back. A bind error such as a port in use is returned as it is.
  if (ec && step == "socket") {
    // No IPv6 on this host: all local addresses are the IPv4 ones.
    acceptor = tcp::acceptor(io);
    ec = TryListen(acceptor, tcp::endpoint(tcp::v4(), p), &step);
  }
  if (ec) return Failure(port, absl::StrCat(step, ": ", ec.message()));
  return acceptor;
}

std::chrono::milliseconds AcceptBackoff(std::chrono::milliseconds previous) {
  // Zero gives 5 ms, 5 gives 10, and 640 doubles to 1280 but is capped at 1000.
  return std::min(std::max(previous * 2, kFirstAcceptBackoff), kMaxAcceptBackoff);
}

std::string ListenError(uint64_t port) {
  asio::io_context io;
  // The acceptor is a local declared after io, so it is destroyed first and the port is closed
  // again on return.
  auto acceptor = Listen(io, port);
  if (acceptor.ok()) return "";
  return std::string(acceptor.status().message());
}

}  // namespace ostrel::net
