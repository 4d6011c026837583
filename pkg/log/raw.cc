#include "pkg/log/raw.h"

#include <unistd.h>

#include <cerrno>

namespace pkg::log {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStderr(std::string_view text) { WriteAll(2, text); }
void WriteStdout(std::string_view text) { WriteAll(1, text); }

}  // namespace pkg::log
