/*
 * Tests metric collection from the table of groups up to the running scheduler. The cycle tests
 * run on the test's own thread with a fake wall clock, so stamps and latencies can be compared
 * exactly. The ticker tests play ticks and cycle ends through in time order without threads. The
 * scheduler tests use a real timer and pool with a second shrunk to 2 ms, and hold collectors on
 * notifications to make cycles hang. Config and counters belong to the whole process, so a test
 * sets what it needs or compares with a value read beforehand.
 */
#include "cron/scheduler.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/synchronization/notification.h"
#include "define/counters.h"
#include "plugins/cmd.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "zorvik/log/logger.h"

namespace agent::cron {
namespace {

constexpr int64_t kSec = 1000000000;

// A wall clock that moves only when a collector advances it.
struct FakeEnv {
  // The fraction matters: 1.25 s later the clock reads .65 of the next second, so a stamp from the
  // cycle's start differs from one taken at its end.
  int64_t wall = 1797322666 * kSec + 400000000;  // .4 s into a second
  std::vector<std::unique_ptr<MetricValue>> queued;

  void Advance(int64_t ns) { wall += ns; }

  // The closures hold `this`, so the FakeEnv must outlive every CollectEnv made here. `put`
  // appends without a lock and fits cycles run on the test's own thread.
  CollectEnv Env() {
    CollectEnv env;
    env.now_ns = [this] { return wall; };
    env.put = [this](std::vector<std::unique_ptr<MetricValue>> values) {
      for (auto& v : values) queued.push_back(std::move(v));
    };
    env.endpoint = [] { return config::Config()->Ip; };
    return env;
  }
};

// Value i is named "m<i>" and carries i, so a test can tell lost, repeated or reordered values
// apart.
std::vector<MetricValue> Values(int n) {
  std::vector<MetricValue> out;
  for (int i = 0; i < n; ++i)
    out.push_back(NewMetricValue("m" + std::to_string(i), "gauge", {}, i));
  return out;
}

// The change outlives the test that makes it. FakeEnv's endpoint reads the config when called, so
// an env made earlier sees the new address too.
void SetIp(const std::string& ip) {
  config::UpdateConfig([&](config::GlobalConfig& c) { c.Ip = ip; });
}

// Everything the logger wrote: its files under `dir` and standard error.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_TRUE(log::InitLogger(dir_.path(), "sched_", ".log", 50, "DEBUG").ok());
    ::testing::internal::CaptureStderr();
  }

  // Call it once per object: fetching the captured stderr also ends the capture. The text is
  // stderr first, then the files in directory order, so it suits counting lines but not checking
  // their order across sources.
  std::string Text() {
    log::Flush();
    std::string text = ::testing::internal::GetCapturedStderr();
    if (DIR* d = opendir(dir_.path().c_str())) {
      while (dirent* e = readdir(d)) {
        // Skips "." and "..", which cannot be read as files.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir_.path() + "/" + e->d_name);
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
      }
      closedir(d);
    }
    return text;
  }

 private:
  testing::TempDir dir_{"scheduler_test."};
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after a match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(BuildGroupsTest, FifteenGroupsInTableOrder) {
  config::GlobalConfig cfg;
  cfg.Transfer.Interval = 30;
  // Zero and negative settings (Cpu, Agent, Mem) must fall back to 60 s, while 10, 15 and 20 are
  // taken as they are. The groups without a setting of their own follow the transfer interval of
  // 30.
  cfg.Interval = {.Cpu = 0, .Net = 10, .Mem = -1, .Load = 15, .DiskIo = 20, .Agent = 0};
  auto groups = BuildGroups(cfg);
  struct Want {
    std::vector<std::string> names;
    int64_t period;
  } want[] = {
      {{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}, 30},
      {{"IOStatsMetrics"}, 20},
      {{"Top", "SocketStatSummaryMetrics"}, 30},
      {{"LoadAvgMetrics"}, 15},
      {{"MemMetrics"}, 60},
      {{"CpuMetrics"}, 60},
      {{"NetMetrics"}, 10},
      {{"DfMetrics"}, 30},
      {{"AgentMetrics"}, 60},
      {{"ProcessPercent"}, 30},
      {{"AgentAddrResolution"}, 30},
      {{"AgentRetry"}, 30},
      {{"FilledDataMetrics"}, 30},
      {{"KernelLog"}, 30},
      {{"OpenFileNum"}, 30},
  };
  // Fatal on a mismatch, because the loop below indexes `want` by group and would read past its
  // end if there were more groups than rows.
  ASSERT_EQ(groups.size(), 15u);
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i + 1);
    std::vector<std::string> names;
    for (const auto& f : groups[i].Fs) {
      names.push_back(f.name);
      // Catches a row that has a name but no function to call.
      EXPECT_TRUE(static_cast<bool>(f.fn));
    }
    EXPECT_EQ(names, want[i].names);
    EXPECT_EQ(groups[i].Interval, want[i].period);
  }
}

