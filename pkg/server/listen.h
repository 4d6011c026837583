// Listening sockets on all local addresses for the HTTP and test servers, with
// error texts that name the port and the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "absl/status/statusor.h"

namespace pkg::server {

// A listening TCP socket on every local address (IPv6 and IPv4 where the
// host has both) at the port. Errors read "listen tcp :<port>: <reason>".
absl::StatusOr<std::unique_ptr<boost::asio::ip::tcp::acceptor>> Listen(
    boost::asio::io_context& io, uint64_t port);

// Why the port cannot be opened, found by trying to bind it; "" when the
// port could be bound after all.
std::string ListenError(uint64_t port);

// The current time in the HTTP date form ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate();

}  // namespace pkg::server
