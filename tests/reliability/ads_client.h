// An aggregated discovery stream on gRPC's callback client API, so that a
// test can hold a thousand of them without a thread each. It subscribes to
// some kinds, acknowledges every response (version and nonce) unless told
// not to read at all, and records the latest version of each kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ostrel/service/discovery/v2/ads.grpc.pb.h"
#include "tests/reliability/loopback.h"

// gRPC hands a message from the thread that starts a write to the thread
// that reports it done through its own (uninstrumented) queues, which
// ThreadSanitizer cannot see; these annotations tell it about that order.
#if defined(RELIABILITY_TSAN)
extern "C" void AnnotateHappensBefore(const char* file, int line, const volatile void* addr);
extern "C" void AnnotateHappensAfter(const char* file, int line, const volatile void* addr);
#define RELIABILITY_HANDOFF_BEFORE(addr) AnnotateHappensBefore(__FILE__, __LINE__, addr)
#define RELIABILITY_HANDOFF_AFTER(addr) AnnotateHappensAfter(__FILE__, __LINE__, addr)
#else
#define RELIABILITY_HANDOFF_BEFORE(addr) (void)(addr)
#define RELIABILITY_HANDOFF_AFTER(addr) (void)(addr)
#endif

namespace reliability {

using AdsStub = ostrel::service::discovery::v2::AggregatedDiscoveryService::Stub;

class AdsClient : public grpc::ClientBidiReactor<DiscoveryRequest, DiscoveryResponse> {
 public:
  // `versions` gives the version_info of each subscription ("" when absent).
  AdsClient(AdsStub* stub, std::string node, std::vector<std::string> type_urls,
            bool read = true, std::map<std::string, std::string> versions = {})
      : node_(std::move(node)), read_(read) {
    for (const auto& url : type_urls) {
      auto it = versions.find(url);
      pending_.push_back(Request(node_, url, it == versions.end() ? "" : it->second));
    }
    stub->async()->StreamAggregatedResources(&ctx_, this);
    writing_ = true;
    RELIABILITY_HANDOFF_BEFORE(this);
    StartWrite(&pending_.front());
    if (read_) StartRead(&response_);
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
    RELIABILITY_HANDOFF_BEFORE(this);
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

  void OnReadDone(bool ok) override {
    RELIABILITY_HANDOFF_AFTER(this);
    if (!ok) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++responses_;
    versions_[response_.type_url()] = response_.version_info();
    DiscoveryRequest ack = Request(node_, response_.type_url(), response_.version_info(),
                                   response_.nonce());
    if (!half_closed_) {
      pending_.push_back(std::move(ack));
      if (!writing_) {
        writing_ = true;
        RELIABILITY_HANDOFF_BEFORE(this);
        StartWrite(&pending_.front());
      }
    }
    RELIABILITY_HANDOFF_BEFORE(this);
    StartRead(&response_);
  }

  void OnWriteDone(bool ok) override {
    RELIABILITY_HANDOFF_AFTER(this);
    std::lock_guard<std::mutex> lock(mu_);
    pending_.pop_front();
    writing_ = false;
    if (!ok) return;
    RELIABILITY_HANDOFF_BEFORE(this);
    if (!pending_.empty() && !half_closed_) {
      writing_ = true;
      StartWrite(&pending_.front());
    } else if (half_closed_) {
      StartWritesDone();
    }
  }

  void OnWritesDoneDone(bool) override { RELIABILITY_HANDOFF_AFTER(this); }

  void OnDone(const grpc::Status& status) override {
    RELIABILITY_HANDOFF_AFTER(this);
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }

 private:
  const std::string node_;
  const bool read_;
  grpc::ClientContext ctx_;
  DiscoveryResponse response_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DiscoveryRequest> pending_;  // front: being written
  bool writing_ = false;
  bool half_closed_ = false;
  bool done_ = false;
  grpc::Status status_;
  int responses_ = 0;
  std::map<std::string, std::string> versions_;
};

}  // namespace reliability
