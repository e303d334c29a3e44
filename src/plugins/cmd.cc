#include "plugins/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "common/bounded_wait.h"
#include "common/rand.h"
#include "zorvik/log/logger.h"

extern char** environ;

namespace agent::plugins {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

namespace {

// How long the output is still drained after the group was killed, and how
// long a killed child may take to be reaped before a background thread
// takes it over. A killed group dies within milliseconds; only a process
// that left the group keeps the pipe open longer.
constexpr absl::Duration kDrainAfterKill = absl::Seconds(2);
constexpr absl::Duration kReapAfterKill = absl::Seconds(2);
// Polling step for kernels without pidfd.
constexpr int kPollStepMs = 10;
// The output pipe's size while its output waits in it, and the longest a
// command that fills it waits before it is read.
constexpr int kQuietPipeBytes = 1 << 20;
constexpr int kQuietStepMs = 1000;

// strerror's text with a lower-case first letter ("no such process").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Deadline After(absl::Duration d) { return Clock::now() + absl::ToChronoNanoseconds(d); }

// The search path set by SetSearchPath; none means kDefaultSearchPath.
absl::Mutex search_path_mu;
std::optional<std::string> search_path ABSL_GUARDED_BY(search_path_mu);

std::optional<std::string> SearchPath() {
  absl::MutexLock lock(&search_path_mu);
  return search_path;
}

// The child's environment: the agent's, with PATH replaced by `path`.
std::vector<std::string> EnvironmentWithPath(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("PATH=" + path);
  return env;
}

// The first "sh" on the search path that is an executable regular file, as
// a shell's command search (and execvp) finds it.
absl::StatusOr<std::string> LookPath(std::string_view file,
                                     const std::optional<std::string>& search) {
  std::string_view path = search ? std::string_view(*search) : kDefaultSearchPath;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(file);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return absl::NotFoundError("exec: \"" + std::string(file) +
                             "\": executable file not found in $PATH");
}

// The wait result of an ended child in the usual words.
absl::Status WaitStatusToError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return absl::OkStatus();
    return absl::UnknownError("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return absl::AbortedError("signal: " + name);
  }
  return absl::UnknownError("wait status " + std::to_string(status));
}

// The commands started and not yet reaped, by process group id (the
// shell's pid), and whether KillRunningCommands has stopped the runner. A
// leader is reaped only under `mu`, and only once its output is closed, so
// a group id in `groups` always names the command's own group: the
// unreaped leader keeps the kernel from handing the id out again. Never
// destroyed: detached reapers may use it while the process exits.
struct RunningCommands {
  absl::Mutex mu;
  std::set<pid_t> groups ABSL_GUARDED_BY(mu);
  bool stopped ABSL_GUARDED_BY(mu) = false;
};

RunningCommands& Running() {
  static auto* running = new RunningCommands;
  return *running;
}

// Whether the child `pid` has ended, without reaping it.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (rc < 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Reaps the ended child `pid` and forgets its group; false while it still
// runs.
bool ReapEnded(pid_t pid, int* status) {
  RunningCommands& r = Running();
  absl::MutexLock lock(&r.mu);
  pid_t got;
  while ((got = ::waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  if (got < 0) *status = 0;  // reaped elsewhere
  r.groups.erase(pid);
  return true;
}

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void SetSearchPath(std::optional<std::string> path) {
  absl::MutexLock lock(&search_path_mu);
  search_path = std::move(path);
}

size_t KillRunningCommands() {
  RunningCommands& r = Running();
  absl::MutexLock lock(&r.mu);
  r.stopped = true;
  for (pid_t pgid : r.groups) {
    ::kill(-pgid, SIGKILL);
    ::kill(pgid, SIGKILL);  // a shell that left its group
  }
  return r.groups.size();
}

void ResumeCommandsForTest() {
  RunningCommands& r = Running();
  absl::MutexLock lock(&r.mu);
  r.stopped = false;
}

Command::Command(const std::string& line) {
  {
    RunningCommands& r = Running();
    absl::MutexLock lock(&r.mu);
    if (r.stopped) {
      path_ = "sh";
      start_ = absl::CancelledError("commands stopped: the agent is ending");
      return;
    }
  }
  const std::optional<std::string> search = SearchPath();
  auto path = LookPath("sh", search);
  if (!path.ok()) {
    path_ = "sh";
    start_ = path.status();
    return;
  }
  path_ = *path;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    start_ = absl::UnavailableError("pipe: " + ErrnoText(errno));
    return;
  }
  common::UniqueFd read_end(pipe_fds[0]);
  common::UniqueFd write_end(pipe_fds[1]);
  // The output is read without waiting (the write end stays blocking for
  // the command); with room for a command's whole output, it can wait in
  // the pipe until the command ends.
  const int read_flags = ::fcntl(read_end.get(), F_GETFL);
  if (read_flags < 0 || ::fcntl(read_end.get(), F_SETFL, read_flags | O_NONBLOCK) != 0) {
    start_ = absl::UnavailableError("pipe: " + ErrnoText(errno));
    return;
  }
  const int pipe_bytes = ::fcntl(read_end.get(), F_SETPIPE_SZ, kQuietPipeBytes);
  SpawnSetup s;
  // Standard input and error on /dev/null, output into the pipe, and every
  // other descriptor closed, whatever its close-on-exec flag.
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // A group of its own, and no signal mask or ignored signal (SIGPIPE) of
  // the agent carried into the pipeline.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) {
    std::string dash_c = "-c";
    std::string cmd = line;
    char* argv[] = {path_.data(), dash_c.data(), cmd.data(), nullptr};
    std::vector<std::string> env =
        EnvironmentWithPath(search ? *search : std::string(kDefaultSearchPath));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    rc = posix_spawn(&pid_, path_.c_str(), &s.actions, &s.attr, argv, envp.data());
  }
  write_end.Reset();
  if (rc != 0) {
    pid_ = -1;
    start_ = absl::UnavailableError("fork/exec " + path_ + ": " + ErrnoText(rc));
    return;
  }
  out_fd_ = std::move(read_end);
  // The child stays a zombie until this object reaps it, so the pid cannot
  // name another process here.
  pid_fd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  quiet_ = pipe_bytes >= kQuietPipeBytes && pid_fd_.valid();
  pipe_bytes_ = quiet_ ? static_cast<size_t>(pipe_bytes) : 0;
  bool stopped;
  {
    RunningCommands& r = Running();
    absl::MutexLock lock(&r.mu);
    r.groups.insert(pid_);
    stopped = r.stopped;
  }
  // KillRunningCommands ran while this child was being started.
  if (stopped) ::kill(-pid_, SIGKILL);
}

Command::~Command() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    CloseOutput();
    if (!Collect(After(kReapAfterKill))) Abandon();
  }
  CloseOutput();
}

