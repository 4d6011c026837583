// The test driver: its logger, its discovery-server callbacks, the printing
// of snapshots (with secret material redacted) and the program's main flow.
// The program (main.cc) is Main with the default RunOptions; tests reach the
// parts and Main itself through this library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "pkg/sync/mutex.h"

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

// A one-shot event: fired once (by any thread), waited on by the driver's
// main thread. Thread-safe.
class Signal {
 public:
  void Fire() ABSL_LOCKS_EXCLUDED(mu_);
  // True when fired before the timeout ran out (at once when already fired).
  bool WaitFor(std::chrono::milliseconds timeout) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;  // signalled when fired
  bool fired_ ABSL_GUARDED_BY(mu_) = false;
};

// The driver's hooks: count fetches and stream requests, fire the
// first-request signal once, and print the banners and request dumps.
// Thread-safe: the hooks run on the servers' threads.
class Callbacks final : public ostrel::server::Callbacks {
 public:
  Callbacks(std::shared_ptr<Signal> signal, bool debug)
      : debug_(debug), signal_(std::move(signal)) {}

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
  void Report() ABSL_LOCKS_EXCLUDED(mu_);

  int64_t fetches() ABSL_LOCKS_EXCLUDED(mu_);
  int64_t requests() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Fires the signal on the first request of any kind, then drops it.
  void FireOnce() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const bool debug_;

  sync::Mutex mu_;
  std::shared_ptr<Signal> signal_ ABSL_GUARDED_BY(mu_);  // null once fired
  int64_t fetches_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t requests_ ABSL_GUARDED_BY(mu_) = 0;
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

// How long the program waits for a proxy's first request before it gives up.
inline constexpr std::chrono::seconds kFirstRequestTimeout{60};

// What the program fixes and a test may change. The program runs with the
// defaults.
struct RunOptions {
  // No request of any kind within this time: the program logs "timeout
  // waiting for the first request" and exits with status 1.
  std::chrono::milliseconds first_request_timeout = kFirstRequestTimeout;
};

// The program: parses the command line, starts the servers, waits for the
// first request and runs the update sequence. Returns only on a command-line
// error (status 2); every other end exits the process (status 0 once the
// sequence passed, 1 on a failure), with the servers still running.
int Main(int argc, char** argv, const RunOptions& run = RunOptions());

}  // namespace ostrel::test::driver
