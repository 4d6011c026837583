// The echo upstream and the access-log collector, in process.
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/registry.h"
#include "pkg/test/servers.h"
#include "tests/support/http_client.h"
#include "tests/support/ports.h"

namespace {

using ostrel::test::testing::SendAccessLogs;
using ostrel::test_support::HttpCall;
using Message = ostrel::service::accesslog::v2::StreamAccessLogsMessage;

// The time of reception as the collector prints it.
const char kTime[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// Builds a message with one HTTP entry. A null log_name leaves the identifier unset, whereas ""
// would set one with an empty name; the cases below depend on that difference. The other texts go
// straight to string setters and must not be null.
Message Http(const char* log_name, const char* authority, const char* path, const char* scheme,
             int code, const char* request_id, const char* cluster) {
  Message m;
  if (log_name != nullptr) m.mutable_identifier()->set_log_name(log_name);
  auto* e = m.mutable_http_logs()->add_log_entry();
  e->mutable_request()->set_authority(authority);
  e->mutable_request()->set_path(path);
  e->mutable_request()->set_scheme(scheme);
  e->mutable_request()->set_request_id(request_id);
  e->mutable_response()->mutable_response_code()->set_value(code);
  e->mutable_common_properties()->set_upstream_cluster(cluster);
  return m;
}

// Takes the lines out of the collector as well as returning them, so a second call gives just what
// was logged in between.
std::vector<std::string> Drain(ostrel::test::AccessLogService& collector) {
  std::vector<std::string> lines;
  collector.Dump([&](const std::string& line) { lines.push_back(line); });
  return lines;
}

// Matches each line against a pattern in which "TIME" stands for the time.
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& patterns) {
  // Guards patterns[i] below. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(got.size(), patterns.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    std::string pattern = patterns[i];
    // Builds the regular expression: "[echoTIME] a" becomes "\[echo", the time pattern, then "\]
    // a". Everything except TIME is matched literally, so a name containing TIME cannot be
    // expected through this helper.
    std::string escaped;
    for (size_t j = 0; j < pattern.size(); ++j) {
      if (pattern.compare(j, 4, "TIME") == 0) {
        escaped += kTime;
        // Skips three letters here; the loop's ++j skips the fourth.
        j += 3;
      } else if (std::string("[](){}.*+?^$|\\<>").find(pattern[j]) != std::string::npos) {
        escaped += std::string("\\") + pattern[j];
      } else {
        escaped += pattern[j];
      }
    }
    // regex_match must cover the whole line, so the trailing spaces left by empty last fields
    // count too.
    EXPECT_TRUE(std::regex_match(got[i], std::regex(escaped))) << got[i] << " vs " << pattern;
  }
}

