// Redirects the process's standard error into a temporary file while alive.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace cachetest {

class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    Stop();
    fclose(file_);
  }
  std::string Stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::string out;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace cachetest
