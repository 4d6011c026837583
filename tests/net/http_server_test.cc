// The HTTP/1.1 server under the gateway and the echo upstream.
#include "pkg/net/http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/http_client.h"

namespace ostrel::net::testing {
namespace {

using test_support::HttpCall;
using test_support::HttpResult;

// A handler's shared body is sent as it is, with its length; HEAD sends only
// the length. A handler that throws ends its connection, not the server.
TEST(HttpServerTest, SharedBodyAndThrowingHandler) {
  auto shared = std::make_shared<const std::string>(100000, 'z');
  auto started = HttpServer::Start(0, [shared](const HttpRequest& request, HttpReply* reply) {
    if (request.target == "/throw") throw std::runtime_error("handler failed");
    reply->body = "not sent";
    reply->shared_body = shared;
  });
  ASSERT_TRUE(started.ok()) << started.status();
  std::unique_ptr<HttpServer> server = *std::move(started);
  HttpResult get = HttpCall(server->port(), "GET", "/", nullptr);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, *shared);
  EXPECT_EQ(get.headers["content-length"], "100000");
  HttpResult head = HttpCall(server->port(), "HEAD", "/", nullptr);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], "100000");
  EXPECT_EQ(HttpCall(server->port(), "GET", "/throw", nullptr).status, 0);
  EXPECT_EQ(HttpCall(server->port(), "GET", "/", nullptr).status, 200);
}

}  // namespace
}  // namespace ostrel::net::testing
