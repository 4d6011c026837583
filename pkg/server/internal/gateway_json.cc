#include "pkg/server/internal/gateway_json.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace ostrel::server {
namespace {

// Multiplier of the hash that combines the parts of an answer's key.
constexpr std::size_t kHashMultiplier = 1000003u;

// Calls `f` with the shared encoding of every resource of the answer, in the
// answer's order. False (and `f` not called) when some resource has no
// shared encoding or the answer carries bytes of its own: such an answer
// cannot be recognised again.
template <class F>
bool ForEachEncoding(const Answer& answer, F&& f) {
  if (answer.ResourceMarshaled) return false;
  if (!answer.Resources) return true;  // no resources: nothing to key on
  const auto& entries = answer.Resources->entries();
  for (const auto& e : entries) {
    if (e.encoded() == nullptr) return false;
  }
  for (const auto& e : entries) f(e.encoded());
  return true;
}

// True when both share one control block: for a live `b`, the same object.
template <class T>
bool SameOwner(const std::weak_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

bool GatewayJsonCache::Keepable(const Answer& answer) {
  return ForEachEncoding(answer, [](const auto&) {});
}

std::size_t GatewayJsonCache::Hash(const Answer& answer, std::string_view type_url) {
  std::size_t hash = std::hash<std::string_view>()(type_url);
  hash = hash * kHashMultiplier ^ std::hash<std::string_view>()(answer.Version);
  ForEachEncoding(answer, [&hash](const std::shared_ptr<const std::string>& e) {
    hash = hash * kHashMultiplier ^ std::hash<const void*>()(e.get());
  });
  return hash;
}

bool GatewayJsonCache::Entry::Matches(const Answer& answer, std::string_view url) const {
  if (type_url != url || version != answer.Version) return false;
  std::size_t i = 0;
  bool same = true;
  const bool keepable = ForEachEncoding(answer, [&](const std::shared_ptr<const std::string>& e) {
    same = same && i < keys.size() && keys[i] == e.get() && SameOwner(parts[i], e);
    ++i;
  });
  return keepable && same && i == keys.size();
}

bool GatewayJsonCache::Entry::SameList(const Answer& answer, std::string_view url) const {
  // An entry is kept only for an answer whose list gave every encoding, so
  // the same live list gives the same encodings in the same order.
  return answer.Resources != nullptr && !answer.ResourceMarshaled &&
         SameOwner(list, answer.Resources) && type_url == url && version == answer.Version;
}

bool GatewayJsonCache::Entry::Alive() const {
  return std::none_of(parts.begin(), parts.end(), [](const auto& p) { return p.expired(); });
}

std::shared_ptr<const JsonReply> GatewayJsonCache::Find(const Answer& answer,
                                                        std::string_view type_url,
                                                        bool need_message) {
  std::shared_ptr<const Entry> candidate;
  {
    // Shared: the many fetches of one answer find its reply together.
    sync::ReaderMutexLock lock(&mu_);
    for (const auto& e : entries_) {
      if (e->SameList(answer, type_url)) {
        candidate = e;
        break;
      }
    }
  }
  if (!candidate) {
    const std::size_t hash = Hash(answer, type_url);
    {
      sync::ReaderMutexLock lock(&mu_);
      for (const auto& e : entries_) {
        if (e->hash == hash) {
          candidate = e;
          break;
        }
      }
    }
    // Entries are immutable: the full comparison needs no lock. The answer
    // holds its encodings alive while it runs.
    if (!candidate || !candidate->Matches(answer, type_url)) return nullptr;
  }
  if (need_message && !candidate->reply->message) return nullptr;
  // An entry that is already the latest used keeps its mark, so that the
  // fetches of one hot answer do not all write the shared use count.
  if (candidate->last_use.load(std::memory_order_relaxed) !=
      clock_.load(std::memory_order_relaxed)) {
    candidate->last_use.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
  }
  return candidate->reply;
}

void GatewayJsonCache::Insert(const Answer& answer, std::string_view type_url,
                              std::shared_ptr<const DiscoveryResponse> message,
                              std::shared_ptr<const std::string> json) {
  if (!json || !Keepable(answer) || max_entries_ == 0) return;
  auto entry = std::make_shared<Entry>();
  entry->hash = Hash(answer, type_url);
  entry->type_url = std::string(type_url);
  entry->version = answer.Version;
  entry->list = answer.Resources;
  std::size_t bytes = sizeof(Entry) + json->size() + entry->version.size();
  ForEachEncoding(answer, [&](const std::shared_ptr<const std::string>& e) {
    entry->keys.push_back(e.get());
    entry->parts.push_back(e);
    bytes += sizeof(const std::string*) + sizeof(std::weak_ptr<const std::string>);
    // The response holds a copy of every encoding in its own Any.
    if (message) bytes += e->size() + type_url.size() + 64;
  });
  if (bytes > max_bytes_) return;
  entry->bytes = bytes;
  entry->reply = std::make_shared<const JsonReply>(JsonReply{std::move(message), std::move(json)});
  entry->last_use.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);

  std::vector<std::shared_ptr<const Entry>> dropped;  // freed outside the lock
  sync::WriterMutexLock lock(&mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool same = (*it)->hash == entry->hash && (*it)->Matches(answer, type_url);
    if (same || !(*it)->Alive()) {
      bytes_ -= (*it)->bytes;
      dropped.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (!entries_.empty() &&
         (entries_.size() >= max_entries_ || bytes_ + entry->bytes > max_bytes_)) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a->last_use.load(std::memory_order_relaxed) <
                 b->last_use.load(std::memory_order_relaxed);
        });
    bytes_ -= (*oldest)->bytes;
    dropped.push_back(std::move(*oldest));
    entries_.erase(oldest);
  }
  bytes_ += entry->bytes;
  entries_.push_back(std::move(entry));
}

std::size_t GatewayJsonCache::size() const {
  sync::ReaderMutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace ostrel::server
