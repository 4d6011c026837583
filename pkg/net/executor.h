// A fixed pool of worker threads running posted tasks in FIFO order.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/sync/mutex.h"

namespace ostrel::net {

// Tasks start in the order they were posted; a worker takes several queued
// tasks at once when the queue is long, and one worker that runs out of
// tasks watches the queue for a moment before it sleeps (the others sleep at
// once), so a burst of posts (one per stream woken by a snapshot) costs few
// lock hand-overs and few wake-ups: a post, or a worker that leaves tasks
// queued, wakes a sleeping worker only when none is watching the queue. A
// task that blocks holds back at most the others of its worker's batch:
// tasks queued after it go to the other workers. Safe for concurrent use.
//
// A post takes no lock unless a worker sleeps for want of tasks: it pushes
// the task onto a list that the workers move into the queue under the
// pool's lock, in the order of the posts. So the threads that post many
// tasks (gRPC's, one task per stream event) do not queue for the lock with
// the workers that take them.
//
// The pool's lock comes last in any lock order: Post may be called with
// other locks held (a discovery stream's, when a watch answer wakes it), and
// the pool calls out (tasks, `on_idle`) with its own lock released.
class Executor {
 public:
  // Fewest workers that `threads` 0 gives.
  static constexpr std::size_t kMinDefaultThreads = 4;

  // `threads` workers; 0 picks the number of hardware threads (at least
  // kMinDefaultThreads).
  // `on_idle`, when set, runs on a worker each time it is about to sleep for
  // want of tasks (and once before it exits), outside the pool's lock; it may
  // release per-thread caches.
  explicit Executor(std::size_t threads, std::function<void()> on_idle = nullptr);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Runs the tasks still queued, then joins the workers.
  ~Executor();

  // Never blocks beyond a short critical section; safe from any thread.
  void Post(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_);
  // Posts every task of `tasks` in order, in one critical section.
  void PostMany(std::vector<std::function<void()>> tasks) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // A posted task not yet in the queue.
  struct Posted {
    std::function<void()> task;
    Posted* next;  // the one posted before it
  };

  void Work() ABSL_LOCKS_EXCLUDED(mu_);
  // Moves the posted tasks into the queue, oldest first.
  void TakePostedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether a post must wake a sleeper: some worker waits without a wake-up
  // coming and none watches the queue. Mirrored into `wake_wanted_` for the
  // posts that take no lock.
  bool WakeWantedLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return idle_ > wakeups_ && !watching_;
  }
  void UpdateWakeWantedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    wake_wanted_.store(WakeWantedLocked(), std::memory_order_seq_cst);
  }

  // Constant after construction.
  const std::function<void()> on_idle_;
  std::size_t threads_ = 0;

  // State below is guarded by mu_.
  sync::Mutex mu_;
  sync::CondVar cv_;  // signalled when tasks arrive or the pool stops
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  // Workers waiting for tasks, and wake-ups sent to them not yet taken: a
  // post wakes a worker only when some waiting worker has none coming.
  std::size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t wakeups_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // A worker is watching the queue before it sleeps (at most one does).
  bool watching_ ABSL_GUARDED_BY(mu_) = false;

  // The queue's length as last seen under mu_, for the workers that watch
  // the queue without the lock before they sleep.
  std::atomic<std::size_t> queued_{0};
  // Tasks posted and not yet queued, the newest first; pushed without the
  // lock, taken under it.
  std::atomic<Posted*> posted_{nullptr};
  // WakeWantedLocked() as of the last change. A post reads it after pushing
  // its task, and a worker sets it before its last look at `posted_` when
  // it goes to sleep: one of the two sees the other (both are sequentially
  // consistent), so no task is left without a worker.
  std::atomic<bool> wake_wanted_{false};
  // Started by the constructor, joined by the destructor.
  std::vector<std::thread> workers_;
};

}  // namespace ostrel::net
