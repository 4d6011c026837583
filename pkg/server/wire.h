// Conversion of cache answers into discovery responses, as messages and as
// wire bytes built from the resources' pre-encoded bytes.
#ifndef PKG_SERVER_WIRE_H_
#define PKG_SERVER_WIRE_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "absl/status/statusor.h"
#include "pkg/cache/response_queue.h"
#include "pkg/server/callbacks.h"

namespace pkg::server {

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

// Builds the wire form of stream responses. The encoded resource list of an
// answer (every resources entry of the response) is kept for reuse while the
// resources' shared encodings are alive, so that the many streams answered
// from one snapshot share one copy of the bytes. Safe for concurrent use.
class ResponseEncoder {
 public:
  explicit ResponseEncoder(std::size_t capacity = 64) : capacity_(capacity) {}

  // The encoded `resources` entries (field 2 of DiscoveryResponse) for the
  // answer. Same failures as CreateResponse.
  absl::StatusOr<std::shared_ptr<const std::string>> ResourcesBlock(
      const cache::Response& response, std::string_view type_url);

  // The complete DiscoveryResponse encoding: version_info, the resources
  // block (shared, not copied), type_url and nonce; identical to the
  // message's deterministic encoding.
  static grpc::ByteBuffer Frame(std::string_view version,
                                const std::shared_ptr<const std::string>& block,
                                std::string_view type_url, std::string_view nonce);

  // Number of reusable blocks currently kept (for tests).
  std::size_t kept() const;

 private:
  struct Entry {
    std::size_t hash = 0;
    std::string type_url;
    std::vector<const std::string*> keys;
    std::vector<std::weak_ptr<const std::string>> parts;
    std::shared_ptr<const std::string> block;
    bool Alive() const;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // oldest first
};

// Appends the encoding of a string field (skipped when empty, as proto3 does).
void AppendStringField(std::string* out, int field, std::string_view value);

}  // namespace pkg::server

#endif  // PKG_SERVER_WIRE_H_
