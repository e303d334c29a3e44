// A child process started with fork/exec for integration tests: standard
// output through a pipe read line by line, standard error to a file, stopped
// by its process id, and sent SIGTERM if the starting thread dies first.
// One owner thread; not copyable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::testing {

class Subprocess {
 public:
  Subprocess() = default;
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts argv[0] (a path) with the given arguments. Standard output is
  // piped to ReadLine(); standard error (and standard output when
  // `stdout_to_log` is set) goes to `log_path` (appended).
  absl::Status Start(const std::vector<std::string>& argv, const std::string& log_path,
                     bool stdout_to_log = false);

  // Next line of standard output without its line feed; DeadlineExceeded
  // after `timeout`, Unavailable at end of output.
  absl::StatusOr<std::string> ReadLine(std::chrono::milliseconds timeout);

  // Sends `sig` to the child.
  absl::Status Signal(int sig);

  // True while the child has not exited (reaps it when it has).
  bool Running();

  // SIGTERM, then SIGKILL after `grace`; reaps the child. No-op when not
  // running.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  pid_t pid() const { return pid_; }
  // The exit status once Running() saw the child exit; -1 before that or
  // when a signal ended it.
  int ExitStatus() const { return exit_status_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int exit_status_ = -1;
  std::string buffer_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
absl::StatusOr<int> PickFreePort();

// A fresh directory under $TMPDIR (or /tmp) named after `prefix`.
absl::StatusOr<std::string> MakeTempDir(const std::string& prefix);

}  // namespace agent::testing
