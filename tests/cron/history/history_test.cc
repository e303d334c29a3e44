/*
 * Drives sampler loops on real threads and checks when a pass runs, where it runs and how the
 * schedule ends. The passes and pauses are lambdas that record into locals of the test, and a
 * latch tells the test thread when enough has happened. The loop must be stopped or destroyed
 * before those locals go out of scope. The last test starts the process-wide history and looks at
 * what other modules then report.
 */
#include "cron/history.h"

#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "funcs/cpu.h"
#include "gtest/gtest.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::cron {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(SamplerLoopTest, FirstPassAtOnceOnItsThreadAndStopInterruptsThePause) {
  using RunOn = SamplerLoop::RunOn;
  struct Case {
    const char* name;
    RunOn where;
    const char* thread;  // the name of the thread a pass runs on
  };
  const Case cases[] = {
      {"a blocking pass on its own thread", RunOn::kOwnThread, "hist_test_loop_"},
      {"a short pass on the timer", RunOn::kTimer, "history_timer"},
  };
  Timer timer("history_timer");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> passes{0};
    std::latch first_pass(1);
    std::string thread_name;
    SamplerLoop loop(
        "hist_test_loop_long_name",
        [&] {
          // Just the first pass records the name, so the latch, made with a count of 1, goes down
          // once, and the write comes before the wait returns.
          if (passes++ == 0) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            thread_name = name;
            first_pass.count_down();
          }
        },
        [] { return std::chrono::duration_cast<milliseconds>(hours(1)); }, c.where, &timer);
    first_pass.wait();
    loop.Stop();  // would hang for an hour if the pause were not interruptible
    loop.Stop();
    EXPECT_EQ(passes.load(), 1);
    // Linux keeps 15 characters of a thread name, so "hist_test_loop_long_name" reads back as
    // "hist_test_loop_".
    EXPECT_EQ(thread_name, c.thread);
  }
}

TEST(SamplerLoopTest, PauseIsReadAfterEveryPass) {
  for (SamplerLoop::RunOn where : {SamplerLoop::RunOn::kTimer, SamplerLoop::RunOn::kOwnThread}) {
    std::mutex mu;
    std::vector<std::string> events;
    std::latch enough(1);
    {
      SamplerLoop loop(
          "hist_test",
          [&] {
            std::lock_guard lock(mu);
            events.push_back("pass");
            // Passes sit at even indexes, so the ninth event, index 8, is a pass and the size is
            // tested for 9 here and not in the pause.
            if (events.size() == 9) enough.count_down();
          },
          [&] {
            std::lock_guard lock(mu);
            events.push_back("pause");
            return milliseconds(0);
          },
          where);
      enough.wait();
    }  // the destructor stops the schedule
    ASSERT_GE(events.size(), 9u);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i], i % 2 == 0 ? "pass" : "pause") << i;
    }
  }
}

TEST(InitDataHistoryTest, TakesTheFirstCpuSampleAndKnowsTheKernelRelease) {
  InitDataHistory();
  InitDataHistory();  // a second call starts nothing more
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(sys::KernelRelease(), std::string(u.release));
  // The loop samples before it first sleeps; wait for that sample (bounded).
  for (int i = 0; i < 2000 && !funcs::GetProcStats()[0]; ++i) {
    // 2000 tries of 5 ms bound the wait at about 10 s.
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_NE(funcs::GetProcStats()[0], nullptr);
  EXPECT_FALSE(funcs::GetProcStats()[0]->Cpus.empty());
}

}  // namespace
}  // namespace agent::cron
