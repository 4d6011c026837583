// The access-log collector beside the management server: whatever the
// collector is busy with, discovery goes on, and no access-log line is lost.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/service/accesslog/v2/als.pb.h"
#include "tests/reliability/fixture.h"
#include "tests/support/raw_call.h"

namespace ostrel::reliability::testing {
namespace {

constexpr char kFetchClustersMethod[] = "/ostrel.api.v2.ClusterDiscoveryService/FetchClusters";
constexpr char kAccessLogMethod[] =
    "/ostrel.service.accesslog.v2.AccessLogService/StreamAccessLogs";

// More calls than gRPC keeps threads for its callbacks.
constexpr int kCalls = 96;

std::string TcpEntry(const std::string& cluster) {
  ostrel::service::accesslog::v2::StreamAccessLogsMessage m;
  m.mutable_tcp_logs()->add_log_entry()->mutable_common_properties()->set_upstream_cluster(cluster);
  return m.SerializeAsString();
}

std::vector<std::string> Drain(ostrel::test::AccessLogService& collector) {
  std::vector<std::string> lines;
  collector.Dump([&](const std::string& line) { lines.push_back(line); });
  return lines;
}

// Dump's function holds the collector's lock, so no received entry can be
// stored meanwhile. Access-log calls arrive all the same, one after the
// other, and after each a discovery fetch must be answered: collector work
// never occupies the threads that serve discovery.
TEST(Collector, HeldCollectorNeverDelaysDiscovery) {
  Loopback net({/*ads=*/false, std::make_shared<CountingCallbacks>(), /*access_log=*/true});
  ASSERT_TRUE(net.cache->SetSnapshot("n", MakeSnapshot("v1", 1)).ok());
  net.collector.Log("first");
  std::promise<void> entered, release;
  std::thread holder([&] {
    bool once = false;
    net.collector.Dump([&](const std::string&) {
      if (once) return;
      once = true;
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();

  std::vector<std::thread> calls;
  std::vector<grpc::Status> statuses(kCalls);  // each written by its own thread
  const std::string fetch = Request("n", ostrel::cache::ClusterTypeURL).SerializeAsString();
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i, channel = net.NewChannel(net.als_port)] {
      statuses[i] =
          ostrel::test_support::RawCall(channel, kAccessLogMethod,
                                        {TcpEntry("c" + std::to_string(i))}, false, kPatience)
              .status;
    });
    auto answer = ostrel::test_support::RawCall(net.NewChannel(), kFetchClustersMethod, {fetch},
                                                true, std::chrono::seconds(20));
    if (!answer.status.ok()) {
      ADD_FAILURE() << "fetch after " << i + 1
                    << " access-log calls: " << answer.status.error_message();
      break;
    }
  }
  release.set_value();
  holder.join();
  for (auto& t : calls) t.join();
  for (const auto& status : statuses) EXPECT_TRUE(status.ok()) << status.error_message();
  // Every entry became a line.
  std::vector<std::string> lines = Drain(net.collector);
  EXPECT_EQ(lines.size(), calls.size());
}

// A call whose lines pass the collector's bound waits for Dump and then goes
// on: every entry of every message ends up as a line, none twice.
TEST(Collector, PausedCallLosesNothing) {
  Loopback net({/*ads=*/false, std::make_shared<CountingCallbacks>(), /*access_log=*/true});
  // Empty HTTP entries, two bytes each on the wire: lines of about 60 bytes
  // of bookkeeping and text each.
  constexpr int kEntries = 1 << 19;
  constexpr int kMessages = 4;
  ostrel::service::accesslog::v2::StreamAccessLogsMessage m;
  for (int i = 0; i < kEntries; ++i) m.mutable_http_logs()->add_log_entry();
  static_assert(kEntries * kMessages * 48 > ostrel::test::AccessLogService::kMaxHeldLineBytes);
  const std::vector<std::string> messages(kMessages, m.SerializeAsString());
  std::promise<grpc::Status> done;
  std::thread call([&, channel = net.NewChannel(net.als_port)] {
    done.set_value(
        ostrel::test_support::RawCall(channel, kAccessLogMethod, messages, false, kPatience)
            .status);
  });
  auto finished = done.get_future();
  std::size_t lines = 0;
  while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    lines += Drain(net.collector).size();
  }
  call.join();
  EXPECT_TRUE(finished.get().ok());
  lines += Drain(net.collector).size();
  EXPECT_EQ(lines, static_cast<std::size_t>(kEntries) * kMessages);
}

}  // namespace
}  // namespace ostrel::reliability::testing
