// The errors of the server's own protocol, and the one mapping from an error
// to the status that a gRPC peer sees. Internal to pkg/server.
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "absl/status/status.h"

namespace ostrel::server {

// A failure of the server's own protocol (an absent request, a closed watch,
// a missing type URL, a failed send, an undecodable request): the peer sees
// `code` and `message`. Every such failure is made here, so that
// ToGrpcStatus can tell it from the errors of other modules (the mark is a
// payload of the status).
absl::Status ProtocolError(absl::StatusCode code, std::string_view message);

// The error a hook returned (`status`, not OK): the embedder's answer to the
// peer, which sees its code and message.
absl::Status HookError(absl::Status status);

// `status` without the mark of ProtocolError and HookError: what the
// server's own API (Server::Fetch) gives its caller.
absl::Status Unmarked(absl::Status status);

// The status a gRPC peer sees for `status`:
//   OK                                  -> OK
//   a ProtocolError or a HookError      -> its code and message
//   any other error (of the cache, an encoding, a conversion, whatever its
//   code)                               -> UNKNOWN with its message
grpc::Status ToGrpcStatus(const absl::Status& status);

}  // namespace ostrel::server
