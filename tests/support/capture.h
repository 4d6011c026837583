// OutputCapture: what this process writes to its standard output or standard
// error while a capture is alive, whoever writes it (stdio, iostreams or
// write(2) on the descriptor), kept in a temporary file.
#pragma once

#include <cstdio>
#include <string>

namespace ostrel::test_support {

enum class Stream { kStdout, kStderr };

// Redirects the stream's descriptor into a temporary file from construction
// until Stop() or destruction; the stream's stdio buffer is flushed at both
// ends, so that earlier and later output goes where it belongs. Captures of
// the same stream nest (the inner one sees only its own part). Not for use
// from several threads at once: it changes a process-wide descriptor.
class OutputCapture {
 public:
  explicit OutputCapture(Stream stream);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Ends the redirection (once; later calls keep it ended) and gives
  // everything captured.
  std::string Stop();

 private:
  std::FILE* const stdio_;  // stdout or stderr
  const int fd_;            // its descriptor
  std::FILE* file_ = nullptr;
  int saved_fd_ = -1;  // the descriptor's target before; -1 once stopped
};

}  // namespace ostrel::test_support
