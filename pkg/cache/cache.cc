#include "pkg/cache/cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "absl/strings/cord.h"
#include "pkg/log/format.h"
#include "pkg/log/logger.h"
#include "pkg/log/raw.h"

namespace ostrel::cache {
namespace {

using ::ostrel::api::v2::DiscoveryRequest;
using ::ostrel::api::v2::core::Node;

constexpr char kSkipFetchMessage[] = "skip fetch: version up to date";
constexpr char kSkipFetchPayload[] = "ostrel.cache/skip-fetch";

const Node* NodeOf(const DiscoveryRequest& request) {
  return request.has_node() ? &request.node() : nullptr;
}

// One open watch: the request it was opened for and the queue of its answer.
struct ResponseWatch {
  DiscoveryRequest Request;
  std::shared_ptr<ResponseQueue> Response;
};

class statusInfo final : public StatusInfo {
 public:
  explicit statusInfo(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::chrono::system_clock::time_point GetLastWatchRequestTime() const override {
    std::shared_lock<std::shared_mutex> lock(mu);
    return lastWatchRequestTime;
  }
  std::shared_ptr<const Node> GetNode() const override { return node_; }
  int64_t GetNumWatches() const override {
    std::shared_lock<std::shared_mutex> lock(mu);
    return static_cast<int64_t>(watches.size());
  }

  // Guards watches and lastWatchRequestTime. Taken only after the cache's
  // lock when both are held.
  mutable std::shared_mutex mu;
  std::unordered_map<int64_t, ResponseWatch> watches;
  std::chrono::system_clock::time_point lastWatchRequestTime{};

 private:
  // Never changed after construction.
  const std::shared_ptr<const Node> node_;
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
// then the table's address cannot belong to another table.
class WholeLists {
 public:
  std::shared_ptr<const ResourceList> Get(const std::shared_ptr<const ResourceTable>& table,
                                          std::size_t kind, const std::string& version) {
    if (entries_.size() >= purge_at_) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.list.expired() || it->second.table.expired() ? entries_.erase(it)
                                                                     : std::next(it);
      }
      purge_at_ = std::max<std::size_t>(64, 2 * entries_.size());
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
    std::shared_ptr<const ResourceList> list = NewResourceList(
        std::move(entries), /*with_body=*/true, version, TypeURLOf(static_cast<ResponseType>(kind)));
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
  std::unordered_multimap<const ResourceTable*, Entry> entries_;
  std::size_t purge_at_ = 64;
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

// The response for a request from the kind's table: the named resources, or
// all of them (the shared list) when the request names none or `whole_table`
// says that its names are known to cover the table.
Response createResponse(DiscoveryRequest request, const ResourceTable* resources,
                        const std::shared_ptr<const ResourceList>& whole,
                        const std::string& version, bool whole_table = false) {
  Response out;
  out.Version = version;
  if (resources != nullptr) {
    if (!whole_table && request.resource_names_size() > 0) {
      std::vector<ResourceEntry> entries;
      const StringSet names = nameSet(request.resource_names());
      if (names.size() < resources->size()) {
        // Fewer names than resources: look the names up instead of walking
        // the table; the result is the same set.
        entries.reserve(names.size());
        for (const auto& name : names) {
          auto it = resources->find(name);
          if (it != resources->end()) entries.push_back(it->second);
        }
      } else {
        entries.reserve(resources->size());
        for (const auto& [name, entry] : *resources) {
          if (names.count(name) != 0) entries.push_back(entry);
        }
      }
      out.Resources = NewResourceList(std::move(entries), /*with_body=*/false, version,
                                      request.type_url());
    } else {
      out.Resources = whole;
    }
  }
  out.Request = std::move(request);
  return out;
}

class snapshotCache final : public SnapshotCache,
                            public std::enable_shared_from_this<snapshotCache> {
 public:
  snapshotCache(bool ads, std::shared_ptr<NodeHash> hash,
                std::shared_ptr<ostrel::log::Logger> logger)
      : log_(std::move(logger)), ads_(ads), hash_(std::move(hash)) {}

  absl::Status SetSnapshot(const std::string& node, Snapshot snapshot) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    const StoredSnapshot& entry = snapshots_[node] = Store(std::move(snapshot), whole_lists_);
    const Snapshot& stored = entry.snapshot;
    ostrel::log::WriteStderr("SET snapshot " + node + "\n");

    auto it = status_.find(node);
    if (it != status_.end()) {
      statusInfo& info = *it->second;
      std::unique_lock<std::shared_mutex> record_lock(info.mu);
      for (auto w = info.watches.begin(); w != info.watches.end();) {
        const DiscoveryRequest& request = w->second.Request;
        const std::string& version = stored.GetVersion(request.type_url());
        if (request.version_info() == version) {
          ++w;
          continue;
        }
        if (log_) {
          log_->Debugf("respond open watch %d%v with new version %q", w->first,
                       request.resource_names(), version);
        }
        const ResourceTable* resources = stored.GetResources(request.type_url());
        const std::shared_ptr<const ResourceList>& whole = WholeList(entry, request.type_url());
        // The watch is removed right after, so its request can be moved.
        respond(std::move(w->second.Request), *w->second.Response, resources, whole, version);
        w = info.watches.erase(w);
      }
    }
    return absl::OkStatus();
  }

  absl::StatusOr<Snapshot> GetSnapshot(const std::string& node) override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = snapshots_.find(node);
    if (it == snapshots_.end()) {
      return absl::UnknownError(ostrel::log::Format("no snapshot found for node %s", node));
    }
    return it->second.snapshot;
  }

  void ClearSnapshot(const std::string& node) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    snapshots_.erase(node);
    status_.erase(node);
  }

