// An aggregated discovery stream on gRPC's callback client API, so that a
// test can hold a thousand of them without a thread each. It subscribes to
// some kinds, acknowledges every response (version and nonce) unless told
// not to read at all, and records the latest version of each kind.
//
// Messages cross gRPC as raw bytes and are encoded and decoded here, on the
// client's side of the hand-over: gRPC's own (uninstrumented) threads then
// never touch a message object that the test reads. Like the server's
// reactors, the client marks each hand-over to gRPC's threads for
// ThreadSanitizer (pkg/sync/tsan.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "ostrel/api/v2/discovery.pb.h"
#include "pkg/sync/tsan.h"
#include "tests/reliability/fixture.h"
#include "tests/support/raw_call.h"

namespace ostrel::reliability::testing {

// Channels are used through the generic (byte) stub; see above.
using AdsStub = grpc::GenericStub;

inline constexpr char kAdsMethod[] =
    "/ostrel.service.discovery.v2.AggregatedDiscoveryService/StreamAggregatedResources";

class AdsClient : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // `versions` gives the version_info of each subscription ("" when absent).
  AdsClient(AdsStub* stub, std::string node, std::vector<std::string> type_urls, bool read = true,
            std::map<std::string, std::string> versions = {})
      : node_(std::move(node)), read_(read) {
    for (const auto& url : type_urls) {
      auto it = versions.find(url);
      pending_.push_back(Encode(Request(node_, url, it == versions.end() ? "" : it->second)));
    }
    stub->PrepareBidiStreamingCall(&ctx_, kAdsMethod, grpc::StubOptions(), this);
    writing_ = true;
    StartWrite(&pending_.front());
    if (read_) StartRead(&buffer_);
    // Nothing runs on gRPC's threads before the call starts: everything done
    // so far is ordered before every callback.
    OSTREL_TSAN_RELEASE(this);
    StartCall();
  }

  ~AdsClient() override {
    Cancel();
    WaitDone();
  }

  void Cancel() { ctx_.TryCancel(); }

  // Ends the client's side once the queued requests are written.
  void HalfClose() {
    std::lock_guard<std::mutex> lock(mu_);
    if (half_closed_) return;
    half_closed_ = true;
    OSTREL_TSAN_RELEASE(this);
    if (!writing_) StartWritesDone();
  }

  bool WaitDone(std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, patience, [this] { return done_; });
  }

  bool done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  grpc::Status status() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  std::string version(const std::string& type_url) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = versions_.find(type_url);
    return it == versions_.end() ? std::string() : it->second;
  }
  int responses() {
    std::lock_guard<std::mutex> lock(mu_);
    return responses_;
  }
  // True once a response of every subscribed kind came.
  bool AllAnswered(std::size_t kinds) {
    std::lock_guard<std::mutex> lock(mu_);
    return versions_.size() >= kinds;
  }
  // Responses whose bytes did not decode as a DiscoveryResponse.
  int undecodable() {
    std::lock_guard<std::mutex> lock(mu_);
    return undecodable_;
  }

  void OnReadDone(bool ok) override {
    OSTREL_TSAN_ACQUIRE(this);
    if (!ok) return;
    std::lock_guard<std::mutex> lock(mu_);
    DiscoveryResponse response;
    if (!Decode(&buffer_, &response)) {
      ++undecodable_;
    } else {
      ++responses_;
      versions_[response.type_url()] = response.version_info();
      if (!half_closed_) {
        pending_.push_back(
            Encode(Request(node_, response.type_url(), response.version_info(), response.nonce())));
        if (!writing_) {
          writing_ = true;
          OSTREL_TSAN_RELEASE(this);
          StartWrite(&pending_.front());
        }
      }
    }
    OSTREL_TSAN_RELEASE(this);
    StartRead(&buffer_);
  }

  void OnWriteDone(bool ok) override {
    OSTREL_TSAN_ACQUIRE(this);
    std::lock_guard<std::mutex> lock(mu_);
    pending_.pop_front();
    writing_ = false;
    if (!ok) return;
    OSTREL_TSAN_RELEASE(this);
    if (!pending_.empty() && !half_closed_) {
      writing_ = true;
      StartWrite(&pending_.front());
    } else if (half_closed_) {
      StartWritesDone();
    }
  }

  void OnReadInitialMetadataDone(bool) override { OSTREL_TSAN_ACQUIRE(this); }
  void OnWritesDoneDone(bool) override { OSTREL_TSAN_ACQUIRE(this); }

  void OnDone(const grpc::Status& status) override {
    OSTREL_TSAN_ACQUIRE(this);
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }

 private:
  static grpc::ByteBuffer Encode(const DiscoveryRequest& request) {
    return ostrel::test_support::RawBuffer(request.SerializeAsString());
  }
  static bool Decode(grpc::ByteBuffer* buffer, DiscoveryResponse* out) {
    std::vector<grpc::Slice> slices;
    if (!buffer->Dump(&slices).ok()) return false;
    std::string bytes;
    for (const grpc::Slice& slice : slices) {
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    buffer->Clear();
    return out->ParseFromString(bytes);
  }

  const std::string node_;
  const bool read_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer buffer_;  // the response being read

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<grpc::ByteBuffer> pending_;  // front: being written
  bool writing_ = false;
  bool half_closed_ = false;
  bool done_ = false;
  grpc::Status status_;
  int responses_ = 0;
  int undecodable_ = 0;
  std::map<std::string, std::string> versions_;
};

}  // namespace ostrel::reliability::testing
