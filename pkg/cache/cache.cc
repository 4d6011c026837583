#include "pkg/cache/cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

#include <google/protobuf/unknown_field_set.h>
#include "absl/base/thread_annotations.h"

#include "absl/strings/cord.h"
#include "pkg/cache/internal/names.h"
#include "pkg/log/format.h"
#include "pkg/log/logger.h"
#include "pkg/log/raw.h"
#include "pkg/sync/mutex.h"

namespace ostrel::cache {
namespace {

using ::ostrel::api::v2::DiscoveryRequest;
using ::ostrel::api::v2::core::Node;

constexpr char kSkipFetchMessage[] = "skip fetch: version up to date";
constexpr char kSkipFetchPayload[] = "ostrel.cache/skip-fetch";

const Node* NodeOf(const DiscoveryRequest& request) {
  return request.has_node() ? &request.node() : nullptr;
}

// A request as the cache keeps it: the request less its resource names, and
// the names interned, so that the watches of requests that name the same
// resources share one copy of the names and their answers.
struct HeldRequest {
  std::shared_ptr<const DiscoveryRequest> rest;
  std::shared_ptr<const internal::NameList> names;  // null: the request names none

  const std::string& type_url() const { return rest->type_url(); }
  const std::string& version_info() const { return rest->version_info(); }
  const google::protobuf::RepeatedPtrField<std::string>& resource_names() const {
    return names ? names->names() : rest->resource_names();
  }
  AnsweredRequest Answered() const {
    if (!names) return AnsweredRequest(rest, nullptr);
    return AnsweredRequest(rest, std::shared_ptr<const ResourceNames>(names, &names->names()));
  }
};

// Every field of the request but its resource names, unknown fields
// included.
std::shared_ptr<const DiscoveryRequest> WithoutNames(const DiscoveryRequest& request) {
  auto rest = std::make_shared<DiscoveryRequest>();
  rest->set_version_info(request.version_info());
  if (request.has_node()) *rest->mutable_node() = request.node();
  rest->set_type_url(request.type_url());
  rest->set_response_nonce(request.response_nonce());
  if (request.has_error_detail()) *rest->mutable_error_detail() = request.error_detail();
  const google::protobuf::Reflection* reflection = request.GetReflection();
  const google::protobuf::UnknownFieldSet& unknown = reflection->GetUnknownFields(request);
  if (!unknown.empty()) reflection->MutableUnknownFields(rest.get())->MergeFrom(unknown);
  return rest;
}

// One open watch: the request it was opened for and the queue of its answer.
struct ResponseWatch {
  HeldRequest request;
  std::shared_ptr<ResponseQueue> queue;
};

// A stored snapshot with, per kind, the list of all its resources, shared
// by every answer that gives all of them.
struct StoredSnapshot {
  Snapshot snapshot;
  std::array<std::shared_ptr<const ResourceList>, kNumResponseTypes> whole;
};

// The lists of all resources already made, by table, kind and version, so
// that snapshots sharing a table (one snapshot stored for many nodes) share
// its list too. An entry is used only while its table and its list live:
// then the table's address cannot belong to another table. Not thread-safe:
// the cache uses it under its lock, held exclusively.
class WholeLists {
 public:
  std::shared_ptr<const ResourceList> Get(const std::shared_ptr<const ResourceTable>& table,
                                          std::size_t kind, const std::string& version) {
    if (entries_.size() >= purge_at_) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.list.expired() || it->second.table.expired() ? entries_.erase(it)
                                                                     : std::next(it);
      }
      purge_at_ = std::max(kMinPurgeAt, 2 * entries_.size());
    }
    auto range = entries_.equal_range(table.get());
    for (auto it = range.first; it != range.second; ++it) {
      const Entry& e = it->second;
      if (e.kind != kind || e.version != version || e.table.lock() != table) continue;
      if (auto list = e.list.lock()) return list;
    }
    std::vector<ResourceEntry> entries;
    entries.reserve(table->size());
    for (const auto& [name, entry] : *table) entries.push_back(entry);
    std::shared_ptr<const ResourceList> list =
        NewResourceList(std::move(entries), /*with_body=*/true, version,
                        TypeURLOf(static_cast<ResponseType>(kind)));
    entries_.emplace(table.get(), Entry{table, kind, version, list});
    return list;
  }

