/*
 * Binds a TCP socket to the wildcard address with port 0 and reads back the port the kernel chose.
 * The open descriptor is what holds the port, so it is closed only in the destructor.
 */
#include "tests/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::test_support {

HeldPort::HeldPort(int reuse_option, bool listen, Family family) {
  const bool v4 = family == Family::kIPv4;
  fd_ = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  int off = 0, on = 1;
  // Turned off explicitly, since the system default may be IPv6-only, which would leave the IPv4
  // side uncovered.
  if (!v4) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (reuse_option != kNoReuse) setsockopt(fd_, SOL_SOCKET, reuse_option, &on, sizeof on);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    len = sizeof *in6;
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
  if (listen) ::listen(fd_, 1);
  // getsockname takes the buffer's full size in and gives the address's size back.
  len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  port_ = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

ReservedPort::ReservedPort() : HeldPort(SO_REUSEADDR, /*listen=*/false) {}

// Listening makes a plain bind to this port fail.
TakenPort::TakenPort() : HeldPort(SO_REUSEPORT, /*listen=*/true) {}

}  // namespace ostrel::test_support
