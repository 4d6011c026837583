// Scaffolding of the server tests over the shared loopback servers
// (tests/support/loopback.h) and builders (tests/support/resources.h): a
// recording Callbacks and small clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "ostrel/api/v2/cds.grpc.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/service/discovery/v2/ads.grpc.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/server/callbacks.h"
#include "pkg/server/server.h"
#include "pkg/sync/mutex.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback.h"
#include "tests/support/resources.h"

namespace ostrel::server::testing {

using ostrel::api::v2::DiscoveryRequest;
using ostrel::api::v2::DiscoveryResponse;

using test_support::kPatience;
using test_support::Loopback;
using test_support::MakeCluster;
using test_support::MakeEndpoint;
using test_support::MakeListener;
using test_support::MakeSnapshot;
using test_support::Request;

// A status that a test sets on its thread and a hook reads on the server's.
// The test's later call orders the two only through gRPC, which the race
// detector cannot see; the lock makes the order plain.
class SharedStatus {
 public:
  SharedStatus& operator=(absl::Status status) ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    status_ = std::move(status);
    return *this;
  }
  absl::Status Get() const ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    return status_;
  }

 private:
  mutable sync::Mutex mu_;
  absl::Status status_ ABSL_GUARDED_BY(mu_);
};

// Records every hook call; can be told to refuse streams or fetches.
class RecordingCallbacks : public Callbacks {
 public:
  struct Event {
    std::string hook;
    int64_t stream_id = 0;
    std::string type_url;
    DiscoveryRequest request;
    DiscoveryResponse response;
    bool has_response = false;
  };

  absl::Status OnFetchRequest(const CallContext&, const DiscoveryRequest& request) override {
    Event e{"OnFetchRequest", 0, request.type_url(), request, {}, false};
    Add(std::move(e));
    return fetch_error.Get();
  }
  void OnFetchResponse(const DiscoveryRequest& request,
                       const DiscoveryResponse* response) override {
    Event e{"OnFetchResponse", 0, request.type_url(), request, {}, response != nullptr};
    if (response) e.response = *response;
    Add(std::move(e));
  }
  void OnStreamClosed(int64_t id) override { Add({"OnStreamClosed", id, "", {}, {}, false}); }
  absl::Status OnStreamOpen(const CallContext&, int64_t id, const std::string& url) override {
    Add({"OnStreamOpen", id, url, {}, {}, false});
    return open_error.Get();
  }
  absl::Status OnStreamRequest(int64_t id, const DiscoveryRequest& request) override {
    Add({"OnStreamRequest", id, request.type_url(), request, {}, false});
    return request_error.Get();
  }
  void OnStreamResponse(int64_t id, const DiscoveryRequest& request,
                        const DiscoveryResponse& response) override {
    Add({"OnStreamResponse", id, request.type_url(), request, response, true});
  }

  std::vector<Event> Events(const std::string& hook) ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.hook == hook) out.push_back(e);
    }
    return out;
  }
  // Waits until `hook` has been called at least `n` times.
  bool WaitFor(const std::string& hook, std::size_t n) ABSL_LOCKS_EXCLUDED(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    sync::MutexLock lock(&mu_);
    for (;;) {
      std::size_t c = 0;
      for (const auto& e : events_) c += e.hook == hook;
      if (c >= n) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      cv_.WaitWithTimeout(&mu_, deadline - now);
    }
  }

  SharedStatus fetch_error;
  SharedStatus open_error;
  SharedStatus request_error;

 private:
  void Add(Event e) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      sync::MutexLock lock(&mu_);
      events_.push_back(std::move(e));
    }
    cv_.SignalAll();
  }

  // State below is guarded by mu_.
  sync::Mutex mu_;
  sync::CondVar cv_;  // signalled by every hook call
  std::vector<Event> events_ ABSL_GUARDED_BY(mu_);
};

// Names of the resources of a response, decoded from its Anys.
std::vector<std::string> ResourceNames(const DiscoveryResponse& response);

// One blocking HTTP/1.1 exchange with the gateway.
using test_support::HttpCall;
using test_support::HttpResult;

// One gRPC call on a fresh HTTP/2 connection, written frame by frame, for
// requests that a gRPC client never sends. `data` absent: the request ends
// with its HEADERS frame; otherwise one DATA frame carries `data` as is (a
// gRPC message prefix and message, possibly cut short) and ends the request.
struct RawH2Result {
  bool ended = false;   // the call's stream ended (trailers, reset or goaway)
  std::string headers;  // the header blocks received on the call's stream
};
RawH2Result RawH2Call(uint16_t port, const std::string& path, const std::string* data);

}  // namespace ostrel::server::testing