 private:
  struct Entry {
    std::weak_ptr<const ResourceTable> table;
    std::size_t kind;
    std::string version;
    std::weak_ptr<const ResourceList> list;
  };
  // The table is swept of dead entries when it reaches purge_at_ entries,
  // and purge_at_ then becomes twice the survivors, at least kMinPurgeAt.
  static constexpr std::size_t kMinPurgeAt = 64;

  std::unordered_multimap<const ResourceTable*, Entry> entries_;
  std::size_t purge_at_ = kMinPurgeAt;
};

StoredSnapshot Store(Snapshot snapshot, WholeLists& lists) {
  StoredSnapshot out;
  out.snapshot = std::move(snapshot);
  for (std::size_t k = 0; k < kNumResponseTypes; ++k) {
    const Resources& slot = out.snapshot.Resources[k];
    if (slot.Items) out.whole[k] = lists.Get(slot.Items, k, slot.Version);
  }
  return out;
}

// The kind's list of all resources for a type URL; null for UnknownType.
const std::shared_ptr<const ResourceList>& WholeList(const StoredSnapshot& stored,
                                                     std::string_view type_url) {
  static const std::shared_ptr<const ResourceList> kNone;
  const ResponseType type = GetResponseType(type_url);
  if (type == ResponseType::UnknownType) return kNone;
  return stored.whole[static_cast<std::size_t>(type)];
}

// The resources of the table that `names` name. Fewer names than resources
// are looked up in the order of the set instead of walking the table; the
// result is the same set of resources.
std::vector<ResourceEntry> NamedEntries(const StringSet& names, const ResourceTable& resources) {
  std::vector<ResourceEntry> entries;
  if (names.size() < resources.size()) {
    entries.reserve(names.size());
    for (const auto& name : names) {
      auto it = resources.find(name);
      if (it != resources.end()) entries.push_back(it->second);
    }
  } else {
    entries.reserve(resources.size());
    for (const auto& [name, entry] : resources) {
      if (names.count(name) != 0) entries.push_back(entry);
    }
  }
  return entries;
}

// The response for a request from the kind's table: the named resources, or
// all of them (the shared list) when the request names none.
Response CreateResponse(DiscoveryRequest request, const ResourceTable* resources,
                        const std::shared_ptr<const ResourceList>& whole,
                        const std::string& version) {
  Response out;
  out.Version = version;
  if (resources != nullptr) {
    if (request.resource_names_size() > 0) {
      out.Resources =
          NewResourceList(NamedEntries(internal::NameSet(request.resource_names()), *resources),
                          /*with_body=*/false, version, request.type_url());
    } else {
      out.Resources = whole;
    }
  }
  out.Request = std::move(request);
  return out;
}

// The answer of the kind's table for a name list: in aggregated mode held
// back unless the names cover the table, then all of it; otherwise the named
// resources, in the order CreateResponse gives them, with their response
// body. Names that cover the table get the shared list of all resources
// (the same resources in the same order).
internal::NamedAnswer ComputeNamedAnswer(bool ads, const internal::NameList& names,
                                         const ResourceTable& resources,
                                         const std::shared_ptr<const ResourceList>& whole,
                                         const std::string& version, std::string_view type_url) {
  const StringSet& set = names.set();
  if (ads) {
    absl::Status status = internal::Superset(set, &resources);
    if (!status.ok()) return internal::NamedAnswer{std::move(status), nullptr};
    return internal::NamedAnswer{absl::OkStatus(), whole};
  }
  std::vector<ResourceEntry> entries = NamedEntries(set, resources);
  if (entries.size() == resources.size() && whole) {
    return internal::NamedAnswer{absl::OkStatus(), whole};
  }
  return internal::NamedAnswer{
      absl::OkStatus(), NewResourceList(std::move(entries), /*with_body=*/true, version, type_url)};
}

