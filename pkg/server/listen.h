// Listening sockets on all local addresses for the HTTP and test servers, with
// error texts that name the port and the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "absl/status/statusor.h"

namespace ostrel::server {

// A listening TCP socket on every local address (IPv6 and IPv4 where the
// host has both) at the port. Errors read "listen tcp :<port>: <reason>".
absl::StatusOr<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& io,
                                                      uint64_t port);

// How long to wait before accepting again after a failed accept (out of
// descriptors and the like): 5 ms at first, doubling up to 1 s.
std::chrono::milliseconds AcceptBackoff(std::chrono::milliseconds previous);

// Why the port cannot be opened, found by trying to bind it; "" when the
// port could be bound after all.
std::string ListenError(uint64_t port);

// The current time in the HTTP date form ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate();

}  // namespace ostrel::server
