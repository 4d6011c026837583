#include "pkg/net/executor.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ostrel::net {

namespace {
// How long a worker that ran out of tasks watches the queue before it sleeps.
constexpr std::chrono::microseconds kWatch{50};
// Pauses between two readings of the clock while watching.
constexpr unsigned kSpinsPerClock = 32;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Most tasks a worker takes at once: few enough that a task that blocks
// (a slow hook) holds back only a handful of others.
constexpr std::size_t kMaxBatch = 8;
}  // namespace

Executor::Executor(std::size_t threads, std::function<void()> on_idle)
    : on_idle_(std::move(on_idle)) {
  if (threads == 0) {
    threads = std::max<std::size_t>(kMinDefaultThreads, std::thread::hardware_concurrency());
  }
  threads_ = threads;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

Executor::~Executor() {
  {
    sync::MutexLock lock(&mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  for (auto& t : workers_) t.join();
  // Posted after the last worker ended: dropped unrun.
  for (Posted* p = posted_.exchange(nullptr); p != nullptr;) {
    Posted* next = p->next;
    delete p;
    p = next;
  }
}

void Executor::TakePostedLocked() {
  Posted* newest = posted_.exchange(nullptr, std::memory_order_acquire);
  if (newest == nullptr) return;
  Posted* oldest = nullptr;
  while (newest != nullptr) {
    Posted* next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
  }
  while (oldest != nullptr) {
    tasks_.push_back(std::move(oldest->task));
    Posted* next = oldest->next;
    delete oldest;
    oldest = next;
  }
  queued_.store(tasks_.size(), std::memory_order_relaxed);
}

void Executor::Post(std::function<void()> task) {
  auto* posted = new Posted{std::move(task), posted_.load(std::memory_order_relaxed)};
  while (!posted_.compare_exchange_weak(posted->next, posted, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
  }
  // A watching or busy worker takes the task without a wake-up, and passes
  // one on when it finds more.
  if (!wake_wanted_.load(std::memory_order_seq_cst)) return;
  bool wake = false;
  {
    sync::MutexLock lock(&mu_);
    if (WakeWantedLocked()) {
      ++wakeups_;
      UpdateWakeWantedLocked();
      wake = true;
    }
  }
  if (wake) cv_.Signal();
}

void Executor::PostMany(std::vector<std::function<void()>> tasks) {
  std::size_t wake = 0;
  {
    sync::MutexLock lock(&mu_);
    TakePostedLocked();  // the tasks posted before these go first
    for (auto& task : tasks) tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    if (idle_ > wakeups_) wake = std::min(idle_ - wakeups_, tasks.size());
    wakeups_ += wake;
    UpdateWakeWantedLocked();
  }
  for (std::size_t i = 0; i < wake; ++i) cv_.Signal();
}

void Executor::Work() {
  std::vector<std::function<void()>> batch;
  batch.reserve(kMaxBatch);
  for (;;) {
    bool watched = false;
    bool released = false;
    {
      mu_.Lock();
      TakePostedLocked();
      while (tasks_.empty() && !stopping_) {
        if (!watched && !watching_) {
          // Before sleeping, outside the lock, watch the queue for a moment.
          // Posts come in bursts (one per stream that a snapshot wakes); a
          // worker that is still watching takes the next task without the
          // poster having to wake it. One worker watches at a time: more
          // would only burn CPU between the tasks of a steady trickle.
          watching_ = true;
          UpdateWakeWantedLocked();
          mu_.Unlock();
          const auto until = std::chrono::steady_clock::now() + kWatch;
          for (unsigned spins = 1; queued_.load(std::memory_order_relaxed) == 0 &&
                                   posted_.load(std::memory_order_relaxed) == nullptr;
               ++spins) {
            Pause();
            // The clock is read now and then only: reading it costs more
            // than a pause.
            if (spins % kSpinsPerClock == 0 && std::chrono::steady_clock::now() >= until) break;
          }
          mu_.Lock();
          watching_ = false;
          UpdateWakeWantedLocked();
          watched = true;
          TakePostedLocked();
          continue;
        }
        if (!released && on_idle_) {
          // Nothing came: release per-thread caches, outside the lock.
          mu_.Unlock();
          on_idle_();
          mu_.Lock();
          released = true;
          TakePostedLocked();
          continue;
        }
        ++idle_;
        UpdateWakeWantedLocked();
        // The last look at the posts before sleeping: a post that did not
        // see `wake_wanted_` set is seen here.
        const bool waited = posted_.load(std::memory_order_seq_cst) == nullptr;
        if (waited) cv_.Wait(&mu_);
        --idle_;
        if (waited && wakeups_ > 0) --wakeups_;
        UpdateWakeWantedLocked();
        TakePostedLocked();
      }
      if (tasks_.empty()) {  // stopping and nothing left
        mu_.Unlock();
        break;
      }
      // A share of a long queue, so that the other workers get theirs.
      std::size_t take = std::clamp<std::size_t>(tasks_.size() / threads_, 1, kMaxBatch);
      for (std::size_t i = 0; i < take; ++i) {
        batch.push_back(std::move(tasks_.front()));
        tasks_.pop_front();
      }
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      // More work left and idle workers without a wake-up: pass one on,
      // unless a worker is watching the queue: it takes the rest (and passes
      // a wake-up on in turn), which saves a sleeper's wake-up per task in a
      // steady trickle of posts. A watcher clears `watching_` under mu_ and
      // looks at the queue under mu_ before it sleeps, so nothing is left.
      if (!tasks_.empty() && WakeWantedLocked()) {
        ++wakeups_;
        UpdateWakeWantedLocked();
        cv_.Signal();
      }
      mu_.Unlock();
    }
    for (auto& task : batch) {
      task();
      task = nullptr;
    }
    batch.clear();
  }
  if (on_idle_) on_idle_();
}

}  // namespace ostrel::net
