/*
 * Keeps one process-wide, mutex-guarded map from a message type's full name to its encoder, which
 * Register fills and Find reads.
 */
#include "pkg/proto/order/order.h"

#include <string>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "pkg/sync/mutex.h"

namespace ostrel::proto::order {
namespace {

// The registered encoders: filled while libraries load, read when plans are
// built. Never freed.
class Encoders {
 public:
  void Add(std::initializer_list<Registration> encoders) ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    // emplace keeps an existing entry, so the first registration of a name wins.
    for (const Registration& r : encoders) by_name_.emplace(r.full_name, r.encoder);
  }
  Encoder Find(std::string_view full_name) const ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    auto it = by_name_.find(std::string(full_name));
    return it == by_name_.end() ? nullptr : it->second;
  }

 private:
  mutable sync::Mutex mu_;
  std::unordered_map<std::string, Encoder> by_name_ ABSL_GUARDED_BY(mu_);
};

Encoders& All() {
  // Built on the first call, so static initializers in other files may register in whatever order
  // they run.
  static Encoders* encoders = new Encoders();
  return *encoders;
}

}  // namespace

bool Register(std::initializer_list<Registration> encoders) {
  All().Add(encoders);
  return true;
}

Encoder Find(std::string_view full_name) { return All().Find(full_name); }

}  // namespace ostrel::proto::order
