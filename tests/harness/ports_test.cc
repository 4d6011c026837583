// How the tests come by ports without a race: a gRPC runner binds port 0 and
// reports the port it got; a port for a child process is held by the test
// until the child's server binds it, and nothing else can take it meanwhile.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/test/servers.h"
#include "tests/support/ports.h"

namespace {

// Binds a socket to the port on all local addresses; gives errno (0 on
// success).
int BindError(uint16_t port, bool reuse) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0, on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  int error = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return error;
}

bool Accepts(uint16_t port) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  return channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20));
}

// Runs the access-log server on `port` until the test ends; gives the port
// it reports.
class Runner {
 public:
  explicit Runner(uint16_t port) {
    std::promise<int> bound;
    thread_ = std::thread([this, port, &bound] {
      ostrel::test::RunAccessLogServer(ctx_, &collector_, port,
                                       [&bound](int p) { bound.set_value(p); });
    });
    port_ = static_cast<uint16_t>(bound.get_future().get());
  }
  ~Runner() {
    ctx_.Cancel();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  ostrel::test::Context ctx_;
  ostrel::test::AccessLogService collector_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST(Ports, RunnerReportsThePortItBound) {
  Runner runner(0);
  ASSERT_NE(runner.port(), 0);
  EXPECT_TRUE(Accepts(runner.port()));
  // The port is the runner's: nobody else can bind it now.
  EXPECT_EQ(BindError(runner.port(), false), EADDRINUSE);
}

TEST(Ports, ReservedPortIsHeldUntilTheServerTakesIt) {
  ostrel::test_support::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0);
  // Held: a socket that does not ask for address reuse cannot have it.
  EXPECT_EQ(BindError(reserved.port(), false), EADDRINUSE);
  // A server's listener, which asks for address reuse, takes it.
  Runner runner(reserved.port());
  EXPECT_EQ(runner.port(), reserved.port());
  EXPECT_TRUE(Accepts(reserved.port()));
}

}  // namespace
