#include "pkg/cache/internal/names.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "absl/hash/hash.h"
#include "pkg/log/format.h"

namespace ostrel::cache::internal {

StringSet NameSet(const google::protobuf::RepeatedPtrField<std::string>& names) {
  return StringSet(names.begin(), names.end());
}

StringSet NameSet(const std::vector<std::string>& names) {
  return StringSet(names.begin(), names.end());
}

absl::Status Superset(const StringSet& names, const ResourceTable* resources) {
  if (resources == nullptr) return absl::OkStatus();
  // The table is unordered, so which of several unlisted names gets reported is not fixed.
  for (const auto& [name, entry] : *resources) {
    if (names.find(name) == names.end()) {
      return absl::InvalidArgumentError(ostrel::log::Format("%q not listed", name));
    }
  }
  return absl::OkStatus();
}

const std::string& EmptyString() {
  // Allocated once and never freed, so returned references stay valid even during static
  // destruction.
  static const std::string* const empty = new std::string();
  return *empty;
}

namespace {

// Combined name by name, so that hashing a request's names allocates nothing.
std::size_t HashNames(const google::protobuf::RepeatedPtrField<std::string>& names) {
  std::size_t hash = absl::HashOf(names.size());
  for (const std::string& name : names) hash = absl::HashOf(hash, std::string_view(name));
  return hash;
}

bool SameNames(const ResourceNames& a, const google::protobuf::RepeatedPtrField<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::shared_ptr<const NameList> NameTable::Intern(
    const google::protobuf::RepeatedPtrField<std::string>& names) {
  if (names.empty()) return nullptr;
  const std::size_t hash = HashNames(names);
  auto find = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu_) -> std::shared_ptr<const NameList> {
    auto range = lists_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
      if (auto list = it->second.lock(); list && SameNames(list->names(), names)) return list;
    }
    return nullptr;
  };
  {
    // Shared: the many requests of one list (a fleet polling the same
    // names) look it up together without waiting for each other.
    sync::ReaderMutexLock lock(&mu_);
    if (auto list = find()) return list;
  }
  // Copied without the lock; a list interned meanwhile wins.
  auto made = std::make_shared<const NameList>(names);
  sync::WriterMutexLock lock(&mu_);
  if (auto list = find()) return list;
  if (lists_.size() >= purge_at_) {
    for (auto it = lists_.begin(); it != lists_.end();) {
      it = it->second.expired() ? lists_.erase(it) : std::next(it);
    }
    purge_at_ = std::max(kMinPurgeAt, 2 * lists_.size());
  }
  lists_.emplace(hash, made);
  return made;
}

std::size_t NameTable::size() const {
  sync::ReaderMutexLock lock(&mu_);
  return lists_.size();
}

}  // namespace ostrel::cache::internal
