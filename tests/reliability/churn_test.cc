// Load and churn on loopback: a thousand aggregated streams, most of them
// opening and closing over and over, while snapshots change every 100 ms,
// gateway fetches run beside them and a few clients stop reading. Bounded in
// time and in the number of streams opened.
//
// Afterwards: no watch remains for a closed stream, every stream that stayed
// open holds the latest version, the producer was never held up by a client
// that stopped reading, and (in builds without sanitizers) the resident
// memory is back near its level after warm-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/api/v2/core/base.pb.h"
#include "pkg/proto/json.h"
#include "tests/reliability/ads_client.h"
#include "tests/reliability/fixture.h"

// The TSan tree hides __SANITIZE_THREAD__ from the headers; OSTREL_TSAN_ANNOTATE
// marks it instead.
#if defined(__SANITIZE_ADDRESS__) || defined(OSTREL_TSAN_ANNOTATE)
#define RELIABILITY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RELIABILITY_SANITIZED 1
#endif
#endif

namespace ostrel::reliability::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kStreams = 1000;    // stream slots held at once
constexpr int kPersistent = 200;  // slots whose stream stays open throughout
constexpr int kNodes = 10;
constexpr int kChannels = 8;
constexpr int kStalled = 4;        // clients that stop reading
constexpr int kMaxOpened = 60000;  // bound on streams opened in one phase
const milliseconds kUpdateEvery{100};
const milliseconds kWarmUp{1500};
const milliseconds kChurn{4000};

std::string NodeName(int i) { return "node-" + std::to_string(i % kNodes); }

const std::string kClusters(ostrel::cache::ClusterTypeURL);
const std::string kListeners(ostrel::cache::ListenerTypeURL);
const std::string kEndpoints(ostrel::cache::EndpointTypeURL);

class Churn : public ::testing::Test {
 protected:
  Churn() : files_(RaiseFileLimit()) {}

  void SetUp() override {
    for (int c = 0; c < kChannels; ++c) {
      channels_.push_back(net_.NewChannel());
      stubs_.push_back(std::make_unique<AdsStub>(channels_.back()));
    }
    Publish("v0");
    // Stalled clients: each on its own connection, their node's clusters are
    // far bigger than a stream's flow-control window, so the first answer
    // stays stuck in the write; the listener subscription (at the current
    // version) would open a watch that every update answers.
    ASSERT_TRUE(net_.cache->SetSnapshot("stalled", MakeSnapshot("s0", 16, 256 * 1024)).ok());
    for (int i = 0; i < kStalled; ++i) {
      stalled_channels_.push_back(net_.NewChannel());
      stalled_stubs_.push_back(std::make_unique<AdsStub>(stalled_channels_.back()));
      stalled_.push_back(std::make_unique<AdsClient>(
          stalled_stubs_.back().get(), "stalled", std::vector{kListeners, kClusters},
          /*read=*/false, std::map<std::string, std::string>{{kListeners, "s0"}}));
    }
  }

  void TearDown() override {
    StopProducer();
    for (auto& s : stalled_) s->Cancel();
    stalled_.clear();
  }

  void Publish(const std::string& version) {
    for (int n = 0; n < kNodes; ++n) {
      ASSERT_TRUE(net_.cache->SetSnapshot(NodeName(n), MakeSnapshot(version, 5)).ok());
    }
  }

  // Stores a new version for every node every 100 ms (and for the stalled
  // clients' node), until stopped.
  void StartProducer() {
    producer_ = std::thread([this] {
      auto next = steady_clock::now();
      while (!stop_producer_) {
        std::string version = "v" + std::to_string(++updates_);
        Publish(version);
        ASSERT_TRUE(net_.cache
                        ->SetSnapshot("stalled", MakeSnapshot("s" + std::to_string(updates_.load()),
                                                              16, 256 * 1024))
                        .ok());
        next += kUpdateEvery;
        std::this_thread::sleep_until(next);
      }
      producer_done_ = true;
    });
  }
  void StopProducer() {
    stop_producer_ = true;
    if (!producer_.joinable()) return;
    // A SetSnapshot stuck behind a client would never return.
    if (Eventually([this] { return producer_done_.load(); })) {
      producer_.join();
    } else {
      ADD_FAILURE() << "SetSnapshot never returned";
      producer_.detach();
    }
  }