// The fallback reaches the groups that follow the transfer interval, here the first and the last,
// while Cpu keeps its own 5 s. The caller's config must come back unchanged.
TEST(BuildGroupsTest, NonPositiveTransferIntervalBecomesSixty) {
  for (int64_t v : {0, -10}) {
    config::GlobalConfig cfg;
    cfg.Transfer.Interval = v;
    cfg.Interval.Cpu = 5;
    auto groups = BuildGroups(cfg);
    EXPECT_EQ(groups[0].Interval, 60);
    EXPECT_EQ(groups[14].Interval, 60);
    EXPECT_EQ(groups[5].Interval, 5);
    EXPECT_EQ(cfg.Transfer.Interval, v);
  }
}

TEST(CollectTest, StampsAndCountsOneCycle) {
  SetIp("10.1.2.3");
  FakeEnv fake;
  LogCapture logs;
  // Other tests in this process raise the counter too, so only the difference is checked.
  const int64_t num_before = counters::BuiltInProcesNum.load();
  int64_t cycle_wall = 0;
  std::vector<NamedFunc> fs = {
      {"AbsentOne",
       [&] {
         // The first collector reads the clock before the third one moves it, which makes this the
         // cycle's start time.
         cycle_wall = fake.wall;
         return CollectorResult();
       }},
      {"EmptyOne", [] { return CollectorResult(std::vector<MetricValue>{}); }},
      {"FiveValues",
       [&] {
         // From ...666.4 the clock goes to ...667.65. Values must be stamped ...666, the start,
         // while LastUploadTime must read ...667, the end.
         fake.Advance(kSec + 250000000);  // the cycle spans a second boundary
         return CollectorResult(Values(5));
       }},
  };
  RunCycle(60, fs, fake.Env());
  // Fetched before the first ASSERT, which could otherwise return from the test with stderr still
  // captured.
  std::string text = logs.Text();

  ASSERT_EQ(fake.queued.size(), 5u);
  for (size_t i = 0; i < fake.queued.size(); ++i) {
    const MetricValue& v = *fake.queued[i];
    EXPECT_EQ(v.metric(), "m" + std::to_string(i));
    EXPECT_EQ(v.endpoint(), "10.1.2.3");
    EXPECT_EQ(v.timestamp(), cycle_wall / kSec);
    EXPECT_EQ(v.frequency(), 60);
  }
  EXPECT_EQ(counters::BuiltInProcesNum.load() - num_before, 5);
  EXPECT_EQ(counters::BuiltInCurrentLatency.load(), 1250);
  // The maximum is never reset between tests, so an earlier one may have left a higher figure; the
  // current latency is exact.
  EXPECT_GE(counters::BuiltInMaxLatency.load(), 1250);
  EXPECT_EQ(counters::LastUploadTime.load(), fake.wall / kSec);
  EXPECT_EQ(Count(text, "[cron][collect] items is nil, func name: AbsentOne"), 1) << text;
  EXPECT_EQ(Count(text, "[cron][collect] items length is 0, func name: EmptyOne"), 1) << text;
  // Two in total shows that the collector with five values logged no such line.
  EXPECT_EQ(Count(text, "[cron][collect]"), 2) << text;
  // One error in the whole capture means that the absent and the empty result are not both logged
  // as errors.
  EXPECT_EQ(Count(text, "[ERROR]"), 1) << text;
  // At DEBUG, one trace line per value handed over, for accounting.
  EXPECT_EQ(Count(text, "[cron][trace] value "), 5) << text;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // For i = 3 this is {"Metric":"m3","Tags":"","Timestamp":1797322666,"Value":3}. The closing
    // brace is part of the search, so a value printed as 3.0 would not match.
    const std::string line = "[cron][trace] value {\"Metric\":\"m" + std::to_string(i) +
                             "\",\"Tags\":\"\",\"Timestamp\":" + std::to_string(cycle_wall / kSec) +
                             ",\"Value\":" + std::to_string(i) + "}";
    EXPECT_EQ(Count(text, line), 1) << text;
  }
}

