// The driver's option parsing, usage text, callbacks and snapshot printing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/cache/resource.h"
#include "pkg/proto/registry.h"
#include "pkg/test/main/driver.h"
#include "pkg/test/main/options.h"
#include "pkg/test/resource/resource.h"

namespace {

namespace drv = ostrel::test::driver;
namespace res = ostrel::test::resource;

// The usage text exactly as the program prints it.
const char kUsage[] =
    "Usage of prog:\n"
    "  -als uint\n"
    "    \tAccesslog server port (default 18090)\n"
    "  -base uint\n"
    "    \tListener port (default 9000)\n"
    "  -clusters int\n"
    "    \tNumber of clusters (default 4)\n"
    "  -debug\n"
    "    \tUse debug logging\n"
    "  -delay duration\n"
    "    \tInterval between request batch retries (default 500ms)\n"
    "  -gateway uint\n"
    "    \tManagement server port for HTTP gateway (default 18001)\n"
    "  -http int\n"
    "    \tNumber of HTTP listeners (and RDS configs) (default 2)\n"
    "  -nodeID string\n"
    "    \tNode ID (default \"test-id\")\n"
    "  -port uint\n"
    "    \tManagement server port (default 18000)\n"
    "  -r int\n"
    "    \tNumber of requests between snapshot updates (default 5)\n"
    "  -runtimes int\n"
    "    \tNumber of RTDS layers (default 1)\n"
    "  -tcp int\n"
    "    \tNumber of TCP pass-through listeners (default 2)\n"
    "  -tls\n"
    "    \tEnable TLS on all listeners and use SDS for secret delivery\n"
    "  -u int\n"
    "    \tNumber of snapshot updates (default 3)\n"
    "  -upstream uint\n"
    "    \tUpstream HTTP/1.1 port (default 18080)\n"
    "  -xds string\n"
    "    \tManagement server type (ads, xds, rest) (default \"ads\")\n";

TEST(Options, UsageText) { EXPECT_EQ(drv::Usage("prog"), kUsage); }

TEST(Options, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    void (*check)(const drv::Options&);
  };
  const std::vector<Case> cases = {
      {{},
       [](const drv::Options& o) {
         EXPECT_FALSE(o.debug);
         EXPECT_EQ(o.port, 18000u);
         EXPECT_EQ(o.gateway, 18001u);
         EXPECT_EQ(o.upstream, 18080u);
         EXPECT_EQ(o.base, 9000u);
         EXPECT_EQ(o.als, 18090u);
         EXPECT_EQ(o.delay_nanos, 500000000);
         EXPECT_EQ(o.requests, 5);
         EXPECT_EQ(o.updates, 3);
         EXPECT_EQ(o.xds, "ads");
         EXPECT_EQ(o.clusters, 4);
         EXPECT_EQ(o.http, 2);
         EXPECT_EQ(o.tcp, 2);
         EXPECT_EQ(o.runtimes, 1);
         EXPECT_EQ(o.node_id, "test-id");
         EXPECT_FALSE(o.tls);
       }},
      {{"-port", "19000", "--gateway=19001", "-xds=rest", "--nodeID", "n1"},
       [](const drv::Options& o) {
         EXPECT_EQ(o.port, 19000u);
         EXPECT_EQ(o.gateway, 19001u);
         EXPECT_EQ(o.xds, "rest");
         EXPECT_EQ(o.node_id, "n1");
       }},
      {{"-debug", "-tls=false", "-tls=T"},
       [](const drv::Options& o) {
         EXPECT_TRUE(o.debug);
         EXPECT_TRUE(o.tls);
       }},
      // A flag takes no separate value: "false" ends the options.
      {{"-tls", "false", "-port", "1"},
       [](const drv::Options& o) {
         EXPECT_TRUE(o.tls);
         EXPECT_EQ(o.port, 18000u);
       }},
      {{"-u", "1", "extra", "-u", "7"}, [](const drv::Options& o) { EXPECT_EQ(o.updates, 1); }},
      {{"-u", "1", "--", "-u", "7"}, [](const drv::Options& o) { EXPECT_EQ(o.updates, 1); }},
      {{"-u", "1", "-", "-u", "7"}, [](const drv::Options& o) { EXPECT_EQ(o.updates, 1); }},
      {{"-u", "1", "-u", "7"}, [](const drv::Options& o) { EXPECT_EQ(o.updates, 7); }},
      {{"-clusters=0x10", "-http=0b11", "-tcp=017", "-runtimes=0o17", "-r=-3"},
       [](const drv::Options& o) {
         EXPECT_EQ(o.clusters, 16);
         EXPECT_EQ(o.http, 3);
         EXPECT_EQ(o.tcp, 15);
         EXPECT_EQ(o.runtimes, 15);
         EXPECT_EQ(o.requests, -3);
       }},
      {{"-delay", "1m30s", "-xds", ""},
       [](const drv::Options& o) {
         EXPECT_EQ(o.delay_nanos, 90000000000);
         EXPECT_EQ(o.xds, "");
       }},
      {{"-port=18446744073709551615"},
       [](const drv::Options& o) { EXPECT_EQ(o.port, 18446744073709551615u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    drv::Options o;
    std::string diagnostics;
    ASSERT_EQ(drv::Parse("prog", c.args, &o, &diagnostics), drv::ParseResult::kOk) << diagnostics;
    c.check(o);
  }
}

TEST(Options, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    drv::ParseResult result;
    std::string first_line;  // "" for help: the usage only
  };
  const std::vector<Case> cases = {
      {{"-h"}, drv::ParseResult::kHelp, ""},
      {{"--help"}, drv::ParseResult::kHelp, ""},
      {{"-bogus"}, drv::ParseResult::kError, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, drv::ParseResult::kError, "flag provided but not defined: -bogus"},
      {{"---port"}, drv::ParseResult::kError, "bad flag syntax: ---port"},
      {{"-=1"}, drv::ParseResult::kError, "bad flag syntax: -=1"},
      {{"-port"}, drv::ParseResult::kError, "flag needs an argument: -port"},
      {{"-port", "x1"},
       drv::ParseResult::kError,
       "invalid value \"x1\" for flag -port: parse error"},
      {{"-port=-1"}, drv::ParseResult::kError, "invalid value \"-1\" for flag -port: parse error"},
      {{"-port=18446744073709551616"},
       drv::ParseResult::kError,
       "invalid value \"18446744073709551616\" for flag -port: value out of range"},
      {{"-u=9223372036854775808"},
       drv::ParseResult::kError,
       "invalid value \"9223372036854775808\" for flag -u: value out of range"},
      {{"-u=0x"}, drv::ParseResult::kError, "invalid value \"0x\" for flag -u: parse error"},
      {{"-delay=5"}, drv::ParseResult::kError, "invalid value \"5\" for flag -delay: parse error"},
      {{"-tls=yes"},
       drv::ParseResult::kError,
       "invalid boolean value \"yes\" for -tls: parse error"},
      {{"-debug="}, drv::ParseResult::kError, "invalid boolean value \"\" for -debug: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    drv::Options o;
    std::string diagnostics;
    EXPECT_EQ(drv::Parse("prog", c.args, &o, &diagnostics), c.result);
    std::string want = c.first_line.empty() ? kUsage : c.first_line + "\n" + kUsage;
    EXPECT_EQ(diagnostics, want);
  }
}

TEST(Options, Durations) {
  struct Case {
    const char* text;
    int64_t nanos;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"500ms", 500000000},
      {"1m30s", 90000000000},
      {"1.5h", 5400000000000},
      {"-2us", -2000},
      {"+3ns", 3},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"2h45m", 9900000000000},
      {"9223372036854775807ns", 9223372036854775807},
      {"9223372036854775808ns", -1},
      {"", -1},
      {"5", -1},
      {"s", -1},
      {".s", -1},
      {"1d", -1},
      {"1 s", -1},
      {"1µs", -1},
      {"-", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 12345;
    std::string err = drv::ParseDuration(c.text, &got);
    if (c.nanos == -1) {
      EXPECT_EQ(err, "parse error");
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got, c.nanos);
    }
  }
}

TEST(Callbacks, CountAndFireOnce) {
  auto signal = std::make_shared<drv::Signal>();
  drv::Callbacks callbacks(signal, false);
  EXPECT_FALSE(signal->WaitFor(std::chrono::milliseconds(0)));
  ostrel::server::DiscoveryRequest request;
  EXPECT_TRUE(callbacks.OnFetchRequest({}, request).ok());
  EXPECT_TRUE(signal->WaitFor(std::chrono::milliseconds(0)));
  EXPECT_TRUE(callbacks.OnStreamRequest(1, request).ok());
  EXPECT_TRUE(callbacks.OnStreamRequest(2, request).ok());
  EXPECT_TRUE(callbacks.OnStreamOpen({}, 3, "").ok());
  callbacks.OnStreamClosed(3);
  EXPECT_EQ(callbacks.fetches(), 1);
  EXPECT_EQ(callbacks.requests(), 2);
}

class Printing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ostrel::proto::InitRegistry(); }
};