  // Gateway fetches of every node's clusters and endpoints until stopped.
  void StartFetchers() {
    for (int t = 0; t < 2; ++t) {
      fetchers_.emplace_back([this, t] {
        HttpClient http(net_.gateway_port());
        for (int i = t; !stop_fetchers_; ++i) {
          std::string body = R"({"node":{"id":")" + NodeName(i) + R"("}})";
          HttpResult r = http.Call(
              "POST", i % 2 ? "/v2/discovery:clusters" : "/v2/discovery:endpoints", &body);
          ostrel::api::v2::DiscoveryResponse response;
          if (r.status == 200 && ostrel::proto::FromJson(r.body, &response).ok() &&
              !response.version_info().empty()) {
            ++fetches_ok_;
          } else {
            ++fetches_bad_;
          }
        }
      });
    }
  }
  void StopFetchers() {
    stop_fetchers_ = true;
    for (auto& t : fetchers_) t.join();
    fetchers_.clear();
  }

  std::unique_ptr<AdsClient> Open(int slot) {
    ++opened_;
    return std::make_unique<AdsClient>(stubs_[slot % kChannels].get(), NodeName(slot),
                                       std::vector{kClusters, kEndpoints, kListeners});
  }

  // Keeps the churning slots busy for `length`: a stream lives until it has
  // its first answers plus a random 0-150 ms, is then cancelled or
  // half-closed, and its slot opens a new one.
  void RunChurn(std::vector<std::unique_ptr<AdsClient>>& slots, milliseconds length) {
    std::mt19937 rng(42);
    std::vector<steady_clock::time_point> close_at(slots.size(), steady_clock::time_point::max());
    const auto end = steady_clock::now() + length;
    while (steady_clock::now() < end && opened_ < kMaxOpened) {
      for (std::size_t i = kPersistent; i < slots.size(); ++i) {
        AdsClient* s = slots[i].get();
        if (!s || s->done()) {
          slots[i].reset();
          slots[i] = Open(static_cast<int>(i));
          close_at[i] = steady_clock::time_point::max();
          continue;
        }
        if (close_at[i] == steady_clock::time_point::max()) {
          if (s->AllAnswered(3)) {
            close_at[i] = steady_clock::now() + milliseconds(rng() % 150);
          }
        } else if (steady_clock::now() >= close_at[i]) {
          if (rng() % 2) {
            s->Cancel();
          } else {
            s->HalfClose();
          }
          close_at[i] = steady_clock::time_point::max() - milliseconds(1);  // closing
        }
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  // Closes the churning slots and waits until their streams are over.
  void Quiesce(std::vector<std::unique_ptr<AdsClient>>& slots) {
    for (std::size_t i = kPersistent; i < slots.size(); ++i) {
      if (slots[i]) slots[i]->Cancel();
    }
    for (std::size_t i = kPersistent; i < slots.size(); ++i) {
      if (slots[i]) {
        EXPECT_TRUE(slots[i]->WaitDone());
      }
      slots[i].reset();
    }
    // Server side: every closed stream has run its cleanup.
    EXPECT_TRUE(Eventually([&] {
      return callbacks_->opened - callbacks_->closed == kPersistent + kStalled;
    })) << callbacks_->opened
        << " opened, " << callbacks_->closed << " closed";
  }

  int64_t TotalWatches() {
    int64_t n = 0;
    for (int i = 0; i < kNodes; ++i) n += net_.Watches(NodeName(i));
    return n;
  }

  rlim_t files_;
  std::shared_ptr<CountingCallbacks> callbacks_ = std::make_shared<CountingCallbacks>();
  Loopback net_{{/*ads=*/true, callbacks_, /*access_log=*/true, /*gateway=*/true}};
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<AdsStub>> stubs_;
  std::vector<std::shared_ptr<grpc::Channel>> stalled_channels_;
  std::vector<std::unique_ptr<AdsStub>> stalled_stubs_;
  std::vector<std::unique_ptr<AdsClient>> stalled_;
  std::thread producer_;
  std::atomic<bool> stop_producer_{false};
  std::atomic<bool> producer_done_{false};
  std::atomic<int> updates_{0};
  std::vector<std::thread> fetchers_;
  std::atomic<bool> stop_fetchers_{false};
  std::atomic<int64_t> fetches_ok_{0}, fetches_bad_{0};
  int64_t opened_ = 0;
};

TEST_F(Churn, ThousandStreamsUnderChangingSnapshots) {
  std::vector<std::unique_ptr<AdsClient>> slots(kStreams);
  for (int i = 0; i < kStreams; ++i) slots[i] = Open(i);
  // Every stream is up and answered before the churn starts.
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(slots.begin(), slots.end(), [](auto& s) { return s->AllAnswered(3); });
  })) << "not every stream got its first answers";

