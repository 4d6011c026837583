#include "pkg/log/raw.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ostrel::log {
namespace {

// One lock per stream: a text longer than the pipe's atomic size, or one that
// the kernel takes in parts, still comes out whole between the texts of other
// writers of this process.
void WriteAll(int fd, std::mutex& mu, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex stderr_mu;
std::mutex stdout_mu;

}  // namespace

void WriteStderr(std::string_view text) { WriteAll(2, stderr_mu, text); }
void WriteStdout(std::string_view text) { WriteAll(1, stdout_mu, text); }

}  // namespace ostrel::log
