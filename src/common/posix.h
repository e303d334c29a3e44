// The POSIX layer: errno as absl::Status, a descriptor that closes itself and
// the scheduling policy of the agent's threads. The first two are plain
// values; UniqueFd is owned by one thread at a time.
#pragma once

#include <string_view>
#include <utility>

#include "absl/status/status.h"

namespace agent::common {

// "<op> <path>: <strerror(err)>" ("<op>: ..." when `path` is empty) with the
// code of `err`:
//   ENOENT, ESRCH, ENOTDIR        kNotFound (nothing by that name; ENOTDIR is
//                                 a path through a file, which names nothing)
//   EACCES, EPERM, EROFS          kPermissionDenied
//   EEXIST                        kAlreadyExists
//   ENOSPC, EDQUOT, EFBIG, EMFILE,
//   ENFILE, ENOMEM                kResourceExhausted
//   EINVAL, EISDIR, ENAMETOOLONG  kInvalidArgument
//   EAGAIN, EINTR, ETIMEDOUT, EBUSY
//                                 kUnavailable (worth another try)
//   anything else                 kUnknown
absl::Status PosixError(std::string_view op, std::string_view path, int err);

// Owns one descriptor and closes it on destruction; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Moves the calling thread from the normal policy (SCHED_OTHER) to
// SCHED_BATCH, which every thread and process it starts afterwards inherits;
// the nice value is kept, and any other policy (an operator's chrt) is left
// as it is. Under SCHED_BATCH a thread that wakes waits for the running task's
// turn to end instead of preempting it: the agent's periodic hand-offs stop
// interrupting one another and the host's work, at the price of a few
// milliseconds' latency while the CPU is busy.
absl::Status UseBatchScheduling();

}  // namespace agent::common
