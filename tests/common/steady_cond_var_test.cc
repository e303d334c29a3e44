#include "common/steady_cond_var.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent {
namespace {

// Long enough never to run out in a passing test: a lost wake-up shows as a
// test that hangs until ctest's timeout, never as a pass.
constexpr std::chrono::hours kForever(1);

struct Flag {
  absl::Mutex mu;
  SteadyCondVar cv;
  bool set ABSL_GUARDED_BY(mu) = false;
  int woken ABSL_GUARDED_BY(mu) = 0;

  void Set() {
    absl::MutexLock lock(&mu);
    set = true;
    cv.SignalAll();
  }
};

TEST(SteadyCondVarTest, WaitForReturnsThePredicate) {
  struct Case {
    const char* name;
    bool set_before;
    std::chrono::nanoseconds timeout;
    bool want;
  };
  const Case cases[] = {
      {"already true, no time at all", true, std::chrono::nanoseconds(0), true},
      {"already true", true, std::chrono::milliseconds(1), true},
      {"never true, no time at all", false, std::chrono::nanoseconds(0), false},
      {"never true, time runs out", false, std::chrono::milliseconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flag f;
    absl::MutexLock lock(&f.mu);
    f.set = c.set_before;
    int calls = 0;
    const bool got = f.cv.WaitFor(&f.mu, c.timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(f.mu) {
      ++calls;
      return f.set;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_GE(calls, 1);
    f.mu.AssertHeld();  // taken again, also when the time ran out
  }
}

TEST(SteadyCondVarTest, WaitForWakesWhenAnotherThreadSetsThePredicate) {
  Flag f;
  std::thread setter([&f] { f.Set(); });
  bool got;
  {
    absl::MutexLock lock(&f.mu);
    got =
        f.cv.WaitFor(&f.mu, kForever, [&f]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(f.mu) { return f.set; });
  }
  setter.join();
  EXPECT_TRUE(got);
}

TEST(SteadyCondVarTest, WaitWithTimeoutReportsTheTimeout) {
  Flag f;
  absl::MutexLock lock(&f.mu);
  EXPECT_TRUE(f.cv.WaitWithTimeout(&f.mu, std::chrono::milliseconds(1)));
  EXPECT_TRUE(f.cv.WaitWithTimeout(&f.mu, std::chrono::nanoseconds(0)));
}

TEST(SteadyCondVarTest, SignalAllWakesEveryWaiter) {
  constexpr int kWaiters = 4;
  Flag f;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&f] {
      absl::MutexLock lock(&f.mu);
      while (!f.set) f.cv.Wait(&f.mu);
      ++f.woken;
    });
  }
  f.Set();
  for (auto& t : waiters) t.join();
  absl::MutexLock lock(&f.mu);
  EXPECT_EQ(f.woken, kWaiters);
}

// A waiter releases the mutex while it waits: the setter, started while the
// waiter holds it, can only take it then, and its signal ends the wait.
TEST(SteadyCondVarTest, WaitReleasesTheMutexWhileWaiting) {
  Flag f;
  std::thread setter;
  {
    absl::MutexLock lock(&f.mu);
    setter = std::thread([&f] { f.Set(); });
    while (!f.set) EXPECT_FALSE(f.cv.WaitWithTimeout(&f.mu, kForever));
    f.mu.AssertHeld();
  }
  setter.join();
}

}  // namespace
}  // namespace agent
