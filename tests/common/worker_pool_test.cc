#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "absl/synchronization/notification.h"
#include "support/wait.h"

namespace agent {
namespace {

TEST(WorkerPoolTest, GrowsWhileEveryThreadIsBusyAndShrinksToItsCore) {
  WorkerPool pool("pool_test", /*core=*/2, /*linger=*/std::chrono::milliseconds(10));
  absl::Notification release;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&] {
      ++started;
      release.WaitForNotification();
    });
  }
  // With only the core threads the third job would wait for a held one.
  ASSERT_TRUE(agent::testing::WaitUntil([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.threads(), 3);
  release.Notify();
  ASSERT_TRUE(agent::testing::WaitUntil([&] { return pool.threads() == 2; }));
  // Jobs one after another leave it at its core: a job submitted while the
  // previous one's thread is still between its notice and its wait may start
  // a thread, which goes again after its linger.
  for (int i = 0; i < 10; ++i) {
    absl::Notification done;
    pool.Submit([&] { done.Notify(); });
    done.WaitForNotification();
  }
  EXPECT_TRUE(agent::testing::WaitUntil([&] { return pool.threads() == 2; }));
  pool.Stop();
  EXPECT_EQ(pool.threads(), 0);
}

}  // namespace
}  // namespace agent
