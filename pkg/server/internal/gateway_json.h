// The gateway's JSON replies, kept per cache answer so that the many fetches
// answered from one snapshot print it once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/server/callbacks.h"
#include "pkg/server/internal/fetch.h"
#include "pkg/sync/mutex.h"

namespace ostrel::server {

// A kept reply: the converted response and its JSON text, both immutable.
struct JsonReply {
  // Null when it was kept for a server without hooks, which never shows the
  // response to anyone.
  std::shared_ptr<const DiscoveryResponse> message;
  std::shared_ptr<const std::string> json;
};

// JSON texts of gateway responses keyed by what makes a response: the type
// URL, the answer's version and the identity of every encoded resource in
// the answer's order. The encodings are immutable and shared by all the
// answers of one snapshot; an entry holds weak references to them, so a
// live encoding that shares the entry's ownership is provably the very bytes
// the entry was printed from. Answers that carry bytes of their own (marshaled
// resources, a resource without a shared encoding) are never kept. The
// resource lists are immutable and shared too: an answer whose list is the
// very list an entry was printed from (by shared ownership, as for the
// encodings) is recognised by that alone, without comparing every encoding.
//
// Bounded: at most `max_entries` entries and `max_bytes` bytes of kept texts
// and responses; the least recently used entry goes first, and entries whose
// encodings are gone are dropped when a new one arrives. Safe for concurrent
// use.
class GatewayJsonCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 32;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{64} << 20;

  explicit GatewayJsonCache(std::size_t max_entries = kDefaultMaxEntries,
                            std::size_t max_bytes = kDefaultMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  GatewayJsonCache(const GatewayJsonCache&) = delete;
  GatewayJsonCache& operator=(const GatewayJsonCache&) = delete;

  // Whether replies to this answer can be kept at all.
  static bool Keepable(const Answer& answer);

  // The reply kept for the answer with that type URL; null when none is kept,
  // or when `need_message` and the kept reply has no response.
  std::shared_ptr<const JsonReply> Find(const Answer& answer, std::string_view type_url,
                                        bool need_message) ABSL_LOCKS_EXCLUDED(mu_);

  // Keeps the reply for the answer (Keepable answers only; others and replies
  // larger than the byte budget are ignored). `message` may be null.
  void Insert(const Answer& answer, std::string_view type_url,
              std::shared_ptr<const DiscoveryResponse> message,
              std::shared_ptr<const std::string> json) ABSL_LOCKS_EXCLUDED(mu_);

  // Number of entries currently kept (for tests).
  std::size_t size() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    std::size_t hash = 0;
    std::string type_url;
    std::string version;
    std::vector<const std::string*> keys;
    std::vector<std::weak_ptr<const std::string>> parts;
    // The list the entry was printed from (null when the answer had none).
    std::weak_ptr<const cache::ResourceList> list;
    std::size_t bytes = 0;
    std::shared_ptr<const JsonReply> reply;
    mutable std::atomic<uint64_t> last_use{0};

    bool Matches(const Answer& answer, std::string_view type_url) const;
    // Matches, known from the answer's list being the entry's own.
    bool SameList(const Answer& answer, std::string_view type_url) const;
    bool Alive() const;
  };

  static std::size_t Hash(const Answer& answer, std::string_view type_url);

  // Constant after construction.
  const std::size_t max_entries_;
  const std::size_t max_bytes_;

  // The use count that orders the entries by their last use.
  std::atomic<uint64_t> clock_{0};

  // State below is guarded by mu_ (an entry itself is immutable, but for
  // its atomic last use).
  mutable sync::SharedMutex mu_;
  std::vector<std::shared_ptr<const Entry>> entries_ ABSL_GUARDED_BY(mu_);
  std::size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel::server
