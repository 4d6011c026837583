/*
 * Worker threads take tasks from one mutex-guarded queue; the destructor sets a stop flag, wakes
 * them all and joins them once the queue is drained.
 */
#include "pkg/server/executor.h"

#include <algorithm>
#include <utility>

namespace pkg::server {

Executor::Executor(std::size_t threads) {
  if (threads == 0) {
    // hardware_concurrency() may give 0 when unknown; 0 or 2 becomes 4, 16 stays 16.
    threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  }
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void Executor::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Executor::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Empty here implies stopping_, so queued tasks still run after a stop.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with mu_ released, so a task may itself call Post.
    task();
  }
}

}  // namespace pkg::server
