// The snapshot cache: per-node snapshots, open watches and node status.
//
// Threading: every operation may be called from many threads at once. Locks
// of the system, in the only order in which they are ever nested:
//   1. the cache's lock (snapshot and status tables),
//   2. a node's status record lock (its watches and last request time),
//   3. a stream loop's lock (pkg/server),
//   4. the worker pool's lock (pkg/server).
// A lock later in the list is never held while one earlier in the list is
// taken. Each response queue's own lock is a leaf below all of them: nothing
// else is taken while it is held; so are the locks of the cache's table of
// request name lists and of each name list's remembered answers. The notify hooks of response
// queues run while 1 and 2 are held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "pkg/cache/resource.h"
#include "pkg/cache/response_queue.h"

namespace ostrel::log {
class Logger;
}

namespace ostrel::cache {

// Turns a request's node into the key under which the cache files snapshots
// and status. Called without any cache lock held, from many threads at once.
class NodeHash {
 public:
  virtual ~NodeHash() = default;
  virtual std::string ID(const ostrel::api::v2::core::Node* node) const = 0;
};

// The key is the node's id; "" for an absent node.
class IDHash : public NodeHash {
 public:
  std::string ID(const ostrel::api::v2::core::Node* node) const override;
};

// Status of one node: its open watches and the time of its last watch request.
// The getters take the record's own lock only, so they may be called at any
// time from any thread, also after the cache dropped the record.
class StatusInfo {
 public:
  virtual ~StatusInfo() = default;
  // Zero (the clock's epoch) until the first CreateWatch.
  virtual std::chrono::system_clock::time_point GetLastWatchRequestTime() const = 0;
  // The node of the request that created the record; null when it had none.
  virtual std::shared_ptr<const ostrel::api::v2::core::Node> GetNode() const = 0;
  // The number of open watches, of all kinds and streams.
  virtual int64_t GetNumWatches() const = 0;
};

// All the discovery server needs of a store.
class Cache {
 public:
  virtual ~Cache() = default;

  // Answers at once when a snapshot exists and its version for the requested
  // kind differs from the request's version_info (cancel is then empty);
  // otherwise files a watch that a later SetSnapshot answers.
  virtual Watch CreateWatch(const ostrel::api::v2::DiscoveryRequest& request) = 0;

  // Answers at once: NotFound "missing snapshot for %q" without snapshot,
  // SkipFetchError() when the version is current. `ctx` is ignored.
  virtual absl::StatusOr<Response> Fetch(const void* ctx,
                                         const ostrel::api::v2::DiscoveryRequest& request) = 0;

  // Null (and the warning "node does not exist") for an unknown key.
  virtual std::shared_ptr<const StatusInfo> GetStatusInfo(const std::string& node) = 0;

  virtual std::vector<std::string> GetStatusKeys() = 0;

  // A count that changes whenever what Fetch answers may change, so that a
  // caller may give a request the answer it got for the same request while
  // the count stays the same; 0 when the cache keeps no such count (no
  // answer is then reused). Thread-safe.
  virtual uint64_t FetchGeneration() const { return 0; }
};

// Cache plus the producer's snapshot operations.
class SnapshotCache : public Cache {
 public:
  // Removes the node's snapshot and status record; its open watches vanish
  // unanswered.
  virtual void ClearSnapshot(const std::string& node) = 0;

  // A copy of the stored snapshot, or NotFound "no snapshot found for node %s".
  virtual absl::StatusOr<Snapshot> GetSnapshot(const std::string& node) = 0;

  // Stores the snapshot and answers the node's watches whose version for
  // their kind differs. Never fails.
  virtual absl::Status SetSnapshot(const std::string& node, Snapshot snapshot) = 0;
};

// A null `hash` means IDHash; `logger` may be null (nothing is logged).
std::shared_ptr<SnapshotCache> NewSnapshotCache(bool ads, std::shared_ptr<NodeHash> hash,
                                                std::shared_ptr<ostrel::log::Logger> logger);

// The error by which Fetch says that the requester's version is current:
// FailedPrecondition "skip fetch: version up to date", recognised by
// IsSkipFetch (by a payload, not by its code or text).
absl::Status SkipFetchError();
bool IsSkipFetch(const absl::Status& status);

}  // namespace ostrel::cache
