#include "pkg/cache/response_queue.h"

#include <utility>

namespace pkg::cache {

bool ResponseQueue::Put(Response response) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (filled_) return false;
    filled_ = true;
    slot_.emplace(std::move(response));
    notify = std::move(notify_);
    notify_ = nullptr;
  }
  cv_.notify_all();
  // Outside the queue's lock, so the hook may take the answer at once.
  if (notify) notify();
  return true;
}

std::optional<Response> ResponseQueue::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Response> out = std::move(slot_);
  slot_.reset();
  return out;
}

std::optional<Response> ResponseQueue::Take(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return slot_.has_value(); });
  std::optional<Response> out = std::move(slot_);
  slot_.reset();
  return out;
}

bool ResponseQueue::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slot_.has_value();
}

void ResponseQueue::SetNotify(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!slot_.has_value()) {
      // Not answered yet, or the answer was already taken: in the latter case
      // the hook is never called, as no answer can follow.
      if (!filled_) notify_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

}  // namespace pkg::cache