TEST_F(Printing, SnapshotGroupsInKindOrderNamesSorted) {
  res::TestSnapshot p;
  p.Xds = "ads";
  p.Version = "v1";
  p.UpstreamPort = 1;
  p.BasePort = 2;
  p.NumClusters = 2;
  p.NumRuntimes = 1;
  auto snapshot = res::Generate(p);
  std::string text = drv::FormatSnapshot(snapshot);
  auto endpoint0 = text.find("{Version:v1 Items:map[cluster-v1-0:cluster_name:");
  auto endpoint1 = text.find(" cluster-v1-1:cluster_name:");
  auto cluster0 = text.find("cluster-v1-0:name:");
  auto empty_route = text.find("{Version:v1 Items:map[]}");
  auto secret = text.find("{Version: Items:map[]}");
  auto runtime = text.find("runtime-0:name:");
  EXPECT_EQ(text.rfind("{Resources:[{Version:v1 Items:map[", 0), 0u) << text;
  EXPECT_NE(endpoint0, std::string::npos) << text;
  EXPECT_LT(endpoint0, endpoint1);
  EXPECT_LT(endpoint1, cluster0);
  EXPECT_LT(cluster0, empty_route);
  EXPECT_LT(empty_route, secret);
  EXPECT_LT(secret, runtime);
  EXPECT_EQ(text.substr(text.size() - 4), "]}]}");
}