// The answers of the latest named fetches, so that fetches that name the
// same resources again (proxies polling the gateway) share one answer
// through their name list's memo instead of building a list each time: an
// answer kept here keeps its name list, and so the memo, alive. At most
// kKept answers, the oldest going first, and only for name lists of at most
// kMaxNameBytes, so that what a client's requests can keep alive stays
// small; answers whose table is gone are dropped whenever another is kept.
// Thread-safe; its lock is a leaf.
class RecentFetches {
 public:
  void Keep(std::shared_ptr<const internal::NameList> names,
            const std::shared_ptr<const ResourceTable>& table,
            std::shared_ptr<const ResourceList> list) ABSL_LOCKS_EXCLUDED(mu_) {
    std::size_t bytes = 0;
    for (const std::string& name : names->names()) bytes += name.size();
    if (bytes > kMaxNameBytes) return;
    sync::MutexLock lock(&mu_);
    kept_.erase(
        std::remove_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.table.expired(); }),
        kept_.end());
    if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    kept_.push_back(Kept{std::move(names), table, std::move(list)});
  }

 private:
  static constexpr std::size_t kKept = 256;
  static constexpr std::size_t kMaxNameBytes = std::size_t{16} << 10;
  struct Kept {
    std::shared_ptr<const internal::NameList> names;
    std::weak_ptr<const ResourceTable> table;
    std::shared_ptr<const ResourceList> list;
  };
  sync::Mutex mu_;
  std::vector<Kept> kept_ ABSL_GUARDED_BY(mu_);  // oldest first
};

// Defined after the cache, whose lock its lock-order annotation names.
class NodeStatus;

