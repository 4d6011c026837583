/*
 * Points the stream's descriptor at a temporary file with dup2, keeping a duplicate of the old
 * target that Stop() puts back before it reads the file.
 */
#include "tests/support/capture.h"

#include <unistd.h>

namespace ostrel::test_support {

OutputCapture::OutputCapture(Stream stream)
    : stdio_(stream == Stream::kStdout ? stdout : stderr),
      fd_(stream == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO) {
  std::fflush(stdio_);
  file_ = std::tmpfile();
  if (file_ == nullptr) return;  // nothing captured; Stop() gives ""
  saved_fd_ = dup(fd_);
  dup2(fileno(file_), fd_);
}

OutputCapture::~OutputCapture() {
  Stop();
  if (file_ != nullptr) std::fclose(file_);
}

std::string OutputCapture::Stop() {
  if (saved_fd_ >= 0) {
    std::fflush(stdio_);
    dup2(saved_fd_, fd_);
    close(saved_fd_);
    saved_fd_ = -1;
  }
  std::string out;
  if (file_ == nullptr) return out;
  // The redirected descriptor shares this file's offset, which writing moved forward. Rewinding
  // also lets a repeated Stop() return the same text.
  std::rewind(file_);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
  return out;
}

}  // namespace ostrel::test_support
