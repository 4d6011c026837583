// The answer to one request and the one-slot queue that carries it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/api/v2/discovery.pb.h"
#include "pkg/cache/resource.h"

namespace pkg::cache {

// What the cache hands back for one request.
struct Response {
  // The request answered.
  ostrel::api::v2::DiscoveryRequest Request;
  // The snapshot's version for the requested kind.
  std::string Version;
  // True when MarshaledResources holds the answer instead of Resources; the
  // snapshot cache always leaves it false.
  bool ResourceMarshaled = false;
  // The resources answered, in no particular order.
  std::vector<ResourcePtr> Resources;
  // Encoded resources, used only when ResourceMarshaled is true.
  std::vector<std::string> MarshaledResources;
  // Parallel to Resources: the deterministic encoding made once when the
  // snapshot was built, shared by every response of that snapshot. An entry
  // is null when the resource could not be encoded; MarshalResource of the
  // resource then gives the error.
  std::vector<std::shared_ptr<const std::string>> Encoded;
};

// A queue with room for exactly one Response that receives at most one answer
// in its life. Put never blocks, so the cache never waits on a slow consumer.
class ResponseQueue {
 public:
  ResponseQueue() = default;
  ResponseQueue(const ResponseQueue&) = delete;
  ResponseQueue& operator=(const ResponseQueue&) = delete;

  // Stores the answer; false (and the answer dropped) when the queue already
  // received one. Runs the notify hook, if set, after storing.
  bool Put(Response response);

  // Takes the answer if it is there.
  std::optional<Response> TryTake();

  // Waits at most `timeout` for the answer and takes it.
  std::optional<Response> Take(std::chrono::milliseconds timeout);

  // True while an answer waits to be taken.
  bool Ready() const;

  // Consumer hook, called once: right after the Put (on the putting thread,
  // while cache locks are held, so it must be cheap and must not call into the
  // cache), or at once when an answer already waits. Replaces an earlier hook
  // that has not run yet.
  void SetNotify(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Response> slot_;
  bool filled_ = false;
  std::function<void()> notify_;
};

// What CreateWatch gives: the queue of the answer and the cancel function,
// empty when the request was answered (or deliberately left unanswered) at
// once and no watch was filed.
struct Watch {
  std::shared_ptr<ResponseQueue> queue;
  std::function<void()> cancel;
};

}  // namespace pkg::cache