// The thrower comes first, so an exception that escaped RunCycle would keep the second collector
// from running. The explicit return type is needed because a lambda that only throws would
// otherwise return void.
TEST(CollectTest, ThrowingCollectorCountsAsAbsentAndOthersStillRun) {
  SetIp("10.1.2.3");
  FakeEnv fake;
  std::vector<NamedFunc> fs = {
      {"Thrower", []() -> CollectorResult { throw std::runtime_error("boom"); }},
      {"Two", [&] { return CollectorResult(Values(2)); }},
  };
  RunCycle(10, fs, fake.Env());
  EXPECT_EQ(fake.queued.size(), 2u);
}

TEST(CollectTest, EmptyCycleQueuesNothingAndLeavesLastUploadTime) {
  FakeEnv fake;
  // A marker that the fake clock could never produce, so any store during the cycle would show.
  counters::LastUploadTime.store(7);
  const int64_t num_before = counters::BuiltInProcesNum.load();
  std::vector<NamedFunc> fs = {
      {"Empty", [&] { return CollectorResult(std::vector<MetricValue>{}); }}};
  RunCycle(10, fs, fake.Env());
  EXPECT_TRUE(fake.queued.empty());
  EXPECT_EQ(counters::BuiltInProcesNum.load(), num_before);
  EXPECT_EQ(counters::LastUploadTime.load(), 7);
}

TEST(CollectTest, NextCycleCarriesTheNewAddress) {
  SetIp("10.0.0.1");
  FakeEnv fake;
  std::vector<NamedFunc> fs = {{"One", [&] { return CollectorResult(Values(1)); }}};
  auto env = fake.Env();
  // Keeps the fake's own function, since env.put is replaced below by a wrapper that calls it.
  auto put = env.put;
  env.put = [&](std::vector<std::unique_ptr<MetricValue>> values) {
    put(std::move(values));
    SetIp("10.0.0.2");
  };
  RunCycle(10, fs, env);
  fake.Advance(10 * kSec);
  RunCycle(10, fs, env);
  ASSERT_EQ(fake.queued.size(), 2u);
  EXPECT_EQ(fake.queued[0]->endpoint(), "10.0.0.1");
  EXPECT_EQ(fake.queued[1]->endpoint(), "10.0.0.2");
  EXPECT_EQ(fake.queued[1]->timestamp() - fake.queued[0]->timestamp(), 10);
}

// Start times (seconds after the first tick) of cycles lasting `lengths`
// seconds, one after another, on a ticker of period `period` seconds: the
// ticks and the cycle ends in time order, as the timer and the pool see them.
std::vector<int64_t> CycleStarts(int64_t period, const std::vector<int64_t>& lengths) {
  const int64_t first = 1000 * kSec;
  GroupTicker ticker(first, period * kSec);
  std::vector<int64_t> starts;
  int64_t cycle_end = -1;  // of the cycle under way; -1: none
  // Runs on after the last start until that cycle has ended too.
  while (starts.size() < lengths.size() || cycle_end >= 0) {
    const int64_t tick = ticker.next_tick();
    // An end that falls on the same instant as a tick is handled first, so that tick finds the
    // group idle and is not a missed one. A cycle of length 0 also ends here, before the next
    // tick.
    if (cycle_end >= 0 && cycle_end <= tick) {
      const int64_t now = cycle_end;
      cycle_end = -1;
      // True means a tick was kept while the cycle ran, so the next cycle starts at this end and
      // not on a tick. The call stands first in the condition because the ticker must hear of
      // every end, even when no starts are left to record.
      if (ticker.CycleEnded() && starts.size() < lengths.size()) {
        starts.push_back(now);
        // The start was pushed just before, so size() - 1 is the index of the cycle now starting.
        cycle_end = now + lengths[starts.size() - 1] * kSec;
      }
      continue;
    }
    EXPECT_FALSE(ticker.Tick(tick - 1));  // not yet
    // False while a cycle is under way; the ticker then remembers the tick, and CycleEnded reports
    // it.
    if (ticker.Tick(tick)) {
      if (starts.size() == lengths.size()) {
        ticker.CycleEnded();
        break;
      }
      starts.push_back(tick);
      cycle_end = tick + lengths[starts.size() - 1] * kSec;
    }
  }
  std::vector<int64_t> out;
  for (int64_t s : starts) out.push_back((s - first) / kSec);
  return out;
}

TEST(GroupTickerTest, KeepsOneMissedTickAndDropsTheRest) {
  // 0: first tick; 10: takes 35 s, ticks 20, 30 and 40 come meanwhile; 45:
  // the one kept tick, at once; 50: back on the period, takes 12 s; 62: the
  // tick of 60, kept; 70: on the period again.
  EXPECT_EQ(CycleStarts(10, {0, 35, 0, 12, 0, 0}), (std::vector<int64_t>{0, 10, 45, 50, 62, 70}));
}

