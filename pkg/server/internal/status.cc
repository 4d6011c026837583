#include "pkg/server/internal/status.h"

#include <string>
#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"

namespace ostrel::server {
namespace {

// The payload that marks a status whose code the peer sees.
constexpr absl::string_view kPeerCodeMarker = "ostrel.server/peer-code";

absl::Status Marked(absl::Status status) {
  status.SetPayload(kPeerCodeMarker, absl::Cord());
  return status;
}

}  // namespace

absl::Status ProtocolError(absl::StatusCode code, std::string_view message) {
  return Marked(absl::Status(code, absl::string_view(message.data(), message.size())));
}

absl::Status HookError(absl::Status status) { return Marked(std::move(status)); }

absl::Status Unmarked(absl::Status status) {
  status.ErasePayload(kPeerCodeMarker);
  return status;
}

grpc::Status ToGrpcStatus(const absl::Status& status) {
  if (status.ok()) return grpc::Status::OK;
  const std::string message(status.message());
  if (status.GetPayload(kPeerCodeMarker).has_value()) {
    // absl::StatusCode and grpc::StatusCode share their numbers.
    return grpc::Status(static_cast<grpc::StatusCode>(status.code()), message);
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, message);
}

}  // namespace ostrel::server
