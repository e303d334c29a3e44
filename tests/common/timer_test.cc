#include "common/timer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "support/wait.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::WaitUntil;
using RunOn = PeriodicTask::RunOn;

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// What runs recorded, in order, from whichever thread.
class Log {
 public:
  void Add(std::string e) {
    absl::MutexLock lock(&mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    absl::MutexLock lock(&mu_);
    return events_;
  }
  size_t Size() {
    absl::MutexLock lock(&mu_);
    return events_.size();
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mu_);
};

nanoseconds Never() { return PeriodicTask::kNever; }

TEST(TimerTest, RunsInDueOrderOnTheThreadTheirKindAsks) {
  Timer timer("timer_test_thread_long");
  Log log;
  PeriodicTask later(
      &timer, "later", RunOn::kTimer, [&] { log.Add("later " + ThreadName()); }, Never);
  PeriodicTask blocking(
      &timer, "own_thread_task_name", RunOn::kOwnThread, [&] { log.Add("own " + ThreadName()); },
      Never);
  PeriodicTask sooner(
      &timer, "sooner", RunOn::kTimer, [&] { log.Add("sooner " + ThreadName()); }, Never);
  later.Start(milliseconds(200));
  sooner.Start(milliseconds(0));
  ASSERT_TRUE(WaitUntil([&] { return log.Size() == 2; }));
  blocking.Start();
  ASSERT_TRUE(WaitUntil([&] { return log.Size() == 3; }));
  EXPECT_EQ(log.Events(),
            (std::vector<std::string>{"sooner timer_test_thre", "later timer_test_thre",
                                      "own own_thread_task"}));
}

TEST(TimerTest, PauseIsAskedAfterEveryRunAndNeverWaitsForRunNow) {
  Timer timer("timer_test");
  Log log;
  for (RunOn where : {RunOn::kTimer, RunOn::kOwnThread}) {
    SCOPED_TRACE(where == RunOn::kTimer ? "on the timer" : "own thread");
    std::atomic<int> runs{0};
    PeriodicTask task(
        &timer, "pauses", where, [&] { ++runs; },
        [&]() -> nanoseconds {
          // Three runs back to back, then only on request.
          return runs.load() < 3 ? nanoseconds(0) : Never();
        });
    task.Start();
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 3; }));
    task.RunNow();
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 4; }));
    task.Stop();
    EXPECT_EQ(runs.load(), 4);
  }
}

