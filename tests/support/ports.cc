#include "tests/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::test_support {

HeldPort::HeldPort(int reuse_option, bool listen) {
  fd_ = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  int off = 0, on = 1;
  setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd_, SOL_SOCKET, reuse_option, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (listen) ::listen(fd_, 1);
  socklen_t len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin6_port);
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

ReservedPort::ReservedPort() : HeldPort(SO_REUSEADDR, /*listen=*/false) {}

TakenPort::TakenPort() : HeldPort(SO_REUSEPORT, /*listen=*/true) {}

}  // namespace ostrel::test_support
