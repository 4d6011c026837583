// Runs the harness executable as a child process with its standard output
// and standard error captured in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// No header is sure to declare environ, so it is declared here; posix_spawn below passes it on and
// the child gets this process's environment.
extern char** environ;

namespace harness_test {

#ifndef HARNESS_BINARY
#error "HARNESS_BINARY must name the harness executable"
#endif
inline const char* const kBinary = HARNESS_BINARY;

class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    // mkstemp writes the chosen name over the six X's, so the templates must be writable arrays
    // and the paths can be copied out only after the calls.
    char out_template[] = "/tmp/harness-out-XXXXXX";
    char err_template[] = "/tmp/harness-err-XXXXXX";
    int out_fd = mkstemp(out_template);
    int err_fd = mkstemp(err_template);
    out_path_ = out_template;
    err_path_ = err_template;
    // The descriptors served to create the files. The child opens them again by path, and so does
    // Read.
    close(out_fd);
    close(err_fd);

    std::vector<std::string> argv_store{kBinary};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of argv_store, so that vector must be complete before this loop
    // and stay unchanged until posix_spawn returns.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files exist by now, so there is no O_CREAT and the mode 0 has no effect. The redirection
    // happens in the child; the test's own output stays where it was.
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    // posix_spawn returns its error instead of setting errno. The -1 makes started() false and
    // keeps the destructor from signalling anything.
    if (posix_spawn(&pid_, kBinary, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Program() {
    // Once the child is reaped its pid may belong to another process, so exited_ must be set
    // wherever waitpid has collected it.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }

  // Must be true before Wait or WaitForStderr is called: waitpid and kill do not read a pid of -1
  // as "no process".
  bool started() const { return pid_ > 0; }

  // The exit status; -1 when the program did not end within `guard` (it is
  // then killed) or ended by a signal.
  int Wait(std::chrono::seconds guard) {
    // A child can be reaped once. If WaitForStderr already did it, the status it stored is the
    // answer.
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + guard;
    for (;;) {
      int raw = 0;
      pid_t r = waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // WEXITSTATUS has a meaning only after a normal exit: exit(1) gives 1, death by SIGSEGV
        // gives -1.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
        status_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until standard error contains `text`; false when the guard ran out
  // or the program ended without writing it.
  bool WaitForStderr(const std::string& text, std::chrono::seconds guard) {
    auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
      // The whole file is read again each round, so a text that the child writes in two pieces is
      // still found.
      if (Stderr().find(text) != std::string::npos) return true;
      int raw = 0;
      if (!exited_ && waitpid(pid_, &raw, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      }
      // Reads once more, because the child may have written the text between the read above and
      // its exit.
      if (exited_) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Stdout() const { return Read(out_path_); }
  std::string Stderr() const { return Read(err_path_); }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// Positions of the texts in order; fails the test at the first one missing.
inline ::testing::AssertionResult InOrder(const std::string& text,
                                          const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    size_t found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << part << "\" missing (in order) from:\n"
                                           << text;
    }
    // The next search starts behind this match, so matches cannot overlap: "ab" then "b" is found
    // in "abb" but not in "ab".
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace harness_test