  Watch CreateWatch(const DiscoveryRequest& request) override {
    const std::string key = hash_->ID(NodeOf(request));
    {
      // The usual case, a node that already has a status record, needs the
      // tables only for reading: SetSnapshot and ClearSnapshot still exclude
      // it, and the record's own lock orders the watch table.
      std::shared_lock<std::shared_mutex> lock(mu_);
      auto it = status_.find(key);
      if (it != status_.end()) return createWatchLocked(key, *it->second, request);
    }
    std::unique_lock<std::shared_mutex> lock(mu_);
    std::shared_ptr<statusInfo>& info = status_[key];
    if (!info) {
      std::shared_ptr<const Node> node;
      if (request.has_node()) node = std::make_shared<const Node>(request.node());
      info = std::make_shared<statusInfo>(std::move(node));
    }
    return createWatchLocked(key, *info, request);
  }

  absl::StatusOr<Response> Fetch(const void* /*ctx*/, const DiscoveryRequest& request) override {
    const std::string key = hash_->ID(NodeOf(request));
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = snapshots_.find(key);
    if (it == snapshots_.end()) {
      return absl::UnknownError(ostrel::log::Format("missing snapshot for %q", key));
    }
    const Snapshot& snapshot = it->second.snapshot;
    const std::string& version = snapshot.GetVersion(request.type_url());
    if (request.version_info() == version) {
      if (log_) log_->Warnf("skip fetch: version up to date");
      return SkipFetchError();
    }
    return createResponse(request, snapshot.GetResources(request.type_url()),
                          WholeList(it->second, request.type_url()), version);
  }

  std::shared_ptr<const StatusInfo> GetStatusInfo(const std::string& node) override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = status_.find(node);
    if (it == status_.end()) {
      if (log_) log_->Warnf("node does not exist");
      return nullptr;
    }
    return it->second;
  }

  std::vector<std::string> GetStatusKeys() override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    std::vector<std::string> keys;
    keys.reserve(status_.size());
    for (const auto& [key, info] : status_) keys.push_back(key);
    return keys;
  }

