// The one mapping from the server's errors to the status a gRPC peer sees.
#include "pkg/server/internal/status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/cord.h"

namespace ostrel::server::testing {
namespace {

TEST(StatusTest, OnlyProtocolFailuresAndHookErrorsKeepTheirCodes) {
  struct Case {
    std::string name;
    absl::Status status;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ok", absl::OkStatus(), grpc::StatusCode::OK, ""},
      {"empty request", ProtocolError(absl::StatusCode::kUnavailable, "empty request"),
       grpc::StatusCode::UNAVAILABLE, "empty request"},
      {"closed watch", ProtocolError(absl::StatusCode::kUnavailable, "clusters watch failed"),
       grpc::StatusCode::UNAVAILABLE, "clusters watch failed"},
      {"no type URL",
       ProtocolError(absl::StatusCode::kInvalidArgument, "type URL is required for ADS"),
       grpc::StatusCode::INVALID_ARGUMENT, "type URL is required for ADS"},
      {"undecodable request", ProtocolError(absl::StatusCode::kInternal, "grpc: x"),
       grpc::StatusCode::INTERNAL, "grpc: x"},
      {"hook's own code", HookError(absl::PermissionDeniedError("go away")),
       grpc::StatusCode::PERMISSION_DENIED, "go away"},
      {"hook's unknown", HookError(absl::UnknownError("no")), grpc::StatusCode::UNKNOWN, "no"},
      // Errors of other modules: whatever their code, the peer sees UNKNOWN.
      {"plain invalid argument", absl::InvalidArgumentError("proto: bad"),
       grpc::StatusCode::UNKNOWN, "proto: bad"},
      {"plain unavailable, not made as a protocol failure", absl::UnavailableError("empty request"),
       grpc::StatusCode::UNKNOWN, "empty request"},
      {"plain not found", absl::NotFoundError("missing snapshot for \"n\""),
       grpc::StatusCode::UNKNOWN, "missing snapshot for \"n\""},
      {"plain internal", absl::InternalError("cannot read message"), grpc::StatusCode::UNKNOWN,
       "cannot read message"},
      {"refused delta", absl::UnimplementedError("not implemented"), grpc::StatusCode::UNKNOWN,
       "not implemented"},
      {"unmarked protocol failure",
       Unmarked(ProtocolError(absl::StatusCode::kUnavailable, "empty request")),
       grpc::StatusCode::UNKNOWN, "empty request"},
  };
  for (const Case& c : cases) {
    const grpc::Status got = ToGrpcStatus(c.status);
    EXPECT_EQ(got.error_code(), c.code) << c.name;
    EXPECT_EQ(got.error_message(), c.message) << c.name;
  }
}

// Equality of absl::Status covers payloads as well as code and message, so anything extra that
// Unmarked left on the status would fail these comparisons.
TEST(StatusTest, UnmarkedGivesTheStatusAsMadeWithItsOwnPayloads) {
  EXPECT_EQ(Unmarked(ProtocolError(absl::StatusCode::kUnavailable, "empty request")),
            absl::UnavailableError("empty request"));
  // The hook's status carries a payload of its own, so an Unmarked that simply dropped every
  // payload would fail here, though it would pass the check above.
  absl::Status hook = absl::ResourceExhaustedError("too many");
  hook.SetPayload("hook/detail", absl::Cord("x"));
  EXPECT_EQ(Unmarked(HookError(hook)), hook);
}

}  // namespace
}  // namespace ostrel::server::testing
