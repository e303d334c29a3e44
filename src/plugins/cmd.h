// Shell command runner with a time limit. A Command is `sh -c <line>` in a
// process group of its own, standard input and error on /dev/null, standard
// output collected in memory; the child inherits no descriptor of the agent
// and starts with default signal dispositions and an empty signal mask.
// CmdRunWithTimeout collects the output on the calling thread and reaps the
// child, so one Command belongs to one thread; separate Commands may run on
// any threads at the same time. KillRunningCommands may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "common/posix.h"

namespace agent::plugins {

struct CmdRunResult {
  absl::Status err;  // the wait result, or the kill's result after a time-out
  bool timed_out = false;
};

class Command;

// Waits until the command has exited and closed its output, at most
// `limit`. The wait result is an error when the command could not be
// started, was killed by a signal or exited with a status other than 0.
// When the limit passes: logs "[plugins][CmdRunWithTimeout] timeout,
// process:%s will be killed,jobid:%d" at WARN, sends SIGKILL to the whole
// process group (an ERROR line with the same job id when that fails) and
// returns the kill's result with timed_out set. Meanwhile the calling
// thread is in a bounded wait (common/bounded_wait.h) of the limit plus the
// kill's drain and reap. Either way the child is
// reaped before the call returns (after a kill within a bounded wait, else
// by a background reaper) and cmd.Output() holds what was read; after a kill
// the output is drained for at most a short, fixed time.
CmdRunResult CmdRunWithTimeout(Command& cmd, absl::Duration limit, int64_t jobid);

// The commands' search path and PATH when none is set: the system's directories.
inline constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Where the shell and the pipelines' programs are searched for: the given
// directory list (also the child's PATH), or kDefaultSearchPath when none is
// set (the agent never sets one; tests do).
void SetSearchPath(std::optional<std::string> path);

// Sends SIGKILL to the process group (and the shell) of every command
// started and not yet reaped, and refuses every later command with a
// cancelled error, so that no child outlives the agent. Runs waiting on a
// killed command return its wait result ("signal: killed") at once.
// Returns how many commands were killed.
size_t KillRunningCommands();
// Lets commands start again after KillRunningCommands.
void ResumeCommandsForTest();

class Command {
 public:
  // Starts `sh -c line`. A failure to start (also after
  // KillRunningCommands) is kept and returned by CmdRunWithTimeout as the
  // wait result.
  explicit Command(const std::string& line);
  // Kills and reaps a child that was never waited for.
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Path of the started program ("sh" when it is not on the search path).
  const std::string& Path() const { return path_; }
  // Process id of the shell, also its process group id; -1 when not started.
  pid_t Pid() const { return pid_; }
  // What the command wrote to standard output. Complete once
  // CmdRunWithTimeout returned without a time-out.
  const std::string& Output() const { return out_; }

 private:
  friend CmdRunResult CmdRunWithTimeout(Command& cmd, absl::Duration limit, int64_t jobid);

  // Reads output and watches for the child's exit until both happened
  // (true) or `deadline` passed (false). While the child runs and the pipe
  // has room, the output waits in the pipe and only the exit (or a step of
  // a second) wakes the caller, which then reads what is there: one
  // wake-up for a command instead of one per write. A command whose output
  // fills half the pipe in one step is read as it writes from then on.
  bool Collect(std::chrono::steady_clock::time_point deadline);
  // Reads what the pipe holds without waiting, through `buf`, until it is
  // empty or `limit` bytes were read (so that a command writing without end
  // cannot keep the caller from its deadline); closes it at its end.
  // Returns the bytes read.
  size_t DrainOutput(char* buf, size_t size, size_t limit);
  void CloseOutput();
  // Hands a child that is still not reaped to a detached reaper thread.
  void Abandon();

  std::string path_;
  pid_t pid_ = -1;
  common::UniqueFd out_fd_;  // read end of the output pipe; none after end of output
  common::UniqueFd pid_fd_;  // pidfd of the child; none when the kernel has none
  bool exited_ = false;      // the shell ended; reaped once the output is closed too
  // The output may wait in the pipe (of pipe_bytes_) while the child runs.
  bool quiet_ = false;
  size_t pipe_bytes_ = 0;
  bool reaped_ = false;
  int wait_status_ = 0;
  absl::Status start_;
  std::string out_;
};

// Runs `sh -c line` within `limit` for the collectors that use whatever a
// killed command printed. Logs "<where> exec cmd:%s timeout, killed" after
// a time-out and "<where> exec cmd:%s failed, error:%s" when the run ends
// with an error, which is returned; otherwise returns the output, also after
// a time-out whose kill succeeded. `where` is the bracketed location, such
// as "[sys][Top]". `timed_out`, when given, tells whether the limit passed.
absl::StatusOr<std::string> RunCmdKeepOutput(const std::string& line, absl::Duration limit,
                                             std::string_view where, bool* timed_out = nullptr);

// `word` as one word of a shell line: unchanged when it holds only letters,
// digits and "/._-+:,=@%", otherwise in single quotes (a quote inside
// written as '\''), so no value can end its word or start another command.
std::string ShellQuote(std::string_view word);

// Runs `sh -c line` with a 3 s limit and returns its standard output.
// Errors: "[sys][getCmdOutBytes] exec cmd timeout, killed." after a
// time-out (no output then), "[sys][getCmdOutBytes] exec cmd failed,
// error." when the command could not start or did not exit with 0; each
// logged at ERROR with the command line first.
absl::StatusOr<std::string> getCmdOutBytes(const std::string& line);

}  // namespace agent::plugins
