#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ostrel::test_support {
namespace {

// How often Wait and WaitForStderr look at the child again.
constexpr std::chrono::milliseconds kPollInterval{20};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MakeTempFile(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkstemp creates the file and replaces the six X in place, so pattern then holds the real name.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return {};
  close(fd);
  return pattern;
}

// An exit with 3 gives 3; an end by SIGKILL gives -1.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

bool ChildProcess::MakeFiles() {
  out_path_ = MakeTempFile("child-out");
  err_path_ = MakeTempFile("child-err");
  return !out_path_.empty() && !err_path_.empty();
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args) {
  if (!MakeFiles()) return;
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  if (!MakeFiles()) return;
  // Text still buffered here would be copied by the fork and reach the child's capture files too.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ != 0) return;  // the parent, or a failed fork (-1)
  const int out = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
  const int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
  if (out < 0 || err < 0) std::_Exit(127);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  const int status = body();
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors nor gtest's exit handling in the copy.
  std::_Exit(status);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie.
    waitpid(pid_, nullptr, 0);
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

void ChildProcess::Poll() {
  // Once reaped, the pid may belong to another process, so it is not waited for again.
  if (exited_ || pid_ <= 0) return;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    exited_ = true;
    status_ = StatusOf(raw);
  }
}

int ChildProcess::Wait(std::chrono::seconds guard) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    Poll();
    if (exited_) return status_;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      status_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::seconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (Stderr().find(text) != std::string::npos) return true;
    Poll();
    // Looks once more after the end was seen: the child may have written the text since the last
    // read.
    if (exited_ || pid_ <= 0) return Stderr().find(text) != std::string::npos;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

}  // namespace ostrel::test_support