TEST_F(Printing, SecretBytesAreRedacted) {
  res::SetTlsMaterial({"CHAIN-PEM", "KEY-PEM", "CA-PEM"});
  res::TestSnapshot p;
  p.Xds = "xds";
  p.Version = "v0";
  p.NumClusters = 1;
  p.NumHTTPListeners = 1;
  p.TLS = true;
  auto snapshot = res::Generate(p);

  // An inline TLS context in a listener carries a key as well.
  auto listener = *dynamic_cast<const res::Listener*>(
      snapshot.Slot(ostrel::cache::ResponseType::Listener).Items->begin()->second.resource().get());
  auto* cert = listener.mutable_filter_chains(0)
                   ->mutable_tls_context()
                   ->mutable_common_tls_context()
                   ->add_tls_certificates();
  cert->mutable_private_key()->set_inline_string("LISTENER-KEY");
  cert->mutable_password()->set_inline_bytes("PASSWORD");
  cert->mutable_certificate_chain()->set_inline_string("LISTENER-CHAIN");
  snapshot.Slot(ostrel::cache::ResponseType::Listener) =
      ostrel::cache::NewResources("v0", {std::make_shared<res::Listener>(listener)});

  std::string text = drv::FormatSnapshot(drv::RedactSecrets(snapshot));
  for (const char* secret : {"KEY-PEM", "LISTENER-KEY", "PASSWORD"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  for (const char* kept : {"CHAIN-PEM", "CA-PEM", "LISTENER-CHAIN", "[redacted]", "tlssecret"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " missing from " << text;
  }
  // The stored snapshot itself is unchanged.
  EXPECT_NE(drv::FormatSnapshot(snapshot).find("KEY-PEM"), std::string::npos);
  res::SetTlsMaterial({});
}

}  // namespace
