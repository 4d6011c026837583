// Name sets of requests checked against resource tables: used by the
// snapshot's consistency check and by the cache's answers, and the cache's
// table of interned name lists. Not part of the cache's interface.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "pkg/cache/resource.h"
#include "pkg/cache/response_queue.h"
#include "pkg/sync/mutex.h"

namespace ostrel::cache::internal {

// The set of the listed names (duplicates collapse).
StringSet NameSet(const google::protobuf::RepeatedPtrField<std::string>& names);
StringSet NameSet(const std::vector<std::string>& names);

// OK when every key of the table is in `names`; otherwise InvalidArgument
// "%q not listed" with the first missing key met. A null or empty table
// always passes.
absl::Status Superset(const StringSet& names, const ResourceTable* resources);

// The empty text, for functions that hand out references to texts.
const std::string& EmptyString();

// What a name list gets from one kind's table at one version: held back
// (`reason` not OK, no list), or the list of its answer.
struct NamedAnswer {
  absl::Status reason;
  std::shared_ptr<const ResourceList> list;
};

// One distinct list of resource names, in the order of the requests that
// list it, with its set; shared by the watches and answers of all these
// requests. Besides, per kind, it remembers its last answer, so that the
// streams that name the same resources are answered from one table and
// version with one list (and one encoded body) and one hold-back check.
// The names never change; the remembered answers are thread-safe.
class NameList {
 public:
  explicit NameList(const google::protobuf::RepeatedPtrField<std::string>& names)
      : names_(names), set_(NameSet(names_)) {}

  const ResourceNames& names() const { return names_; }
  // Built like NameSet(names()), hence iterated in the same order.
  const StringSet& set() const { return set_; }

  // The answer of kind `kind` from `table` at `version`: the one remembered
  // for this very table and version while its list lives (or while it is a
  // hold-back), otherwise `compute()`, which is then remembered. The list is
  // held weakly: once no response holds it, it is built again.
  template <typename Compute>
  NamedAnswer Answer(std::size_t kind, const std::shared_ptr<const ResourceTable>& table,
                     const std::string& version, Compute&& compute) const ABSL_LOCKS_EXCLUDED(mu_) {
    {
      // Shared: the streams and fetches of one list read its answer
      // together without waiting for each other.
      sync::ReaderMutexLock lock(&mu_);
      if (auto kept = Remembered(memo_[kind], table, version)) return *std::move(kept);
    }
    sync::WriterMutexLock lock(&mu_);
    Memo& m = memo_[kind];
    // Another may have remembered it meanwhile.
    if (auto kept = Remembered(m, table, version)) return *std::move(kept);
    NamedAnswer answer = compute();
    m.table = table;
    m.version = version;
    m.reason = answer.reason;
    m.list = answer.list;
    return answer;
  }

 private:
  struct Memo {
    std::weak_ptr<const ResourceTable> table;
    std::string version;
    absl::Status reason;
    std::weak_ptr<const ResourceList> list;
  };

  // The memo's answer when it is for this very table and version and still
  // at hand.
  static std::optional<NamedAnswer> Remembered(const Memo& m,
                                               const std::shared_ptr<const ResourceTable>& table,
                                               const std::string& version) {
    // The same control block means the same table object: a weak reference
    // keeps the block, so no later table can share it.
    const bool same_table =
        !m.table.owner_before(table) && !table.owner_before(m.table) && !m.table.expired();
    if (!same_table || m.version != version) return std::nullopt;
    if (!m.reason.ok()) return NamedAnswer{m.reason, nullptr};
    if (auto list = m.list.lock()) return NamedAnswer{absl::OkStatus(), std::move(list)};
    return std::nullopt;
  }

  const ResourceNames names_;
  const StringSet set_;
  // A leaf lock: nothing else is taken while it is held (`compute` only
  // reads the table).
  mutable sync::SharedMutex mu_;
  mutable std::array<Memo, kNumResponseTypes> memo_ ABSL_GUARDED_BY(mu_);
};

// The interned name lists: Intern gives every equal list of names the same
// NameList. The table holds its lists weakly; a list lives while a watch or
// response holds it, and forgotten lists are swept as the table grows, so
// its size stays within twice the live lists (plus a constant). Thread-safe;
// its lock is a leaf.
class NameTable {
 public:
  // Null for an empty list.
  std::shared_ptr<const NameList> Intern(
      const google::protobuf::RepeatedPtrField<std::string>& names) ABSL_LOCKS_EXCLUDED(mu_);

  // Number of entries, dead or alive (for tests).
  std::size_t size() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  static constexpr std::size_t kMinPurgeAt = 64;

  mutable sync::SharedMutex mu_;
  std::unordered_multimap<std::size_t, std::weak_ptr<const NameList>> lists_ ABSL_GUARDED_BY(mu_);
  std::size_t purge_at_ ABSL_GUARDED_BY(mu_) = kMinPurgeAt;
};

}  // namespace ostrel::cache::internal
