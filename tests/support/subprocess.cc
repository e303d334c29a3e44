/*
 * Starts a child process, reads its standard output line by line through a pipe, and signals,
 * checks and ends it. pid_ is positive from a successful fork until the child has been reaped,
 * which Running and Stop do. Unread output sits in the pipe and in buffer_, which both outlive the
 * child, so lines can still be read after Stop; the next Start drops them. Two separate helpers
 * find a port and create a temporary directory.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "absl/strings/str_cat.h"

namespace agent::testing {

Subprocess::~Subprocess() {
  Stop();
  if (out_fd_ >= 0) close(out_fd_);
}

absl::Status Subprocess::Start(const std::vector<std::string>& argv, const std::string& log_path,
                               bool stdout_to_log) {
  if (argv.empty()) return absl::InvalidArgumentError("empty command");
  // Running also reaps, so a child that has exited by itself does not block a new Start.
  if (pid_ > 0 && Running()) return absl::FailedPreconditionError("already running");
  if (out_fd_ >= 0) close(out_fd_), out_fd_ = -1;
  buffer_.clear();
  int pipe_fds[2];
  // Close-on-exec keeps the pipe ends out of the new program; the copies made by dup2 are not
  // marked and stay open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return absl::InternalError(std::strerror(errno));
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    close(pipe_fds[0]), close(pipe_fds[1]);
    return absl::InternalError(absl::StrCat("open ", log_path, ": ", std::strerror(errno)));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]), close(pipe_fds[1]), close(log_fd);
    return absl::InternalError(std::strerror(errno));
  }
  if (pid == 0) {
    // A test that dies without running its destructors takes the child along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(stdout_to_log ? log_fd : pipe_fds[1], STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // execv does not search PATH. Its failure shows as exit code 127, not in the result of Start,
    // which does not wait for the exec.
    execv(args[0], args.data());
    _exit(127);
  }
  // If the parent kept a write end, ReadLine would not see the end of output after the child
  // exits.
  close(pipe_fds[1]);
  close(log_fd);
  pid_ = pid;
  out_fd_ = pipe_fds[0];
  return absl::OkStatus();
}

absl::StatusOr<std::string> Subprocess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // With "ab\ncd" buffered, "ab" is returned and "cd" stays until its newline arrives.
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return absl::UnavailableError("no output");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return absl::DeadlineExceededError("no line in time");
    pollfd pfd{out_fd_, POLLIN, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return absl::UnavailableError("end of output");
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

absl::Status Subprocess::Signal(int sig) {
  // kill takes 0 and -1 to mean many processes, so an unset pid_ must not reach it.
  if (pid_ <= 0) return absl::FailedPreconditionError("not running");
  if (kill(pid_, sig) != 0) return absl::InternalError(std::strerror(errno));
  return absl::OkStatus();
}

bool Subprocess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  // ECHILD means there is no child left to wait for, so its exit code is unknown; a death by
  // signal also leaves exit_status_ unchanged.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    if (r == pid_ && WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
    pid_ = -1;
    return false;
  }
  return true;
}

void Subprocess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  // Reaps the killed child so that no zombie stays behind; exit_status_ is not set on this path.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Binding to port 0 lets the system choose, and getsockname reads the choice. The port is released
// before returning, so it is not reserved for the caller.
absl::StatusOr<int> PickFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    close(fd);
    return absl::InternalError(std::strerror(err));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

absl::StatusOr<std::string> MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = absl::StrCat(tmp && *tmp ? tmp : "/tmp", "/", prefix, "-XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so templ then holds the real path.
  if (mkdtemp(templ.data()) == nullptr) return absl::InternalError(std::strerror(errno));
  return templ;
}

}  // namespace agent::testing
