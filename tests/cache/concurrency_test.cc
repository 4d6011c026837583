// Many streams opening and cancelling watches while the producer stores
// snapshots and fetches run: no deadlock, no lost or doubled answers.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/cache/cache.h"
#include "pkg/log/raw.h"
#include "tests/cache/test_resources.h"
#include "tests/support/capture.h"

namespace {

using namespace ostrel::cache::testing;  // NOLINT
using ostrel::cache::Watch;
using ostrel::test_support::OutputCapture;
using ostrel::test_support::Stream;

ostrel::cache::Snapshot Snap(const std::string& version) {
  return ostrel::cache::NewSnapshot(version, {Endpoint("e1")}, {EdsCluster("e1")}, {Route("r1")},
                                    {Listener("l1", "r1")}, {Runtime("t1")});
}

std::string_view KindURL(int i) {
  static const std::string_view urls[] = {
      ostrel::cache::EndpointTypeURL, ostrel::cache::ClusterTypeURL, ostrel::cache::RouteTypeURL,
      ostrel::cache::ListenerTypeURL, ostrel::cache::RuntimeTypeURL};
  return urls[i % 5];
}

// A watch left open until the end of a pass. The counter behind notified belongs to the counters
// vector, so it must outlive every call of the hook that holds it.
struct Kept {
  Watch watch;
  std::string node;
  std::atomic<int>* notified;
};

TEST(CacheConcurrencyTest, WatchesCancelsFetchesAndSnapshotsTogether) {
  OutputCapture quiet(Stream::kStderr);  // thousands of debug lines
  for (bool ads : {false, true}) {
    auto logger = std::make_shared<CapturingLogger>();
    auto cache =
        ostrel::cache::NewSnapshotCache(ads, std::make_shared<ostrel::cache::IDHash>(), logger);
    const std::vector<std::string> nodes = {"n0", "n1", "n2"};
    std::atomic<bool> stop{false};

    // Watches kept open until the end; each must be answered exactly once by
    // the final snapshot (or earlier).
    std::mutex kept_mu;
    std::vector<Kept> kept;
    std::vector<std::unique_ptr<std::atomic<int>>> counters;

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          const std::string& node = nodes[(t + i) % nodes.size()];
          v2::DiscoveryRequest req;
          req.mutable_node()->set_id(node);
          req.set_type_url(std::string(KindURL(i)));
          req.set_version_info(i % 2 == 0 ? "" : "v" + std::to_string(i % 7));
          Watch w = cache->CreateWatch(req);
          if (i % 3 != 0) {
            if (w.cancel) w.cancel();
            continue;
          }
          auto counter = std::make_unique<std::atomic<int>>(0);
          std::atomic<int>* c = counter.get();
          w.queue->SetNotify([c] { c->fetch_add(1); });
          std::lock_guard<std::mutex> lock(kept_mu);
          counters.push_back(std::move(counter));
          kept.push_back(Kept{w, node, c});
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; !stop.load(); ++i) {
        v2::DiscoveryRequest req;
        req.mutable_node()->set_id(nodes[i % nodes.size()]);
        req.set_type_url(std::string(KindURL(i)));
        (void)cache->Fetch(nullptr, req);
        (void)cache->GetStatusKeys();
        if (auto info = cache->GetStatusInfo(nodes[i % nodes.size()])) (void)info->GetNumWatches();
      }
    });
    std::thread producer([&] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(
            cache->SetSnapshot(nodes[i % nodes.size()], Snap("v" + std::to_string(i % 7))).ok());
      }
    });
    producer.join();
    for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
    stop = true;
    threads.back().join();

    // A version no watch asked for answers every watch still open.
    for (const auto& node : nodes) EXPECT_TRUE(cache->SetSnapshot(node, Snap("final")).ok());
    for (const auto& node : nodes) {
      auto info = cache->GetStatusInfo(node);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->GetNumWatches(), 0) << node;
    }
    for (const auto& k : kept) {
      ASSERT_TRUE(k.watch.queue->Ready()) << k.node;
      EXPECT_EQ(k.notified->load(), 1);
    }
  }
}

