// Hostile HTTP/1.1 clients against the REST/JSON gateway and the echo
// upstream: crowds of idle connections, header fields too large to store,
// chunked framing without end and JSON nested without end. Each attack ends
// at most its own connection; the server goes on serving everyone else.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/server/gateway.h"
#include "pkg/server/server.h"
#include "pkg/test/servers.h"
#include "tests/reliability/fixture.h"

namespace ostrel::reliability::testing {
namespace {

const std::string kFetch = "POST /v2/discovery:clusters HTTP/1.1\r\nHost: x\r\n";
const std::string kGoodBody = R"({"node":{"id":"n"}})";

// Threads of this process, from /proc/self/status.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A blocking loopback connection with raw bytes in both directions. Every
// read gives up after kPatience of silence, which only keeps a broken
// server from hanging the test.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    timeval timeout{static_cast<time_t>(kPatience.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  // False once the server has closed or reset the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server writes until it ends the connection; `ended`
  // tells whether it did (rather than falling silent).
  std::string ReadToEnd(bool* ended) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      *ended = n == 0 || errno == ECONNRESET;
      return out;
    }
  }

  // True when the server has ended the connection: a read sees its end
  // without any byte before it.
  bool SeesEnd() {
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
};

// Sends `prefix` and then `filler` over and over (at most `limit` bytes in
// all) on a thread of its own, while the test reads the reply: the request
// never ends unless the server ends the connection.
class EndlessSender {
 public:
  EndlessSender(RawConnection* connection, std::string prefix, std::string filler,
                std::size_t limit)
      : thread_([=] {
          if (!connection->Send(prefix)) return;
          for (std::size_t sent = prefix.size(); sent < limit; sent += filler.size()) {
            if (!connection->Send(filler)) return;
          }
        }) {}
  ~EndlessSender() { thread_.join(); }

 private:
  std::thread thread_;
};

// The gateway over a discovery server with a snapshot for node "n", and the
// echo upstream, both on ports they chose themselves.
class HttpAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ =
        ostrel::cache::NewSnapshotCache(false, std::make_shared<ostrel::cache::IDHash>(), nullptr);
    ASSERT_TRUE(cache_->SetSnapshot("n", MakeSnapshot("v1", 2)).ok());
    callbacks_ = std::make_shared<CountingCallbacks>();
    server_ = ostrel::server::NewServer(cache_, callbacks_);
    auto gateway = ostrel::server::StartGateway(0, server_, nullptr);
    ASSERT_TRUE(gateway.ok()) << gateway.status();
    gateway_ = *std::move(gateway);
    auto echo = ostrel::test::StartEcho(0);
    ASSERT_TRUE(echo.ok()) << echo.status();
    echo_ = *std::move(echo);
  }
  // Both servers still answer a plain request on a new connection.
  void ExpectServing() {
    HttpClient gateway(gateway_->port());
    EXPECT_EQ(gateway.Call("POST", "/v2/discovery:clusters", &kGoodBody).status, 200);
    HttpClient echo(echo_->port());
    HttpResult r = echo.Call("GET", "/", nullptr);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ostrel::test::kEchoBody);
  }

  std::shared_ptr<ostrel::cache::SnapshotCache> cache_;
  std::shared_ptr<CountingCallbacks> callbacks_;
  std::shared_ptr<ostrel::server::Server> server_;
  std::unique_ptr<ostrel::net::HttpServer> gateway_;
  std::unique_ptr<ostrel::net::HttpServer> echo_;
};

// Idle connections hold no thread, and destroying the server closes every
// one of them.
TEST_F(HttpAttack, IdleConnectionsHoldNoThread) {
  constexpr int kIdle = 2000;
  if (RaiseFileLimit() < 2 * 2 * kIdle + 200) GTEST_SKIP() << "descriptor limit too low";
  struct Case {
    const char* name;
    std::unique_ptr<ostrel::net::HttpServer>* server;
  };
  const Case cases[] = {{"gateway", &gateway_}, {"echo", &echo_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = (*c.server)->port();
    const int before = ThreadCount();
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(idle.back()->ok()) << i;
    }
    // Connections are accepted in order: once a later one is answered, the
    // idle ones have all been taken in.
    HttpClient last(port);
    EXPECT_EQ(last.Call("POST", "/v2/discovery:clusters", &kGoodBody).status, 200);
    EXPECT_LT(ThreadCount(), before + 50) << "threads before: " << before;
    c.server->reset();
    for (auto& connection : idle) ASSERT_TRUE(connection->SeesEnd());
  }
}

