// The harness tests' access-log client: one raw StreamAccessLogs call that
// reports whether any response message came.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ostrel/service/accesslog/v2/als.pb.h"
#include "tests/support/raw_call.h"

namespace ostrel::test::testing {

using AccessLogResult = ostrel::test_support::RawCallResult;

// How long one access-log call may take before the client gives up.
inline constexpr std::chrono::seconds kAccessLogPatience{20};

// Streams the messages on one StreamAccessLogs call, ends the client side
// and reads until the server ends the call.
inline AccessLogResult SendAccessLogs(
    const std::string& target,
    const std::vector<ostrel::service::accesslog::v2::StreamAccessLogsMessage>& messages) {
  std::vector<std::string> bytes;
  for (const auto& m : messages) bytes.push_back(m.SerializeAsString());
  return ostrel::test_support::RawCall(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()),
      "/ostrel.service.accesslog.v2.AccessLogService/StreamAccessLogs", bytes, /*unary=*/false,
      kAccessLogPatience);
}

}  // namespace ostrel::test::testing
