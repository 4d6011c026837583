// Ports that a test holds for a server it starts, without the race of
// choosing a free port and releasing it: the port is bound by a socket of
// this process (port 0, read back) for the holder's whole life.
#pragma once

#include <cstdint>

namespace ostrel::test_support {

// Which local addresses a held port covers.
enum class Family {
  kDualStack,  // every IPv6 and IPv4 address
  kIPv4,       // every IPv4 address only
};

// No address-reuse option on the holding socket.
inline constexpr int kNoReuse = 0;

// A port on all local addresses of `family`, held by a socket of this
// process from construction to destruction: bound with `reuse_option`
// (SO_REUSEADDR, SO_REUSEPORT or kNoReuse) turned on, and listening when
// `listen` says so. port() is 0 when no socket could be bound.
class HeldPort {
 public:
  HeldPort(int reuse_option, bool listen, Family family = Family::kDualStack);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port for a server in a child process (or one that the test starts and
// whose runner cannot report a port of the system's choice), held by a
// socket bound to it with address reuse on that never listens. A server that
// turns on address reuse itself, as gRPC's and the HTTP servers' listeners
// do, can still bind and listen on the port; meanwhile no other socket of
// any test can take it, neither by binding port 0 nor as the local end of a
// connection.
class ReservedPort : public HeldPort {
 public:
  ReservedPort();
};

// Holds a port by listening on it until destroyed. Shared binding is allowed
// on this side: only a server that does not ask for it itself is refused the
// port, which is how a test meets a port already taken.
class TakenPort : public HeldPort {
 public:
  TakenPort();
};

}  // namespace ostrel::test_support
