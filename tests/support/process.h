// ChildProcess: a program, or a function of this one, run in a child process
// with its standard output and standard error captured in files, for tests
// of what a program prints and how it exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::test_support {

class ChildProcess {
 public:
  // Runs the executable at `path` with `args` (without the program name;
  // argv[0] is `path`) and this process's environment.
  ChildProcess(const std::string& path, const std::vector<std::string>& args);

  // Runs `body` in a forked copy of this process, which then exits with the
  // status `body` returns (after flushing the standard streams). The calling
  // process must have no other thread at the fork: only the forking thread
  // goes on in the child.
  explicit ChildProcess(const std::function<int()>& body);

  // A child still running is killed and waited for; the files are removed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit status; -1 when the child ended by a signal, or did not end
  // within `guard` (it is then killed). The guard only keeps a broken build
  // from hanging the test; it is no speed expectation.
  int Wait(std::chrono::seconds guard);

  // Waits until standard error contains `text`; false when the guard ran out
  // or the child ended without writing it.
  bool WaitForStderr(const std::string& text, std::chrono::seconds guard);

  // What the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  // Makes the two capture files; false when they cannot be made.
  bool MakeFiles();
  // Reaps the child if it has ended, without blocking.
  void Poll();

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace ostrel::test_support
