// Listening sockets on all local addresses for the HTTP and test servers, with
// error texts that name the port and the reason, and the pause between
// failed accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "absl/status/statusor.h"

namespace ostrel::net {

// Highest TCP port number.
inline constexpr uint64_t kMaxPort = 65535;

// A listening TCP socket on every local address (IPv6 and IPv4 where the
// host has both) at the port. Errors read "listen tcp :<port>: <reason>".
absl::StatusOr<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& io, uint64_t port);

// Pause before the first retry of a failed accept, and the longest pause.
inline constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
inline constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// How long to wait before accepting again after a failed accept (out of
// descriptors and the like), given the pause before: kFirstAcceptBackoff at
// first (`previous` zero), doubling up to kMaxAcceptBackoff.
std::chrono::milliseconds AcceptBackoff(std::chrono::milliseconds previous);

// Why the port cannot be opened, found by trying to bind it; "" when the
// port could be bound after all.
std::string ListenError(uint64_t port);

}  // namespace ostrel::net
