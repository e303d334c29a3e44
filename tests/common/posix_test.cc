#include "common/posix.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "gtest/gtest.h"

namespace agent::common {
namespace {

TEST(PosixErrorTest, MapsErrnoToOneCode) {
  struct Case {
    int err;
    absl::StatusCode want;
  } cases[] = {
      {ENOENT, absl::StatusCode::kNotFound},
      {ESRCH, absl::StatusCode::kNotFound},
      {ENOTDIR, absl::StatusCode::kNotFound},
      {EACCES, absl::StatusCode::kPermissionDenied},
      {EPERM, absl::StatusCode::kPermissionDenied},
      {EEXIST, absl::StatusCode::kAlreadyExists},
      {ENOSPC, absl::StatusCode::kResourceExhausted},
      {EDQUOT, absl::StatusCode::kResourceExhausted},
      {EINVAL, absl::StatusCode::kInvalidArgument},
      {EISDIR, absl::StatusCode::kInvalidArgument},
      {EAGAIN, absl::StatusCode::kUnavailable},
      {EINTR, absl::StatusCode::kUnavailable},
      {ETIMEDOUT, absl::StatusCode::kUnavailable},
      {EIO, absl::StatusCode::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    EXPECT_EQ(PosixError("open", "/x", c.err).code(), c.want);
  }
}

// With an empty path the space before it goes too, leaving just the operation and the colon.
TEST(PosixErrorTest, MessageNamesOperationAndPath) {
  EXPECT_EQ(PosixError("open", "/a/b", ENOENT).message(),
            std::string("open /a/b: ") + std::strerror(ENOENT));
  EXPECT_EQ(PosixError("getwd", "", EACCES).message(),
            std::string("getwd: ") + std::strerror(EACCES));
}

// F_GETFD fails on a closed descriptor. The answer holds only until the number is reused, so
// nothing may be opened between the close and the check.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceOwnershipEnds) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // Reading a after the move is deliberate: it must be empty, or both destructors would close
    // raw.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFdTest, ReleaseKeepsItOpenAndResetClosesTheOld) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFd fd(first);
  fd.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  // Release gives up ownership, so the test closes second itself.
  EXPECT_EQ(fd.Release(), second);
  EXPECT_TRUE(IsOpen(second));
  ::close(second);
}

// Each case runs on a thread of its own: the policy belongs to the thread.
TEST(UseBatchSchedulingTest, NormalThreadsBecomeBatchAndPassItOn) {
  std::thread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, ::gettid(), 5), 0);
    ASSERT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    ASSERT_TRUE(UseBatchScheduling().ok());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, ::gettid()), 5);  // the nice value stays
    int started_policy = -1;
    std::thread([&started_policy] { started_policy = ::sched_getscheduler(0); }).join();
    EXPECT_EQ(started_policy, SCHED_BATCH);
    // A second call changes nothing.
    EXPECT_TRUE(UseBatchScheduling().ok());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
  }).join();
}

TEST(UseBatchSchedulingTest, AnotherPolicyIsLeftAlone) {
  std::thread([] {
    const sched_param param{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &param), 0);
    EXPECT_TRUE(UseBatchScheduling().ok());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
  }).join();
}

}  // namespace
}  // namespace agent::common
