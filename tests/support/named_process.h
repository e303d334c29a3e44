// Real processes under chosen command lines for tests. NamedProcess: "sleep
// 60" started through "bash -c 'exec -a ARGV0 sleep 60 ARGS'", so
// /proc/<pid>/cmdline reads ARGV0 then "60" and ARGS. Killed and reaped by
// the destructor; one owner thread.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace agent::testing {

class NamedProcess {
 public:
  NamedProcess(const std::string& argv0, const std::string& args) {
    std::string line = "exec -a '" + argv0 + "' sleep 60 " + args;
    std::string bash = "bash", dash_c = "-c";
    char* argv[] = {bash.data(), dash_c.data(), line.data(), nullptr};
    if (posix_spawnp(&pid_, "bash", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~NamedProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A real process with exactly the arguments `argv` (argv[0] may be any
// text): "/bin/sh" started with argv[0], "-c", "read x", then the rest,
// waiting on a pipe that stays open until the destructor kills and reaps
// it. One owner thread.
class ArgvProcess {
 public:
  explicit ArgvProcess(std::vector<std::string> argv) {
    if (argv.empty() || ::pipe(fds_) != 0) return;
    args_.push_back(argv[0]);
    args_.push_back("-c");
    args_.push_back("read x");
    args_.insert(args_.end(), argv.begin() + 1, argv.end());
    std::vector<char*> ptrs;
    for (auto& a : args_) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds_[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds_[1]);
    if (posix_spawn(&pid_, "/bin/sh", &fa, nullptr, ptrs.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds_[0]);
  }
  ~ArgvProcess() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ArgvProcess(const ArgvProcess&) = delete;
  ArgvProcess& operator=(const ArgvProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The arguments the process runs with, as its cmdline file lists them.
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::vector<std::string> args_;
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace agent::testing
