// A fixed pool of worker threads running posted tasks in FIFO order.
#ifndef PKG_SERVER_EXECUTOR_H_
#define PKG_SERVER_EXECUTOR_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pkg::server {

class Executor {
 public:
  // `threads` workers; 0 picks the number of hardware threads (at least 4).
  explicit Executor(std::size_t threads);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Runs the tasks still queued, then joins the workers.
  ~Executor();

  // Never blocks beyond a short critical section; safe from any thread.
  void Post(std::function<void()> task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace pkg::server

#endif  // PKG_SERVER_EXECUTOR_H_
