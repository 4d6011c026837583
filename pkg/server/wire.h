// Conversion of cache answers into discovery responses, as messages and as
// wire bytes built from the resources' pre-encoded bytes.
#ifndef PKG_SERVER_WIRE_H_
#define PKG_SERVER_WIRE_H_

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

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

// Appends the encoding of a string field (skipped when empty, as proto3 does).
void AppendStringField(std::string* out, int field, std::string_view value);

}  // namespace pkg::server

#endif  // PKG_SERVER_WIRE_H_