TEST(GroupTickerTest, NoBurstAfterLongStall) {
  // Ticks 7, 14, ... 994 pass during the first cycle, 142 in all. One of them is made up for at
  // 1000; the others must not cause further starts at once.
  const std::vector<int64_t> starts = CycleStarts(7, {1000, 0, 0, 0});
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[1] - starts[0], 1000);  // the kept tick: at once
  EXPECT_GT(starts[2] - starts[1], 0);     // then wait for the next tick
  EXPECT_LE(starts[2] - starts[1], 7);
  EXPECT_EQ(starts[3] - starts[2], 7);
}

// Collectors that count their calls and can be held.
struct Probe {
  // Atomic because pool threads raise it while the test polls it. `hold` is a plain bool and has
  // to be set before the scheduler starts.
  std::atomic<int> calls{0};
  // A notification fires once and stays fired, so after Notify() later cycles of the same probe
  // pass without waiting.
  absl::Notification release;
  bool hold = false;

  NamedFunc Func(const std::string& name) {
    return {name, [this] {
              // Counted before the wait, so calls == 1 tells the test that the collector is inside
              // and held.
              ++calls;
              if (hold) release.WaitForNotification();
              return CollectorResult(Values(1));
            }};
  }
};

CollectorScheduler::Options FastOptions(Timer* timer, FakeEnv* fake, int core) {
  CollectorScheduler::Options o;
  o.timer = timer;
  o.core_threads = core;
  o.second = std::chrono::milliseconds(2);  // a 1 s period lasts 2 ms
  o.linger = std::chrono::milliseconds(50);
  // With no floor, three periods of 2 ms are the whole limit for a stuck cycle.
  o.stuck_floor = std::chrono::nanoseconds(0);
  CollectEnv env = fake->Env();
  // Cycles run on the pool's threads: the fake's queue is not theirs.
  env.put = [](std::vector<std::unique_ptr<MetricValue>>) {};
  o.env = env;
  return o;
}

// One core thread for two groups is deliberate: the hung cycle occupies it, so Quick can only go
// on if the pool runs cycles beyond that number.
TEST(CollectorSchedulerTest, AHungGroupDelaysOnlyItself) {
  Timer timer("sched_test");
  FakeEnv fake;
  Probe hung, quick;
  hung.hold = true;
  std::vector<FuncsAndInterval> groups = {{{hung.Func("Hung")}, 1}, {{quick.Func("Quick")}, 1}};
  CollectorScheduler scheduler(&groups, FastOptions(&timer, &fake, /*core=*/1));
  scheduler.Start();
  ASSERT_TRUE(agent::testing::WaitUntil([&] { return hung.calls.load() == 1; }));
  // Read once the hung collector is known to be held, so the five further calls fall within the
  // hang.
  const int before = quick.calls.load();
  EXPECT_TRUE(agent::testing::WaitUntil([&] { return quick.calls.load() >= before + 5; }));
  EXPECT_EQ(hung.calls.load(), 1);  // its own ticks wait for it
  hung.release.Notify();
  // Released, it follows its ticks again.
  EXPECT_TRUE(agent::testing::WaitUntil([&] { return hung.calls.load() >= 3; }));
  EXPECT_TRUE(scheduler.Stop(std::chrono::seconds(20)));
}