// A handler blocked in a fetch hook holds up only the connections of its own
// thread: connections are dealt to the serving threads in turn, so every
// connection that lands on another thread is served meanwhile, and so is the
// accepting.
TEST(HttpThreads, BlockedHandlerHoldsOnlyItsThread) {
  constexpr int kThreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  ostrel::net::HttpServerOptions options;
  options.threads = kThreads;
  auto server = ostrel::net::HttpServer::Start(
      0,
      [&](const ostrel::net::HttpRequest& request, ostrel::net::HttpReply* reply) {
        if (request.target == "/block") {
          std::unique_lock<std::mutex> lock(mu);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
        }
        reply->body = "ok";
      },
      options);
  ASSERT_TRUE(server.ok()) << server.status();
  const uint16_t port = (*server)->port();

  HttpResult slow;
  std::thread blocked([&] { slow = HttpClient(port).Call("GET", "/block", nullptr); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // Connection 0 holds its thread. Of the next three rounds of connections,
  // those dealt to another thread are answered now; those dealt to the
  // blocked one wait, open, for their turn.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 1; i < 3 * kThreads; ++i) {
    if (i % kThreads == 0) {
      waiting.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(waiting.back()->ok());
      waiting.back()->Send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      continue;
    }
    HttpResult r = HttpClient(port).Call("GET", "/other", nullptr);
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "ok");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  blocked.join();
  EXPECT_EQ(slow.status, 200);
  for (auto& c : waiting) {
    bool ended = false;
    std::string reply = c->ReadToEnd(&ended);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  }
}

// A header name, header value or trailer field of 65,534 bytes or more does
// not fit the field store. The request is refused and its connection
// closes; nothing else is touched.
TEST_F(HttpAttack, HeaderFieldTooLargeToStore) {
  const std::string big(65534, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* gateway_reply;  // start of the gateway's reply
  };
  const Case cases[] = {
      {"header value", kFetch + "X-Big: " + big + "\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header name", kFetch + "X" + big + ": v\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"trailer field",
       kFetch + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawConnection gateway(gateway_->port());
      ASSERT_TRUE(gateway.ok());
      gateway.Send(c.bytes);
      bool ended = false;
      std::string reply = gateway.ReadToEnd(&ended);
      EXPECT_TRUE(ended);
      EXPECT_EQ(reply.rfind(c.gateway_reply, 0), 0u) << reply.substr(0, 200);
    }
    {
      // The echo upstream answers no request it cannot read.
      RawConnection echo(echo_->port());
      ASSERT_TRUE(echo.ok());
      echo.Send(c.bytes);
      bool ended = false;
      EXPECT_EQ(echo.ReadToEnd(&ended), "");
      EXPECT_TRUE(ended);
    }
    ExpectServing();
  }
}

// Chunk-size lines and trailers that never end are held to the bound of the
// head: the request is refused and its connection closed, however much the
// client goes on sending (up to 16 MiB here).
TEST_F(HttpAttack, ChunkedFramingWithoutEnd) {
  const std::string chunked = kFetch + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string prefix;
    std::string filler;
  };
  const Case cases[] = {
      {"endless chunk extension", chunked + "1;ext=", std::string(64 * 1024, 'e')},
      {"endless chunk extensions", chunked + "1",
       [] {
         std::string s;
         while (s.size() < 64 * 1024) s += ";a=b";
         return s;
       }()},
      {"endless trailers", chunked + "2\r\n{}\r\n0\r\n",
       [] {
         std::string s;
         while (s.size() < 64 * 1024) s += "X-T: v\r\n";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawConnection gateway(gateway_->port());
      ASSERT_TRUE(gateway.ok());
      EndlessSender sender(&gateway, c.prefix, c.filler, 16 << 20);
      bool ended = false;
      std::string reply = gateway.ReadToEnd(&ended);
      EXPECT_TRUE(ended);
      EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 200);
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("\r\n\r\ncannot read body\n"), std::string::npos) << reply;
    }
    {
      RawConnection echo(echo_->port());
      ASSERT_TRUE(echo.ok());
      EndlessSender sender(&echo, c.prefix, c.filler, 16 << 20);
      bool ended = false;
      EXPECT_EQ(echo.ReadToEnd(&ended), "");
      EXPECT_TRUE(ended);
    }
    ExpectServing();
  }
}

// Arrays nested far deeper than the decoder's object limit, inside a Struct
// where the decoder's time grows much faster than their size, are refused
// before decoding like any malformed body. (Decoding 1,000,000 levels would
// take hours: finishing at all is the check.)
TEST_F(HttpAttack, DeeplyNestedJsonIsRefusedBeforeDecoding) {
  const int levels = 1000000;
  auto nested = [&](char open, char close) {
    return R"({"node":{"id":"n","metadata":{"k":)" + std::string(levels, open) +
           std::string(levels, close) + "}}}";
  };
  const std::string arrays = nested('[', ']');
  const std::string mixed = [&] {
    std::string s = R"({"node":{"id":"n","metadata":{"k":)";
    for (int i = 0; i < levels / 4; ++i) s += R"([{"a":)";
    s += "1";
    for (int i = 0; i < levels / 4; ++i) s += "}]";
    return s + "}}}";
  }();
  for (const std::string* body : {&arrays, &mixed}) {
    HttpClient http(gateway_->port());
    HttpResult r = http.Call("POST", "/v2/discovery:clusters", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("cannot parse JSON body: ", 0), 0u) << r.body;
  }
  // Shallow nesting is decoded as before.
  std::string shallow =
      R"({"node":{"id":"n","metadata":{"k":)" + std::string(20, '[') + std::string(20, ']') + "}}}";
  HttpClient http(gateway_->port());
  EXPECT_EQ(http.Call("POST", "/v2/discovery:clusters", &shallow).status, 200);
  ExpectServing();
}

}  // namespace
}  // namespace ostrel::reliability::testing