TEST(TimerTest, StopWaitsForTheRunUnderWayAndNothingRunsAfterIt) {
  Timer timer("timer_test");
  for (RunOn where : {RunOn::kTimer, RunOn::kOwnThread}) {
    SCOPED_TRACE(where == RunOn::kTimer ? "on the timer" : "own thread");
    std::atomic<int> runs{0};
    std::atomic<bool> run_ended{false};
    absl::Notification started, release;
    PeriodicTask task(
        &timer, "stop", where,
        [&] {
          if (++runs == 1) {
            started.Notify();
            release.WaitForNotification();
            run_ended = true;
          }
        },
        [] { return nanoseconds(0); });  // would run again at once
    task.Start();
    started.WaitForNotification();
    std::atomic<bool> stop_returned{false};
    bool ended_at_return = false;
    std::thread stopper([&] {
      task.Stop();
      ended_at_return = run_ended.load();
      stop_returned = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(stop_returned.load());  // still waiting for the run
    release.Notify();
    stopper.join();
    EXPECT_TRUE(ended_at_return);
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(TimerTest, ABlockedRunOfItsOwnDelaysOnlyItself) {
  Timer timer("timer_test");
  absl::Notification blocked, release;
  PeriodicTask slow(
      &timer, "slow", RunOn::kOwnThread,
      [&] {
        blocked.Notify();
        release.WaitForNotification();
      },
      Never);
  std::atomic<int> quick_runs{0};
  PeriodicTask quick(
      &timer, "quick", RunOn::kTimer, [&] { ++quick_runs; }, [] { return milliseconds(1); });
  slow.Start();
  blocked.WaitForNotification();
  quick.Start();
  // Would never get there if the blocked run held the timer thread.
  EXPECT_TRUE(WaitUntil([&] { return quick_runs.load() >= 5; }));
  release.Notify();
  quick.Stop();
  slow.Stop();
}

TEST(TimerTest, RequestsDuringARunMakeOneMoreRun) {
  Timer timer("timer_test");
  for (RunOn where : {RunOn::kTimer, RunOn::kOwnThread}) {
    SCOPED_TRACE(where == RunOn::kTimer ? "on the timer" : "own thread");
    std::atomic<int> runs{0};
    absl::Notification started, release;
    PeriodicTask task(
        &timer, "rerun", where,
        [&] {
          if (++runs == 1) {
            started.Notify();
            release.WaitForNotification();
          }
        },
        Never);
    task.RunNow();
    started.WaitForNotification();
    task.RunNow();
    task.RunNow();
    task.RunNow();
    release.Notify();
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
    // A third run would be due at once, before this later one; Stop() then
    // waits for it.
    absl::Notification later_ran;
    PeriodicTask later(
        &timer, "later", RunOn::kTimer, [&] { later_ran.Notify(); }, Never);
    later.Start(milliseconds(20));
    later_ran.WaitForNotification();
    task.Stop();
    EXPECT_EQ(runs.load(), 2);
  }
}

// Runs that may block do not start a thread each: they reuse the pool's
// few threads (a thread started per run would be a new one every time).
TEST(TimerTest, RunsOfTheirOwnReuseThePoolsThreads) {
  Timer timer("timer_test");
  absl::Mutex mu;
  std::set<pid_t> threads;
  std::atomic<int> runs{0};
  PeriodicTask task(
      &timer, "reuse", RunOn::kOwnThread,
      [&] {
        absl::MutexLock lock(&mu);
        threads.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
        ++runs;
      },
      [] { return milliseconds(5); });
  task.Start();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 20; }));
  task.Stop();
  absl::MutexLock lock(&mu);
  // The core threads, and at most one more when the next run was handed out
  // while the previous run's thread was still on its way back.
  EXPECT_LE(threads.size(), static_cast<size_t>(Timer::kCoreWorkers + 1));
  EXPECT_LE(timer.WorkerThreadsForTest(), Timer::kCoreWorkers + 1);
}

TEST(TimerTest, StopFromInsideTheRunEndsTheSchedule) {
  Timer timer("timer_test");
  for (RunOn where : {RunOn::kTimer, RunOn::kOwnThread}) {
    SCOPED_TRACE(where == RunOn::kTimer ? "on the timer" : "own thread");
    std::atomic<int> runs{0};
    absl::Notification ran;
    std::unique_ptr<PeriodicTask> task;
    task = std::make_unique<PeriodicTask>(
        &timer, "self_stop", where,
        [&] {
          ++runs;
          task->Stop();  // would wait for itself
          ran.Notify();
        },
        [] { return nanoseconds(0); });
    task->Start();
    ran.WaitForNotification();
    task->RunNow();  // refused once stopped
    task.reset();
    EXPECT_EQ(runs.load(), 1);
  }
}

// Tasks with pauses of a beat or more, started at different moments within
// a beat, end up on the same beats: every run of the slower task happens
// in a wake-up of the timer in which the faster one runs too.
TEST(TimerTest, PausesOfABeatOrMoreShareTheTimersWakeUps) {
  constexpr milliseconds kBeat(250);  // wide enough that a loaded host stays on it
  Timer timer("timer_test", kBeat);
  absl::Mutex mu;
  std::vector<int64_t> fast_wakeups, slow_wakeups;  // guarded by mu
  PeriodicTask fast(
      &timer, "fast", RunOn::kTimer,
      [&] {
        absl::MutexLock lock(&mu);
        fast_wakeups.push_back(timer.WakeupsForTest());
      },
      [&]() -> nanoseconds { return kBeat; });
  PeriodicTask slow(
      &timer, "slow", RunOn::kTimer,
      [&] {
        absl::MutexLock lock(&mu);
        slow_wakeups.push_back(timer.WakeupsForTest());
      },
      [&]() -> nanoseconds { return 2 * kBeat; });
  fast.Start(kBeat * 3 / 100);
  slow.Start(kBeat * 147 / 100);
  ASSERT_TRUE(WaitUntil([&] {
    absl::MutexLock lock(&mu);
    return slow_wakeups.size() >= 5;
  }));
  slow.Stop();
  fast.Stop();
  absl::MutexLock lock(&mu);
  for (int64_t w : slow_wakeups) {
    SCOPED_TRACE(w);
    EXPECT_NE(std::find(fast_wakeups.begin(), fast_wakeups.end(), w), fast_wakeups.end());
  }
}

}  // namespace
}  // namespace agent
