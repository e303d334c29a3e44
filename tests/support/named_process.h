// A real process under a chosen command line for tests: "sleep 60" started
// through "bash -c 'exec -a ARGV0 sleep 60 ARGS'", so /proc/<pid>/cmdline
// reads ARGV0 then "60" and ARGS. Killed and reaped by the destructor; one
// owner thread.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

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

}  // namespace agent::testing