// The SnapshotCache of NewSnapshotCache.
class SnapshotCacheImpl final : public SnapshotCache,
                                public std::enable_shared_from_this<SnapshotCacheImpl> {
 public:
  SnapshotCacheImpl(bool ads, std::shared_ptr<NodeHash> hash,
                    std::shared_ptr<ostrel::log::Logger> logger)
      : log_(std::move(logger)), ads_(ads), hash_(std::move(hash)) {}

  absl::Status SetSnapshot(const std::string& node, Snapshot snapshot) override
      ABSL_LOCKS_EXCLUDED(mu_);
  absl::StatusOr<Snapshot> GetSnapshot(const std::string& node) override ABSL_LOCKS_EXCLUDED(mu_);
  void ClearSnapshot(const std::string& node) override ABSL_LOCKS_EXCLUDED(mu_);
  Watch CreateWatch(const DiscoveryRequest& request) override ABSL_LOCKS_EXCLUDED(mu_);
  absl::StatusOr<Response> Fetch(const void* ctx, const DiscoveryRequest& request) override
      ABSL_LOCKS_EXCLUDED(mu_);
  std::shared_ptr<const StatusInfo> GetStatusInfo(const std::string& node) override
      ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<std::string> GetStatusKeys() override ABSL_LOCKS_EXCLUDED(mu_);
  uint64_t FetchGeneration() const override { return generation_.load(std::memory_order_acquire); }

 private:
  // Names mu_ in its lock-order annotation; it uses nothing else of the cache.
  friend class NodeStatus;

  int64_t NextWatchId() { return watch_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Runs with mu_ held shared or exclusive: it only reads the tables, and the
  // record's own lock orders its changes to the record.
  Watch CreateWatchLocked(const std::string& key, NodeStatus& status,
                          const DiscoveryRequest& request, HeldRequest held)
      ABSL_SHARED_LOCKS_REQUIRED(mu_);

  // Answers a request into its queue from the stored snapshot, or, in
  // aggregated mode, holds the answer back when the request names some but
  // not all of the kind's resources.
  void Respond(const HeldRequest& request, ResponseQueue& queue, const StoredSnapshot& stored,
               const std::string& version);

  std::function<void()> CancelWatch(const std::string& key, int64_t id);
  void Cancel(const std::string& key, int64_t id) ABSL_LOCKS_EXCLUDED(mu_);

  // Constant after construction.
  const std::shared_ptr<ostrel::log::Logger> log_;
  const bool ads_;
  const std::shared_ptr<NodeHash> hash_;

  // Source of watch ids; changed only atomically.
  std::atomic<int64_t> watch_count_{0};

  // First in the order of locks (see cache.h). State below is guarded by mu_:
  // exclusive to change the tables, shared to read them.
  sync::SharedMutex mu_;
  std::unordered_map<std::string, StoredSnapshot> snapshots_ ABSL_GUARDED_BY(mu_);
  WholeLists whole_lists_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<NodeStatus>> status_ ABSL_GUARDED_BY(mu_);

  // The requests' name lists; its own lock is a leaf.
  internal::NameTable names_;
  // Keeps the answers of recent named fetches alive; a leaf lock.
  RecentFetches recent_fetches_;
  // Advanced under mu_ by every change of the stored snapshots, before the
  // lock is released; never 0.
  std::atomic<uint64_t> generation_{1};
};

// The status record of one node: its open watches, of all kinds and streams,
// and the time of its last watch request. The cache changes it through the
// operations below, each of which takes the record's lock for its run.
class NodeStatus final : public StatusInfo {
 public:
  explicit NodeStatus(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::chrono::system_clock::time_point GetLastWatchRequestTime() const override
      ABSL_LOCKS_EXCLUDED(mu_) {
    sync::ReaderMutexLock lock(&mu_);
    return last_watch_request_time_;
  }
  std::shared_ptr<const Node> GetNode() const override { return node_; }
  int64_t GetNumWatches() const override ABSL_LOCKS_EXCLUDED(mu_) {
    sync::ReaderMutexLock lock(&mu_);
    return static_cast<int64_t>(watches_.size());
  }

  void SetLastWatchRequestTime(std::chrono::system_clock::time_point time)
      ABSL_LOCKS_EXCLUDED(mu_) {
    sync::WriterMutexLock lock(&mu_);
    last_watch_request_time_ = time;
  }

  void AddWatch(int64_t id, ResponseWatch watch) ABSL_LOCKS_EXCLUDED(mu_) {
    sync::WriterMutexLock lock(&mu_);
    watches_.emplace(id, std::move(watch));
  }

  // Removing an id that is not there (answered, cancelled) does nothing.
  void RemoveWatch(int64_t id) ABSL_LOCKS_EXCLUDED(mu_) {
    sync::WriterMutexLock lock(&mu_);
    watches_.erase(id);
  }

  // Calls `answer(id, watch)` for each open watch, in no particular order,
  // with the record locked for the whole walk, and removes every watch for
  // which it returns true.
  template <typename Answer>
  void RemoveAnsweredWatches(Answer&& answer) ABSL_LOCKS_EXCLUDED(mu_) {
    sync::WriterMutexLock lock(&mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      it = answer(it->first, it->second) ? watches_.erase(it) : std::next(it);
    }
  }

 private:
  // Constant after construction.
  const std::shared_ptr<const Node> node_;

  // Second in the order of locks: taken only after the cache's lock when
  // both are held; the getters take it alone.
  mutable sync::SharedMutex mu_ ABSL_ACQUIRED_AFTER(SnapshotCacheImpl::mu_);
  std::unordered_map<int64_t, ResponseWatch> watches_ ABSL_GUARDED_BY(mu_);
  // Zero (the clock's epoch) until the first CreateWatch.
  std::chrono::system_clock::time_point last_watch_request_time_ ABSL_GUARDED_BY(mu_){};
};

absl::Status SnapshotCacheImpl::SetSnapshot(const std::string& node, Snapshot snapshot) {
  sync::WriterMutexLock lock(&mu_);
  const StoredSnapshot& entry = snapshots_[node] = Store(std::move(snapshot), whole_lists_);
  generation_.fetch_add(1, std::memory_order_release);
  const Snapshot& stored = entry.snapshot;
  ostrel::log::WriteStderr("SET snapshot " + node + "\n");

  auto it = status_.find(node);
  if (it != status_.end()) {
    it->second->RemoveAnsweredWatches([&](int64_t id, ResponseWatch& watch) {
      const HeldRequest& request = watch.request;
      const std::string& version = stored.GetVersion(request.type_url());
      if (request.version_info() == version) return false;
      if (log_) {
        log_->Debugf("respond open watch %d%v with new version %q", id, request.resource_names(),
                     version);
      }
      Respond(request, *watch.queue, entry, version);
      return true;
    });
  }
  return absl::OkStatus();
}

absl::StatusOr<Snapshot> SnapshotCacheImpl::GetSnapshot(const std::string& node) {
  sync::ReaderMutexLock lock(&mu_);
  auto it = snapshots_.find(node);
  if (it == snapshots_.end()) {
    return absl::NotFoundError(ostrel::log::Format("no snapshot found for node %s", node));
  }
  return it->second.snapshot;
}

void SnapshotCacheImpl::ClearSnapshot(const std::string& node) {
  sync::WriterMutexLock lock(&mu_);
  snapshots_.erase(node);
  status_.erase(node);
  generation_.fetch_add(1, std::memory_order_release);
}

Watch SnapshotCacheImpl::CreateWatch(const DiscoveryRequest& request) {
  const std::string key = hash_->ID(NodeOf(request));
  HeldRequest held{WithoutNames(request), names_.Intern(request.resource_names())};
  {
    // The usual case, a node that already has a status record, needs the
    // tables only for reading: SetSnapshot and ClearSnapshot still exclude
    // it, and the record's own lock orders the watch table.
    sync::ReaderMutexLock lock(&mu_);
    auto it = status_.find(key);
    if (it != status_.end()) return CreateWatchLocked(key, *it->second, request, std::move(held));
  }
  sync::WriterMutexLock lock(&mu_);
  std::shared_ptr<NodeStatus>& status = status_[key];
  if (!status) {
    std::shared_ptr<const Node> node;
    if (request.has_node()) node = std::make_shared<const Node>(request.node());
    status = std::make_shared<NodeStatus>(std::move(node));
  }
  return CreateWatchLocked(key, *status, request, std::move(held));
}

absl::StatusOr<Response> SnapshotCacheImpl::Fetch(const void* /*ctx*/,
                                                  const DiscoveryRequest& request) {
  const std::string key = hash_->ID(NodeOf(request));
  sync::ReaderMutexLock lock(&mu_);
  auto it = snapshots_.find(key);
  if (it == snapshots_.end()) {
    return absl::NotFoundError(ostrel::log::Format("missing snapshot for %q", key));
  }
  const Snapshot& snapshot = it->second.snapshot;
  const std::string& version = snapshot.GetVersion(request.type_url());
  if (request.version_info() == version) {
    if (log_) log_->Warnf("skip fetch: version up to date");
    return SkipFetchError();
  }
  const std::string& type_url = request.type_url();
  const ResourceTable* resources = snapshot.GetResources(type_url);
  if (!ads_ && resources != nullptr && request.resource_names_size() > 0) {
    // The named resources, shared with every other request of the same
    // names at this table and version, fetches and watches alike: without
    // the aggregated hold-back the two give the same answer.
    HeldRequest held{WithoutNames(request), names_.Intern(request.resource_names())};
    const auto kind = static_cast<std::size_t>(GetResponseType(type_url));
    const std::shared_ptr<const ResourceTable>& table = snapshot.Resources[kind].Items;
    const std::shared_ptr<const ResourceList>& whole = WholeList(it->second, type_url);
    bool computed = false;
    internal::NamedAnswer answer = held.names->Answer(kind, table, version, [&] {
      computed = true;
      return ComputeNamedAnswer(/*ads=*/false, *held.names, *resources, whole, version, type_url);
    });
    // Outside the name list's lock, which is a leaf.
    if (computed) recent_fetches_.Keep(held.names, table, answer.list);
    Response out;
    out.Version = version;
    out.Resources = std::move(answer.list);
    out.Request = held.Answered();
    return out;
  }
  return CreateResponse(request, resources, WholeList(it->second, type_url), version);
}

std::shared_ptr<const StatusInfo> SnapshotCacheImpl::GetStatusInfo(const std::string& node) {
  sync::ReaderMutexLock lock(&mu_);
  auto it = status_.find(node);
  if (it == status_.end()) {
    if (log_) log_->Warnf("node does not exist");
    return nullptr;
  }
  return it->second;
}

std::vector<std::string> SnapshotCacheImpl::GetStatusKeys() {
  sync::ReaderMutexLock lock(&mu_);
  std::vector<std::string> keys;
  keys.reserve(status_.size());
  for (const auto& [key, status] : status_) keys.push_back(key);
  return keys;
}

Watch SnapshotCacheImpl::CreateWatchLocked(const std::string& key, NodeStatus& status,
                                           const DiscoveryRequest& request, HeldRequest held) {
  status.SetLastWatchRequestTime(std::chrono::system_clock::now());
  auto queue = std::make_shared<ResponseQueue>();
  auto it = snapshots_.find(key);
  const Snapshot* snapshot = it == snapshots_.end() ? nullptr : &it->second.snapshot;
  const std::string& version =
      snapshot == nullptr ? internal::EmptyString() : snapshot->GetVersion(request.type_url());

  if (snapshot == nullptr || request.version_info() == version) {
    const int64_t id = NextWatchId();
    ostrel::log::WriteStderr("WATCHID " + std::to_string(id) + " " + version + "\n");
    if (log_) {
      log_->Debugf("open watch %d for %s%v from nodeID %q, version %q", id, request.type_url(),
                   request.resource_names(), key, request.version_info());
    }
    status.AddWatch(id, ResponseWatch{std::move(held), queue});
    return Watch{std::move(queue), CancelWatch(key, id)};
  }

  Respond(held, *queue, it->second, version);
  return Watch{std::move(queue), nullptr};
}

void SnapshotCacheImpl::Respond(const HeldRequest& request, ResponseQueue& queue,
                                const StoredSnapshot& stored, const std::string& version) {
  const std::string& type_url = request.type_url();
  const ResponseType type = GetResponseType(type_url);
  const std::size_t kind = static_cast<std::size_t>(type);
  const ResourceTable* resources =
      type == ResponseType::UnknownType ? nullptr : stored.snapshot.Resources[kind].Items.get();
  Response out;
  out.Version = version;
  if (resources != nullptr) {
    const std::shared_ptr<const ResourceList>& whole = stored.whole[kind];
    if (request.names) {
      // Computed once per name list, table and version; every stream that
      // names the same resources shares the result.
      const std::shared_ptr<const ResourceTable>& table = stored.snapshot.Resources[kind].Items;
      internal::NamedAnswer answer = request.names->Answer(kind, table, version, [&] {
        return ComputeNamedAnswer(ads_, *request.names, *resources, whole, version, type_url);
      });
      if (!answer.reason.ok()) {
        if (log_) {
          log_->Debugf("ADS mode: not responding to request: %v",
                       std::string(answer.reason.message()));
        }
        return;
      }
      out.Resources = std::move(answer.list);
    } else {
      out.Resources = whole;
    }
  }
  if (log_) {
    log_->Debugf("respond %s%v version %q with version %q", type_url, request.resource_names(),
                 request.version_info(), version);
  }
  out.Request = request.Answered();
  // A new queue that receives no other answer: this never waits.
  queue.Put(std::move(out));
}

std::function<void()> SnapshotCacheImpl::CancelWatch(const std::string& key, int64_t id) {
  std::weak_ptr<SnapshotCacheImpl> weak = weak_from_this();
  return [weak, key, id] {
    if (auto self = weak.lock()) self->Cancel(key, id);
  };
}

void SnapshotCacheImpl::Cancel(const std::string& key, int64_t id) {
  // Shared is enough: the status table is only read here, and the record's
  // lock guards its watches.
  sync::ReaderMutexLock lock(&mu_);
  auto it = status_.find(key);
  if (it == status_.end()) return;
  it->second->RemoveWatch(id);
}

}  // namespace

std::string IDHash::ID(const Node* node) const { return node == nullptr ? "" : node->id(); }

std::shared_ptr<SnapshotCache> NewSnapshotCache(bool ads, std::shared_ptr<NodeHash> hash,
                                                std::shared_ptr<ostrel::log::Logger> logger) {
  if (!hash) hash = std::make_shared<IDHash>();
  return std::make_shared<SnapshotCacheImpl>(ads, std::move(hash), std::move(logger));
}

absl::Status SkipFetchError() {
  // The requester already holds the current version: there is nothing to
  // fetch.
  absl::Status status = absl::FailedPreconditionError(kSkipFetchMessage);
  status.SetPayload(kSkipFetchPayload, absl::Cord("1"));
  return status;
}

bool IsSkipFetch(const absl::Status& status) {
  return status.GetPayload(kSkipFetchPayload).has_value();
}

}  // namespace ostrel::cache