 private:
  int64_t nextWatchID() { return watchCount_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Runs with mu_ held (shared or exclusive).
  Watch createWatchLocked(const std::string& key, statusInfo& info,
                          const DiscoveryRequest& request) {
    {
      std::unique_lock<std::shared_mutex> record_lock(info.mu);
      info.lastWatchRequestTime = std::chrono::system_clock::now();
    }
    auto queue = std::make_shared<ResponseQueue>();
    auto it = snapshots_.find(key);
    const Snapshot* snapshot = it == snapshots_.end() ? nullptr : &it->second.snapshot;
    const std::string& version =
        snapshot == nullptr ? EmptyString() : snapshot->GetVersion(request.type_url());

    if (snapshot == nullptr || request.version_info() == version) {
      const int64_t id = nextWatchID();
      ostrel::log::WriteStderr("WATCHID " + std::to_string(id) + " " + version + "\n");
      if (log_) {
        log_->Debugf("open watch %d for %s%v from nodeID %q, version %q", id, request.type_url(),
                     request.resource_names(), key, request.version_info());
      }
      {
        std::unique_lock<std::shared_mutex> record_lock(info.mu);
        info.watches.emplace(id, ResponseWatch{request, queue});
      }
      return Watch{std::move(queue), cancelWatch(key, id)};
    }

    respond(request, *queue, snapshot->GetResources(request.type_url()),
            WholeList(it->second, request.type_url()), version);
    return Watch{std::move(queue), nullptr};
  }

  // Answers a request into its queue, or, in aggregated mode, holds the
  // answer back when the request names some but not all of the kind's
  // resources.
  void respond(DiscoveryRequest request, ResponseQueue& queue, const ResourceTable* resources,
               const std::shared_ptr<const ResourceList>& whole, const std::string& version) {
    // Names that pass the check cover the whole table: the response holds
    // all of it, without building the name set again.
    bool whole_table = false;
    if (ads_ && request.resource_names_size() > 0) {
      absl::Status status = superset(nameSet(request.resource_names()), resources);
      if (!status.ok()) {
        if (log_) log_->Debugf("ADS mode: not responding to request: %v", std::string(status.message()));
        return;
      }
      whole_table = true;
    }
    if (log_) {
      log_->Debugf("respond %s%v version %q with version %q", request.type_url(),
                   request.resource_names(), request.version_info(), version);
    }
    // A new queue that receives no other answer: this never waits.
    queue.Put(createResponse(std::move(request), resources, whole, version, whole_table));
  }

  std::function<void()> cancelWatch(const std::string& key, int64_t id) {
    std::weak_ptr<snapshotCache> weak = weak_from_this();
    return [weak, key, id] {
      if (auto self = weak.lock()) self->cancel(key, id);
    };
  }

  void cancel(const std::string& key, int64_t id) {
    // Shared is enough: the status table is only read here, and the record's
    // lock guards its watches.
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = status_.find(key);
    if (it == status_.end()) return;
    std::unique_lock<std::shared_mutex> record_lock(it->second->mu);
    it->second->watches.erase(id);
  }

  const std::shared_ptr<ostrel::log::Logger> log_;
  const bool ads_;
  const std::shared_ptr<NodeHash> hash_;
  std::atomic<int64_t> watchCount_{0};

  // Guards snapshots_, whole_lists_ and status_; taken before any record's lock.
  std::shared_mutex mu_;
  std::unordered_map<std::string, StoredSnapshot> snapshots_;
  WholeLists whole_lists_;
  std::unordered_map<std::string, std::shared_ptr<statusInfo>> status_;
};

}  // namespace

std::string IDHash::ID(const Node* node) const { return node == nullptr ? "" : node->id(); }

std::shared_ptr<SnapshotCache> NewSnapshotCache(bool ads, std::shared_ptr<NodeHash> hash,
                                                std::shared_ptr<ostrel::log::Logger> logger) {
  if (!hash) hash = std::make_shared<IDHash>();
  return std::make_shared<snapshotCache>(ads, std::move(hash), std::move(logger));
}

absl::Status SkipFetchError() {
  absl::Status status = absl::UnknownError(kSkipFetchMessage);
  status.SetPayload(kSkipFetchPayload, absl::Cord("1"));
  return status;
}

bool IsSkipFetch(const absl::Status& status) {
  return status.GetPayload(kSkipFetchPayload).has_value();
}

}  // namespace ostrel::cache