  StartProducer();
  StartFetchers();

  // Warm-up round, then the reference level of memory.
  RunChurn(slots, kWarmUp);
  Quiesce(slots);
  const std::size_t rss_warm = ResidentBytes();
  const int64_t opened_warm = opened_;

  RunChurn(slots, kChurn);
  StopFetchers();
  Quiesce(slots);
  StopProducer();
  const int updates = updates_;
  const std::size_t rss_after = ResidentBytes();

  // The producer went on storing although some clients read nothing (and
  // StopProducer found it finished, not stuck in a SetSnapshot).
  EXPECT_GE(updates, 5) << "SetSnapshot was held up";
  // The stalled clients really stalled: each got its first (stuck) answer and
  // nothing after it, and their streams are still open.
  EXPECT_EQ(callbacks_->ResponsesFor("stalled"), kStalled);
  for (auto& s : stalled_) EXPECT_FALSE(s->done());
  EXPECT_GT(fetches_ok_, 0);
  EXPECT_EQ(fetches_bad_, 0);

  // The streams that stayed open follow the last version.
  const std::string last = "v" + std::to_string(updates + 1);
  Publish(last);
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < kPersistent; ++i) {
      for (const auto& url : {kClusters, kEndpoints, kListeners}) {
        if (slots[i]->version(url) != last) return false;
      }
    }
    return true;
  })) << "a stream that stayed open misses version "
      << last;
  for (int i = 0; i < kPersistent; ++i) {
    EXPECT_FALSE(slots[i]->done()) << "slot " << i;
    EXPECT_EQ(slots[i]->undecodable(), 0) << "slot " << i;
  }
  // Each persistent stream holds exactly its three watches; closed streams
  // left none.
  EXPECT_TRUE(Eventually([&] { return TotalWatches() == 3 * kPersistent; }))
      << TotalWatches() << " watches for " << kPersistent << " open streams";

  for (int i = 0; i < kPersistent; ++i) slots[i]->HalfClose();
  for (int i = 0; i < kPersistent; ++i) EXPECT_TRUE(slots[i]->WaitDone());
  EXPECT_TRUE(Eventually([&] { return TotalWatches() == 0; })) << TotalWatches() << " watches left";

  std::printf(
      "[figures] descriptors %llu, streams held %d, streams opened %lld (warm-up %lld), "
      "updates applied %d, gateway fetches %lld, stalled clients %d, RSS after warm-up %.1f MiB, "
      "after churn %.1f MiB\n",
      static_cast<unsigned long long>(files_), kStreams, static_cast<long long>(opened_),
      static_cast<long long>(opened_warm), updates, static_cast<long long>(fetches_ok_.load()),
      kStalled, rss_warm / 1048576.0, rss_after / 1048576.0);
  RecordProperty("streams_opened", std::to_string(opened_));
  RecordProperty("updates", std::to_string(updates));
  RecordProperty("rss_warm", std::to_string(rss_warm));
  RecordProperty("rss_after", std::to_string(rss_after));
#ifndef RELIABILITY_SANITIZED
  // About the level after warm-up: growth bounded by a quarter or 48 MiB,
  // whichever is larger (allocator caches and gRPC's pools stay).
  const std::size_t slack = std::max<std::size_t>(rss_warm / 4, 48u << 20);
  EXPECT_LE(rss_after, rss_warm + slack)
      << "memory grew from " << rss_warm << " to " << rss_after << " bytes";
#endif
}

}  // namespace
}  // namespace ostrel::reliability::testing
