// Hooks that do nothing, as an embedder with callbacks has: the benchmarks'
// servers with hooks use them.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "pkg/server/callbacks.h"

namespace ostrel::bench {

class NoopCallbacks : public ostrel::server::Callbacks {
 public:
  using DiscoveryRequest = ostrel::server::DiscoveryRequest;
  using DiscoveryResponse = ostrel::server::DiscoveryResponse;

  absl::Status OnFetchRequest(const ostrel::server::CallContext&,
                              const DiscoveryRequest&) override {
    return absl::OkStatus();
  }
  void OnFetchResponse(const DiscoveryRequest&, const DiscoveryResponse*) override {}
  void OnStreamClosed(int64_t) override {}
  absl::Status OnStreamOpen(const ostrel::server::CallContext&, int64_t,
                            const std::string&) override {
    return absl::OkStatus();
  }
  absl::Status OnStreamRequest(int64_t, const DiscoveryRequest&) override {
    return absl::OkStatus();
  }
  void OnStreamResponse(int64_t, const DiscoveryRequest&, const DiscoveryResponse&) override {}
};

}  // namespace ostrel::bench