void Command::CloseOutput() { out_fd_.Reset(); }

void Command::Abandon() {
  if (reaped_ || pid_ <= 0) return;
  pid_t pid = pid_;
  reaped_ = true;
  std::thread([pid] {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status;
    ReapEnded(pid, &status);
  }).detach();
}

bool Command::Collect(Deadline deadline) {
  char buf[65536];
  for (;;) {
    // A kernel without pidfd: look for the exit on every step.
    if (!exited_ && !pid_fd_.valid()) exited_ = HasExited(pid_);
    // The leader is reaped only after the end of output, so that its group
    // id stays reserved while any member may still hold the pipe.
    if (exited_ && !out_fd_.valid() && !reaped_) reaped_ = ReapEnded(pid_, &wait_status_);
    if (reaped_ && !out_fd_.valid()) return true;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    int timeout_ms = static_cast<int>(
        std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    // The output waits in the pipe while the child runs.
    const bool quiet = quiet_ && !exited_ && out_fd_.valid();
    pollfd fds[2];
    int n = 0;
    int out_at = -1, pid_at = -1;
    if (out_fd_.valid() && !quiet) {
      out_at = n;
      fds[n++] = {out_fd_.get(), POLLIN, 0};
    }
    if (!exited_ && pid_fd_.valid()) {
      pid_at = n;
      fds[n++] = {pid_fd_.get(), POLLIN, 0};
    }
    if (!exited_ && !pid_fd_.valid()) timeout_ms = std::min(timeout_ms, kPollStepMs);
    if (quiet) timeout_ms = std::min(timeout_ms, kQuietStepMs);
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (quiet) {
      // A command that fills half the pipe in a step is read as it writes.
      if (DrainOutput(buf, sizeof(buf), pipe_bytes_) >= pipe_bytes_ / 2) quiet_ = false;
    } else if (out_at >= 0 && fds[out_at].revents != 0) {
      DrainOutput(buf, sizeof(buf), sizeof(buf));
    }
    if (pid_at >= 0 && fds[pid_at].revents != 0) exited_ = HasExited(pid_);
  }
}

size_t Command::DrainOutput(char* buf, size_t size, size_t limit) {
  size_t total = 0;
  while (out_fd_.valid() && total < limit) {
    ssize_t got = ::read(out_fd_.get(), buf, size);
    if (got > 0) {
      out_.append(buf, static_cast<size_t>(got));
      total += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == EAGAIN) {
      break;
    } else {
      CloseOutput();
    }
  }
  return total;
}

CmdRunResult CmdRunWithTimeout(Command& cmd, absl::Duration limit, int64_t jobid) {
  if (!cmd.start_.ok()) return {cmd.start_, false};
  const common::BoundedWaitMark mark(
      absl::ToChronoNanoseconds(limit + kDrainAfterKill + kReapAfterKill));
  if (cmd.Collect(After(limit))) return {WaitStatusToError(cmd.wait_status_), false};

  WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d",
        cmd.path_.c_str(), static_cast<int>(jobid));
  absl::Status kill_err;
  if (::kill(-cmd.pid_, SIGKILL) != 0) {
    int err = errno;
    kill_err = err == ESRCH   ? absl::NotFoundError(ErrnoText(err))
               : err == EPERM ? absl::PermissionDeniedError(ErrnoText(err))
                              : absl::UnknownError(ErrnoText(err));
    ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
           cmd.path_.c_str(), std::string(kill_err.message()).c_str(), static_cast<int>(jobid));
  }
  // The group is gone: what it wrote before dying is still in the pipe.
  // A process that left the group may hold the pipe open, so the drain is
  // bounded, and the shell itself is killed when it outlived the group kill.
  if (!cmd.Collect(After(kDrainAfterKill))) {
    cmd.CloseOutput();
    if (!cmd.reaped_) {
      ::kill(cmd.pid_, SIGKILL);
      if (!cmd.Collect(After(kReapAfterKill))) cmd.Abandon();
    }
  }
  return {kill_err, true};
}

absl::StatusOr<std::string> getCmdOutBytes(const std::string& line) {
  const int64_t jobid = RandInt(1000);
  Command cmd(line);
  CmdRunResult r = CmdRunWithTimeout(cmd, absl::Seconds(3), jobid);
  if (r.timed_out) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", line.c_str());
    return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!r.err.ok()) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", line.c_str(),
           std::string(r.err.message()).c_str());
    return absl::UnknownError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return cmd.Output();
}

absl::StatusOr<std::string> RunCmdKeepOutput(const std::string& line, absl::Duration limit,
                                             std::string_view where, bool* timed_out) {
  Command cmd(line);
  CmdRunResult r = CmdRunWithTimeout(cmd, limit, RandInt(1000));
  if (timed_out != nullptr) *timed_out = r.timed_out;
  const std::string w(where);
  if (r.timed_out) ERRORF("%s exec cmd:%s timeout, killed", w.c_str(), line.c_str());
  if (!r.err.ok()) {
    ERRORF("%s exec cmd:%s failed, error:%s", w.c_str(), line.c_str(),
           std::string(r.err.message()).c_str());
    return r.err;
  }
  return cmd.Output();
}

std::string ShellQuote(std::string_view word) {
  auto safe = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+:,=@%").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace agent::plugins
