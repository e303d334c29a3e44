#include "cron/history.h"

#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
  using Pacing = SamplerLoop::Pacing;
  struct Case {
    const char* name;
    RunOn where;
    Pacing pacing;
    const char* thread;  // the name of the thread a pass runs on
  };
  const Case cases[] = {
      {"a blocking pass on its own thread", RunOn::kOwnThread, Pacing::kAfterRun,
       "hist_test_loop_"},
      {"a short pass on the timer", RunOn::kTimer, Pacing::kAfterRun, "history_timer"},
      {"a pass on beats (the first beat is at most a beat away)", RunOn::kTimer, Pacing::kOnBeats,
       "history_timer"},
  };
  Timer timer("history_timer", milliseconds(100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> passes{0};
    std::latch first_pass(1);
    std::string thread_name;
    SamplerLoop loop(
        "hist_test_loop_long_name",
        [&](SamplerLoop::Stamp) {
          if (passes++ == 0) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            thread_name = name;
            first_pass.count_down();
          }
        },
        [] { return std::chrono::duration_cast<milliseconds>(hours(1)); }, c.where, c.pacing,
        &timer);
    first_pass.wait();
    loop.Stop();  // would hang for an hour if the pause were not interruptible
    loop.Stop();
    EXPECT_EQ(passes.load(), 1);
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
          [&](SamplerLoop::Stamp) {
            std::lock_guard lock(mu);
            events.push_back("pass");
            if (events.size() == 9) enough.count_down();
          },
          [&] {
            std::lock_guard lock(mu);
            events.push_back("pause");
            return milliseconds(0);
          },
          where, SamplerLoop::Pacing::kAfterRun);
      enough.wait();
    }  // the destructor stops the schedule
    ASSERT_GE(events.size(), 9u);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i], i % 2 == 0 ? "pass" : "pause") << i;
    }
  }
}

// The stamps of a loop on beats are the beats its passes ran on: whole
// beats apart and never closer than the pause, even when a pass starts late
// or lasts longer than a beat, so a rate divided by their difference is
// never divided by less than the time between the two reads.
TEST(SamplerLoopTest, StampsOnBeatsAreWholeBeatsAndAtLeastThePauseApart) {
  constexpr milliseconds kBeat(100);
  struct Case {
    const char* name;
    int pause_beats;
    milliseconds pass_length;  // how long each pass takes (a read, or a stall)
  };
  const Case cases[] = {
      {"a quick pass every beat", 1, milliseconds(0)},
      {"a quick pass every third beat", 3, milliseconds(0)},
      {"a pass that takes 60 % of a beat", 1, milliseconds(60)},
      {"a pass longer than its beat", 1, milliseconds(150)},
  };
  Timer timer("history_beats", kBeat);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::pair<SamplerLoop::Stamp, SamplerLoop::Stamp>> runs;  // stamp, start
    std::latch enough(1);
    SamplerLoop loop(
        "hist_beats",
        [&](SamplerLoop::Stamp stamp) {
          const auto start = Timer::Clock::now();
          std::this_thread::sleep_for(c.pass_length);
          std::lock_guard lock(mu);
          runs.emplace_back(stamp, start);
          if (runs.size() == 8) enough.count_down();
        },
        [&] { return c.pause_beats * kBeat; }, SamplerLoop::RunOn::kTimer,
        SamplerLoop::Pacing::kOnBeats, &timer);
    enough.wait();
    loop.Stop();
    std::lock_guard lock(mu);
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      const auto [stamp, start] = runs[i];
      EXPECT_EQ(stamp.time_since_epoch() % kBeat, Timer::Clock::duration(0));
      EXPECT_LE(stamp, start);
      EXPECT_LT(start - stamp, kBeat);
      if (i == 0) continue;
      const auto apart = stamp - runs[i - 1].first;
      EXPECT_GE(apart, c.pause_beats * kBeat);
      // The reads are never further apart than the stamps say plus the
      // wake-up latency of one beat.
      EXPECT_LT(start - runs[i - 1].second, apart + kBeat);
    }
  }
}

TEST(SamplerLoopTest, MonitoredProcessPauseIsHalfTheTransferIntervalAndAtLeastASecond) {
  struct Case {
    int64_t transfer_interval;
    milliseconds want;
  };
  const Case cases[] = {{1, milliseconds(1000)},
                        {2, milliseconds(1000)},
                        {3, milliseconds(1000)},
                        {61, milliseconds(30000)},
                        {60, milliseconds(30000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transfer_interval);
    EXPECT_EQ(CommonProcessPauseFor(c.transfer_interval), c.want);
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
