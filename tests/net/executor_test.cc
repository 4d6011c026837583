// The worker pool.
#include "pkg/net/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/support/patience.h"

// The pool that runs the streams: every task runs once, whether posted alone
// or in batches, from many threads, in bursts that find the workers awake,
// watching or asleep.
namespace ostrel::net::testing {
namespace {

using test_support::kPatience;

TEST(ExecutorTest, EveryTaskRunsOnceWhateverTheWorkersAreDoing) {
  for (std::size_t workers : {1u, 4u}) {
    std::atomic<int> idles{0};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> runs(4000, 0);
    int done = 0;
    {
      Executor pool(workers, [&idles] { idles.fetch_add(1); });
      auto task = [&](int i) {
        return [&, i] {
          std::lock_guard<std::mutex> lock(mu);
          ++runs[i];
          ++done;
          cv.notify_all();
        };
      };
      std::vector<std::thread> posters;
      for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
          for (int burst = 0; burst < 10; ++burst) {
            const int base = t * 1000 + burst * 100;
            if (burst % 2 == 0) {
              for (int i = 0; i < 100; ++i) pool.Post(task(base + i));
            } else {
              std::vector<std::function<void()>> batch;
              for (int i = 0; i < 100; ++i) batch.push_back(task(base + i));
              pool.PostMany(std::move(batch));
            }
            // Let the workers run dry and fall asleep now and then.
            if (burst % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        });
      }
      for (auto& p : posters) p.join();
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return done == 4000; })) << workers;
    }
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 4000) << workers;
    // Each worker released its caches at least once, before it exited.
    EXPECT_GE(idles.load(), static_cast<int>(workers));
  }
}

// A task that blocks (a slow hook) holds its worker only: the tasks posted
// after it, alone or in batches, in bursts that find the other workers
// asleep or watching, all run on the others.
TEST(ExecutorTest, TasksPostedBehindABlockedTaskRunOnTheOtherWorkers) {
  for (std::size_t workers : {2u, 4u}) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    {
      Executor pool(workers);
      pool.Post([&started, gate] {
        started.set_value();
        gate.wait();
      });
      started.get_future().wait();
      auto task = [&] {
        std::lock_guard<std::mutex> lock(mu);
        ++done;
        cv.notify_all();
      };
      for (int burst = 0; burst < 20; ++burst) {
        if (burst % 2 == 0) {
          for (int i = 0; i < 10; ++i) pool.Post(task);
        } else {
          pool.PostMany(std::vector<std::function<void()>>(10, task));
        }
        // Let the free workers run dry and go to sleep now and then.
        if (burst % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      {
        std::unique_lock<std::mutex> lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return done == 200; }))
            << workers << " workers, " << done << " of 200 ran";
      }
      release.set_value();
    }
  }
}

TEST(ExecutorTest, OneWorkerStartsTasksInOrderAndDestructionRunsTheRest) {
  std::vector<int> order;
  std::mutex mu;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    Executor pool(1);
    pool.Post([gate] { gate.wait(); });  // holds the worker while tasks queue up
    for (int i = 0; i < 20; ++i) {
      auto add = [&, i] {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      };
      if (i % 5 == 4) {
        pool.PostMany({add});
      } else {
        pool.Post(add);
      }
    }
    release.set_value();
  }  // the destructor runs what is still queued
  std::vector<int> want(20);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace ostrel::net::testing