// A cycle that makes no progress for three periods is stuck; one waiting on
// a command within its limit is not, however long it takes. Figures count
// values, overruns and the last collector that could not measure.
TEST(CollectorSchedulerTest, FiguresTellAStuckCycleFromOneWaitingOnACommand) {
  Timer timer("sched_fig");
  FakeEnv fake;
  Probe hung;
  hung.hold = true;
  std::atomic<bool> in_command{false};
  NamedFunc slow{"Slow", [&] {
                   in_command = true;
                   // The command gives a window of about a second in which the cycle has run for
                   // over 100 ms and is still waiting.
                   plugins::Command cmd("sleep 1");
                   plugins::CmdRunWithTimeout(cmd, absl::Seconds(10), 1);
                   return CollectorResult(Values(2));
                 }};
  NamedFunc fails{"Fails", [] { return CollectorResult(); }};
  Probe quick;
  std::vector<FuncsAndInterval> groups = {
      {{hung.Func("Hung")}, 1}, {{slow}, 1}, {{fails, quick.Func("Quick")}, 1}};
  CollectorScheduler scheduler(&groups, FastOptions(&timer, &fake, /*core=*/3));
  EXPECT_TRUE(scheduler.Figures().empty());
  scheduler.Start();
  std::vector<GroupFigures> f;
  // Both long cycles at once: the hung one well past three periods (6 ms),
  // the slow one inside its command.
  ASSERT_TRUE(agent::testing::WaitUntil([&] {
    // Stored outside the lambda so that the checks below look at the very snapshot that met the
    // condition, not at a later one.
    f = scheduler.Figures();
    return f[0].running && f[0].running_ms > 100 && in_command.load() && f[1].running &&
           f[1].running_ms > 100 && f[2].cycles >= 2;
  }));
  EXPECT_TRUE(f[0].stuck);
  // More than 100 ms at 2 ms a period is some 50 ticks that found the cycle still running.
  // `cycles` stays 0 because it counts finished cycles.
  EXPECT_GT(f[0].overruns, 0);
  EXPECT_EQ(f[0].cycles, 0);
  EXPECT_FALSE(f[1].stuck) << f[1].running_ms;
  EXPECT_FALSE(f[2].stuck);
  EXPECT_EQ(f[2].collectors, (std::vector<std::string>{"Fails", "Quick"}));
  EXPECT_EQ(f[2].period_s, 1);
  // Fails contributes nothing and Quick one value; the failure of one collector does not empty the
  // group's figure.
  EXPECT_EQ(f[2].last_values, 1);
  EXPECT_EQ(f[2].last_error, "Fails: could not measure");
  // Nothing advances the fake clock in this test, so the times match exactly although the cycles
  // ran on other threads.
  EXPECT_EQ(f[2].last_start, fake.wall / kSec);
  EXPECT_EQ(f[2].last_error_time, fake.wall / kSec);
  hung.release.Notify();
  EXPECT_TRUE(agent::testing::WaitUntil([&] { return scheduler.Figures()[0].cycles > 0; }));
  EXPECT_FALSE(scheduler.Figures()[0].stuck);
  EXPECT_TRUE(scheduler.Stop(std::chrono::seconds(20)));
}

TEST(CollectorSchedulerTest, StopLetsTheCycleUnderWayFinish) {
  struct Case {
    const char* name;
    bool release_during_stop;
    bool want;
  };
  const Case cases[] = {
      {"the cycle ends within the budget", true, true},
      {"the cycle is still held at the budget", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timer timer("sched_test");
    FakeEnv fake;
    Probe held;
    held.hold = true;
    std::vector<FuncsAndInterval> groups = {{{held.Func("Held")}, 1}};
    std::atomic<int> put{0};
    CollectorScheduler::Options o = FastOptions(&timer, &fake, 1);
    // Adds up values rather than calls, and into an atomic, as the held cycle hands over its value
    // on a pool thread.
    o.env.put = [&](std::vector<std::unique_ptr<MetricValue>> values) {
      put += static_cast<int>(values.size());
    };
    auto scheduler = std::make_unique<CollectorScheduler>(&groups, o);
    scheduler->Start();
    ASSERT_TRUE(agent::testing::WaitUntil([&] { return held.calls.load() == 1; }));
    std::thread releaser;
    if (c.release_during_stop) {
      releaser = std::thread([&] {
        // Gives Stop time to begin waiting, so that the cycle ends during the stop and not before
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held.release.Notify();
      });
    }
    const bool all = scheduler->Stop(c.release_during_stop ? std::chrono::seconds(20)
                                                           : std::chrono::milliseconds(30));
    EXPECT_EQ(all, c.want);
    if (releaser.joinable()) releaser.join();
    // Must come before reset(), which waits for the held cycle and would not return while the
    // collector is blocked.
    if (!c.release_during_stop) held.release.Notify();
    scheduler.reset();                // waits for the held cycle
    EXPECT_EQ(held.calls.load(), 1);  // no cycle after the stop
    EXPECT_EQ(put.load(), 1);         // the cycle under way put its value
  }
}

TEST(LatencyTest, MaxIsRaisedAtomicallyAndNeverLowered) {
  counters::BuiltInMaxLatency.store(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // i * 4 + t gives every millisecond figure from 0 to 7999 exactly once across the four
      // threads. A separate compare and store could let a smaller figure overwrite a larger one,
      // and the final maximum would then fall short of 1999 * 4 + 3 = 7999.
      for (int64_t i = 0; i < 2000; ++i) updateBuildInLatency(0, (i * 4 + t) * 1000000);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counters::BuiltInMaxLatency.load(), 7999);
  updateBuildInLatency(0, 3 * 1000000 + 999999);
  EXPECT_EQ(counters::BuiltInCurrentLatency.load(), 3);  // truncated
  EXPECT_EQ(counters::BuiltInMaxLatency.load(), 7999);
}

}  // namespace
}  // namespace agent::cron
