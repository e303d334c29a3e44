/*
 * Maps errno values to absl::Status, closes owned descriptors and switches the scheduling policy,
 * whose failed system calls are reported through PosixError.
 */
#include "common/posix.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace agent::common {

absl::Status PosixError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  switch (err) {
    case ENOENT:
    case ESRCH:
    case ENOTDIR:
      return absl::NotFoundError(msg);
    case EACCES:
    case EPERM:
    case EROFS:
      return absl::PermissionDeniedError(msg);
    case EEXIST:
      return absl::AlreadyExistsError(msg);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return absl::ResourceExhaustedError(msg);
    case EINVAL:
    case EISDIR:
    case ENAMETOOLONG:
      return absl::InvalidArgumentError(msg);
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case EBUSY:
      return absl::UnavailableError(msg);
    default:
      return absl::UnknownError(msg);
  }
}

void UniqueFd::Reset(int fd) {
  // A negative value is skipped, so resetting an empty or released holder closes nothing. `fd`
  // must not be the descriptor already held: it would be closed and then kept.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

absl::Status UseBatchScheduling() {
  const int policy = ::sched_getscheduler(0);
  if (policy < 0) return PosixError("sched_getscheduler", "", errno);
  // A repeated call ends here as well, since it finds SCHED_BATCH already set, and still returns
  // OK.
  if (policy != SCHED_OTHER) return absl::OkStatus();
  const sched_param param{};  // the priority of SCHED_BATCH is always 0
  if (::sched_setscheduler(0, SCHED_BATCH, &param) != 0) {
    return PosixError("sched_setscheduler", "", errno);
  }
  return absl::OkStatus();
}

}  // namespace agent::common