TEST(CacheConcurrencyTest, CancelRacingTheAnswer) {
  OutputCapture quiet(Stream::kStderr);
  auto cache =
      ostrel::cache::NewSnapshotCache(false, std::make_shared<ostrel::cache::IDHash>(), nullptr);
  for (int round = 0; round < 200; ++round) {
    const std::string version = "v" + std::to_string(round);
    EXPECT_TRUE(cache->SetSnapshot("n", Snap(version)).ok());
    std::vector<Watch> watches;
    v2::DiscoveryRequest req;
    req.mutable_node()->set_id("n");
    req.set_type_url(std::string(ostrel::cache::ClusterTypeURL));
    req.set_version_info(version);
    for (int i = 0; i < 16; ++i) watches.push_back(cache->CreateWatch(req));
    std::thread canceller([&] {
      for (auto& w : watches) w.cancel();
    });
    EXPECT_TRUE(cache->SetSnapshot("n", Snap(version + "x")).ok());
    canceller.join();
    for (auto& w : watches) {
      // Either answered or cancelled first.
      if (w.queue->Ready()) {
        auto r = w.queue->TryTake();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Version, version + "x");
      }
    }
    EXPECT_EQ(cache->GetStatusInfo("n")->GetNumWatches(), 0);
  }
}

// The trace lines that the cache writes straight to standard error stay
// whole while other tasks write theirs at the same time.
TEST(CacheConcurrencyTest, TraceLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kWatches = 2000;
  constexpr int kSnapshots = 2000;
  OutputCapture err(Stream::kStderr);
  auto cache =
      ostrel::cache::NewSnapshotCache(false, std::make_shared<ostrel::cache::IDHash>(), nullptr);
  EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      v2::DiscoveryRequest req;
      req.mutable_node()->set_id("n");
      req.set_type_url(std::string(ostrel::cache::ClusterTypeURL));
      req.set_version_info("v1");  // current: every request opens a watch
      for (int i = 0; i < kWatches; ++i) (void)cache->CreateWatch(req);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kSnapshots; ++i) {
      EXPECT_TRUE(cache->SetSnapshot("other", Snap("v" + std::to_string(i))).ok());
    }
  });
  // Another writer of whole lines, as the stream loops are.
  threads.emplace_back([] {
    for (int i = 0; i < kSnapshots; ++i) ostrel::log::WriteStderr("URL x\n");
  });
  for (auto& t : threads) t.join();
  const std::string out = err.Stop();

  std::istringstream lines(out);
  std::string line;
  std::set<int64_t> ids;
  int sets = 0, urls = 0, garbled = 0;
  std::string first_garbled;
  // "WATCHID <id> v1": the id, or -1 for any other line.
  auto watch_id = [](const std::string& l) -> int64_t {
    const std::string head = "WATCHID ", tail = " v1";
    if (l.size() <= head.size() + tail.size() || l.compare(0, head.size(), head) != 0 ||
        l.compare(l.size() - tail.size(), tail.size(), tail) != 0) {
      return -1;
    }
    const std::string digits = l.substr(head.size(), l.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return -1;
    }
    return std::stoll(digits);
  };
  while (std::getline(lines, line)) {
    if (line == "SET snapshot n" || line == "SET snapshot other") {
      ++sets;
    } else if (line == "URL x") {
      ++urls;
    } else if (const int64_t id = watch_id(line); id > 0) {
      ids.insert(id);
    } else if (garbled++ == 0) {
      first_garbled = line;
    }
  }
  EXPECT_EQ(garbled, 0) << "first: \"" << first_garbled << "\"";
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kWatches));
  EXPECT_EQ(sets, kSnapshots + 1);
  EXPECT_EQ(urls, kSnapshots);
}

}  // namespace
