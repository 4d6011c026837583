// A fixed pool of worker threads running posted tasks in FIFO order.
#ifndef PKG_NET_EXECUTOR_H_
#define PKG_NET_EXECUTOR_H_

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
  void Work() ABSL_LOCKS_EXCLUDED(mu_);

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
  // Started by the constructor, joined by the destructor.
  std::vector<std::thread> workers_;
};

}  // namespace ostrel::net

#endif  // PKG_NET_EXECUTOR_H_
