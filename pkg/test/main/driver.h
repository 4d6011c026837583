// The test driver: its logger, its discovery-server callbacks, the printing
// of snapshots (with secret material redacted) and the program's main flow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/cache/resource.h"
#include "pkg/log/logger.h"
#include "pkg/server/callbacks.h"

namespace ostrel::test::driver {

// Writes through the line logger; debug and info only when `debug` is set.
// Each message becomes one record with a line break appended.
class Logger final : public ostrel::log::Logger {
 public:
  explicit Logger(bool debug) : debug_(debug) {}
  void Debug(std::string_view text) override;
  void Info(std::string_view text) override;
  void Warn(std::string_view text) override;
  void Error(std::string_view text) override;

 private:
  bool debug_;
};

// A one-shot event: fired once, waited on by the driver's main thread.
class Signal {
 public:
  void Fire();
  // True when fired within the timeout.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The driver's hooks: count fetches and stream requests, fire the
// first-request signal once, and print the banners and request dumps.
class Callbacks final : public ostrel::server::Callbacks {
 public:
  Callbacks(std::shared_ptr<Signal> signal, bool debug)
      : signal_(std::move(signal)), debug_(debug) {}

  absl::Status OnFetchRequest(const ostrel::server::CallContext& context,
                              const ostrel::server::DiscoveryRequest& request) override;
  void OnFetchResponse(const ostrel::server::DiscoveryRequest& request,
                       const ostrel::server::DiscoveryResponse* response) override;
  void OnStreamClosed(int64_t stream_id) override;
  absl::Status OnStreamOpen(const ostrel::server::CallContext& context, int64_t stream_id,
                            const std::string& type_url) override;
  absl::Status OnStreamRequest(int64_t stream_id,
                               const ostrel::server::DiscoveryRequest& request) override;
  void OnStreamResponse(int64_t stream_id, const ostrel::server::DiscoveryRequest& request,
                        const ostrel::server::DiscoveryResponse& response) override;

  // Logs "server callbacks fetches=%d requests=%d".
  void Report();

  int64_t fetches();
  int64_t requests();

 private:
  void FireLocked();  // requires mu_

  std::mutex mu_;
  std::shared_ptr<Signal> signal_;  // guarded by mu_; dropped once fired
  int64_t fetches_ = 0;             // guarded by mu_
  int64_t requests_ = 0;            // guarded by mu_
  const bool debug_;
};

// The text that replaces secret bytes in printed snapshots.
inline constexpr char kRedacted[] = "[redacted]";

// A copy of the snapshot for printing: every private key, key password and
// session ticket key held inline in any resource reads "[redacted]". Other
// resources are shared with the original.
ostrel::cache::Snapshot RedactSecrets(const ostrel::cache::Snapshot& snapshot);

// The snapshot as "%+v" prints it: its six groups in kind order, each with
// its version and its resources by name in name order, each resource in its
// one-line text form.
std::string FormatSnapshot(const ostrel::cache::Snapshot& snapshot);

// The program: parses the command line, starts the servers, waits for the
// first request and runs the update sequence. Returns only on a command-line
// error (status 2); every other end exits the process.
int Main(int argc, char** argv);

}  // namespace ostrel::test::driver
