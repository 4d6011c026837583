// Conversion of cache answers into discovery responses, as messages and as
// wire bytes built from the resources' pre-encoded bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "pkg/cache/response_queue.h"
#include "pkg/server/callbacks.h"
#include "pkg/sync/mutex.h"

namespace ostrel::server {

// The DiscoveryResponse for a cache answer: one Any per resource in the
// answer's order, each with `type_url` and the resource's deterministic
// encoding; version_info and type_url set, nonce left empty. A null answer
// fails with "missing response"; a resource that cannot be encoded fails with
// the encoder's error.
absl::StatusOr<DiscoveryResponse> CreateResponse(const cache::Response* response,
                                                 std::string_view type_url);

// The same conversion into *out, reusing the storage *out already holds
// (cleared resources and their texts are refilled in place).
absl::Status FillResponse(const cache::Response& response, std::string_view type_url,
                          DiscoveryResponse* out);

// The deterministic encoding of the answer's DiscoveryResponse up to its
// nonce: version_info, the resources, type_url. When the answer's resource
// list carries its body for this version and type URL, that body is shared
// (so every stream answered from one snapshot and kind refers to the same
// bytes); otherwise it is built here. Same failures as CreateResponse.
absl::StatusOr<std::shared_ptr<const std::string>> ResponseBody(const cache::Response& response,
                                                                std::string_view type_url);

// A gRPC slice over `body` that keeps it alive as long as gRPC holds the
// slice; copies of the slice share the bytes.
grpc::Slice BodySlice(std::shared_ptr<const std::string> body);

// The complete DiscoveryResponse encoding: the body (a reference, not a
// copy) followed by the nonce field; identical to the message's
// deterministic encoding.
grpc::ByteBuffer Frame(const grpc::Slice& body, std::string_view nonce);

// The hook's copies of stream responses that share one body: every stream
// answered from the same shared body with the same nonce (as when one
// snapshot answers many streams at once) is handed the same message, built
// once. A message lives as long as someone holds it; the table forgets it
// with its body. Safe for concurrent use.
class SharedHookMessages {
 public:
  // The message for `response` (whose body is `body`) with `nonce`. Same
  // failures as CreateResponse.
  absl::StatusOr<std::shared_ptr<const DiscoveryResponse>> Get(
      const std::shared_ptr<const std::string>& body, const cache::Response& response,
      std::string_view type_url, const std::string& nonce) ABSL_LOCKS_EXCLUDED(mu_);

  // Number of (body, nonce) entries kept (for tests).
  std::size_t size() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // The message of one (body, nonce); its lock is taken after the table's
  // has been released, and makes the streams that want the message at once
  // wait for the one that builds it.
  struct Slot {
    sync::Mutex mu;
    std::weak_ptr<const DiscoveryResponse> message ABSL_GUARDED_BY(mu);
  };
  struct Entry {
    std::weak_ptr<const std::string> body;
    std::shared_ptr<Slot> slot;
  };
  using Key = std::pair<const std::string*, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) ^ (std::hash<std::string>()(k.second) << 1);
    }
  };

  // Entries are purged of expired bodies when the table reaches this size,
  // and then once it has doubled.
  static constexpr std::size_t kMinPurgeSize = 16;

  // State below is guarded by mu_.
  mutable sync::Mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_ ABSL_GUARDED_BY(mu_);
  std::size_t purge_at_ ABSL_GUARDED_BY(mu_) = kMinPurgeSize;
};

}  // namespace ostrel::server
