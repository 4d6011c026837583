#include "pkg/log/raw.h"

#include <unistd.h>

#include <cerrno>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "pkg/sync/mutex.h"

namespace ostrel::log {
namespace {

// One output stream of the process with its lock: a text longer than the
// pipe's atomic size, or one that the kernel takes in parts, still comes out
// whole between the texts of other writers of this process.
class Stream {
 public:
  explicit constexpr Stream(int fd) : fd_(fd) {}

  void WriteAll(std::string_view text) ABSL_LOCKS_EXCLUDED(mu_) {
    sync::MutexLock lock(&mu_);
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  // The descriptor's stream position and content belong to the lock holder.
  const int fd_ ABSL_GUARDED_BY(mu_);
  sync::Mutex mu_;
};

ABSL_CONST_INIT Stream stdout_stream(STDOUT_FILENO);
ABSL_CONST_INIT Stream stderr_stream(STDERR_FILENO);

}  // namespace

void WriteStderr(std::string_view text) { stderr_stream.WriteAll(text); }
void WriteStdout(std::string_view text) { stdout_stream.WriteAll(text); }

}  // namespace ostrel::log