TEST(Collector, LinesOfMessages) {
  Message empty_http;
  empty_http.mutable_http_logs()->add_log_entry();
  Message tcp;
  auto* t = tcp.mutable_tcp_logs()->add_log_entry();
  t->mutable_common_properties()->set_upstream_cluster("c1");
  auto* t2 = tcp.mutable_tcp_logs()->add_log_entry();
  auto* sa =
      t2->mutable_common_properties()->mutable_upstream_local_address()->mutable_socket_address();
  sa->set_address("127.0.0.1");
  sa->set_port_value(5);
  tcp.mutable_tcp_logs()->add_log_entry();  // no common properties at all
  Message none;
  none.mutable_identifier()->set_log_name("ignored-later");
  Message rename;
  rename.mutable_identifier()->set_log_name("");
  rename.mutable_http_logs()->add_log_entry()->mutable_request()->set_path("/p");

  struct Case {
    const char* label;
    std::vector<Message> messages;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"http entry",
       {Http("echo", "example", "/", "http", 200, "r1", "c0")},
       {"[echoTIME] example / http 200 r1 c0"}},
      {"empty http entry", {empty_http}, {"[TIME]    0  "}},
      {"tcp entries",
       {tcp},
       {"[TIME] tcp <nil> c1",
        "[TIME] tcp " + ostrel::proto::TextForm(t2->common_properties().upstream_local_address()) +
            " ",
        "[TIME] tcp <nil> "}},
      {"log name carries over",
       {Http("echo", "a", "/", "http", 1, "r", "c"), Http(nullptr, "b", "/", "http", 2, "r", "c")},
       {"[echoTIME] a / http 1 r c", "[echoTIME] b / http 2 r c"}},
      {"identifier without entries gives no line, later identifier replaces",
       {none, Http(nullptr, "a", "/", "https", 3, "", ""), rename},
       {"[ignored-laterTIME] a / https 3  ", "[TIME]  /p  0  "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string log_name;
    std::vector<std::string> lines;
    for (const auto& m : c.messages) {
      for (auto& line : ostrel::test::AccessLogService::Lines(m, &log_name)) lines.push_back(line);
    }
    ExpectLines(lines, c.lines);
  }
}

// An empty collector must not call back at all, and lines come out in the order logged. The last
// Drain shows that the one before it removed them.
TEST(Collector, DumpHandsOverAndEmpties) {
  ostrel::test::AccessLogService collector;
  int calls = 0;
  collector.Dump([&](const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
  collector.Log("a");
  collector.Log("b");
  EXPECT_EQ(Drain(collector), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Drain(collector).empty());
}

class CollectorServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel::proto::InitRegistry();
    // The runner binds a port of the system's choice and reports it.
    std::promise<int> bound;
    runner_ = std::thread([this, &bound] {
      ostrel::test::RunAccessLogServer(ctx_, &collector_, 0,
                                       [&bound](int port) { bound.set_value(port); });
    });
    port_ = static_cast<uint16_t>(bound.get_future().get());
    // Wait until the server accepts calls.
    auto channel = grpc::CreateChannel(Target(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(
        channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  }
  void TearDown() override {
    ctx_.Cancel();
    runner_.join();
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

  ostrel::test::Context ctx_;
  ostrel::test::AccessLogService collector_;
  uint16_t port_ = 0;
  std::thread runner_;
};

TEST_F(CollectorServer, CallsEndOkWithoutResponse) {
  auto first = SendAccessLogs(Target(), {Http("echo", "example", "/", "http", 200, "r1", "c0"),
                                         Http(nullptr, "example", "/x", "http", 404, "r2", "c0")});
  EXPECT_TRUE(first.status.ok()) << first.status.error_message();
  EXPECT_EQ(first.responses, 0);
  // A new call starts again with the empty log name.
  auto second = SendAccessLogs(Target(), {Http(nullptr, "h", "/", "http", 200, "r3", "c1")});
  EXPECT_TRUE(second.status.ok());
  EXPECT_EQ(second.responses, 0);
  auto none = SendAccessLogs(Target(), {});
  EXPECT_TRUE(none.status.ok());
  ExpectLines(Drain(collector_),
              {"[echoTIME] example / http 200 r1 c0", "[echoTIME] example /x http 404 r2 c0",
               "[TIME] h / http 200 r3 c1"});
}

TEST_F(CollectorServer, UndecodableMessageEndsCallOk) {
  auto channel = grpc::CreateChannel(Target(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto wait = [&cq]() {
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
    return ok;
  };
  auto call =
      stub.PrepareCall(&ctx, "/ostrel.service.accesslog.v2.AccessLogService/StreamAccessLogs", &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(wait());
  std::string good = Http("echo", "a", "/", "http", 200, "r", "c").SerializeAsString();
  std::string bad = "\xff\xff\xff";
  for (const std::string& bytes : {good, bad}) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer buffer(&slice, 1);
    call->Write(buffer, reinterpret_cast<void*>(2));
    wait();
  }
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(3));
  wait();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(Drain(collector_).size(), 1u);
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(CollectorServer, OtherMethodsUnimplemented) {
  auto channel = grpc::CreateChannel(Target(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, "/ostrel.service.accesslog.v2.AccessLogService/Other", &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  // The result of the start is not checked; the refusal is read from the status that Finish
  // delivers.
  cq.Next(&tag, &ok);
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST(Echo, AnyMethodAndPath) {
  ostrel::test::Context ctx;
  // Held by the test until the upstream binds it (the upstream's runner does
  // not report a port of the system's choice).
  ostrel::test_support::ReservedPort reserved;
  const uint16_t port = reserved.port();
  ostrel::test::RunHTTP(ctx, port);
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"GET", "/", std::nullopt},     {"POST", "/some/deep/path?q=1", "payload"},
      {"DELETE", "/x", std::nullopt}, {"PUT", "/big", std::string(3 << 20, 'b')},
      {"OPTIONS", "*", std::nullopt},
  };
  ostrel::test_support::HttpResult r;
  for (int attempt = 0; attempt < 200; ++attempt) {  // the server starts in the background
    r = HttpCall(port, "GET", "/");
    if (r.error.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(r.error, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = HttpCall(port, c.method, c.target, c.body ? &*c.body : nullptr);
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers["content-type"], "application/text");
    EXPECT_EQ(res.headers["content-length"], "11");
    EXPECT_EQ(res.body, "Hi, there!\n");
  }
  auto head = HttpCall(port, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace
