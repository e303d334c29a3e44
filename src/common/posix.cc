/*
 * Gives an errno value an absl::Status code that callers can branch on, and closes the descriptor
 * a UniqueFd holds when it is replaced or destroyed.
 */
#include "common/posix.h"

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
  // err arrives as an argument, so the string allocations above cannot change the number that
  // strerror and the switch see.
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
  // Descriptor 0 is a real one, so only negative values count as empty.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace agent::common
