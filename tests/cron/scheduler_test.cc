#include "cron/scheduler.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "zorvik/log/logger.h"

namespace agent::cron {
namespace {

constexpr int64_t kSec = 1000000000;

// A clock that moves only when the loop sleeps or a collector advances it.
// The loop ends at the first sleep after `stop` is set.
struct FakeEnv {
  int64_t mono = 1000 * kSec;
  int64_t wall = 1797322666 * kSec + 400000000;  // .4 s into a second
  bool stop = false;
  std::vector<std::unique_ptr<MetricValue>> queued;
  std::vector<int64_t> sleeps;

  void Advance(int64_t ns) {
    mono += ns;
    wall += ns;
  }

  CollectEnv Env() {
    CollectEnv env;
    env.now_ns = [this] { return wall; };
    env.mono_ns = [this] { return mono; };
    env.sleep_ns = [this](int64_t ns) {
      if (stop) return false;
      sleeps.push_back(ns);
      Advance(ns);
      return true;
    };
    env.put = [this](std::unique_ptr<MetricValue> v) { queued.push_back(std::move(v)); };
    env.endpoint = [] { return config::Config()->Ip; };
    return env;
  }
};

std::vector<MetricValue> Values(int n) {
  std::vector<MetricValue> out;
  for (int i = 0; i < n; ++i)
    out.push_back(NewMetricValue("m" + std::to_string(i), "gauge", {}, i));
  return out;
}

void SetIp(const std::string& ip) {
  config::UpdateConfig([&](config::GlobalConfig& c) { c.Ip = ip; });
}

// Everything the logger wrote: its files under `dir` and standard error.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/scheduler_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    EXPECT_TRUE(log::InitLogger(dir_, "sched_", ".log", 50, "DEBUG").ok());
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() { std::system(("rm -rf " + dir_).c_str()); }

  std::string Text() {
    log::Flush();
    std::string text = ::testing::internal::GetCapturedStderr();
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir_ + "/" + e->d_name);
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
      }
      closedir(d);
    }
    return text;
  }

 private:
  std::string dir_;
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(BuildGroupsTest, FifteenGroupsInTableOrder) {
  config::GlobalConfig cfg;
  cfg.Transfer.Interval = 30;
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
  ASSERT_EQ(groups.size(), 15u);
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i + 1);
    std::vector<std::string> names;
    for (const auto& f : groups[i].Fs) {
      names.push_back(f.name);
      EXPECT_TRUE(static_cast<bool>(f.fn));
    }
    EXPECT_EQ(names, want[i].names);
    EXPECT_EQ(groups[i].Interval, want[i].period);
  }
}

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
  const int64_t num_before = BuiltInProcesNum.load();
  int64_t cycle_wall = 0;
  std::vector<NamedFunc> fs = {
      {"AbsentOne",
       [&] {
         cycle_wall = fake.wall;
         return CollectorResult();
       }},
      {"EmptyOne", [] { return CollectorResult(std::vector<MetricValue>{}); }},
      {"FiveValues",
       [&] {
         fake.Advance(kSec + 250000000);  // the cycle spans a second boundary
         fake.stop = true;
         return CollectorResult(Values(5));
       }},
  };
  collect(60, fs, fake.Env());
  std::string text = logs.Text();

  ASSERT_EQ(fake.queued.size(), 5u);
  for (size_t i = 0; i < fake.queued.size(); ++i) {
    const MetricValue& v = *fake.queued[i];
    EXPECT_EQ(v.metric(), "m" + std::to_string(i));
    EXPECT_EQ(v.endpoint(), "10.1.2.3");
    EXPECT_EQ(v.timestamp(), cycle_wall / kSec);
    EXPECT_EQ(v.frequency(), 60);
  }
  EXPECT_EQ(BuiltInProcesNum.load() - num_before, 5);
  EXPECT_EQ(BuiltInCurrentLatency.load(), 1250);
  EXPECT_GE(BuiltInMaxLatency.load(), 1250);
  EXPECT_EQ(LastUploadTime.load(), fake.wall / kSec);
  EXPECT_EQ(Count(text, "[cron][collect] items is nil, func name: AbsentOne"), 1) << text;
  EXPECT_EQ(Count(text, "[cron][collect] items length is 0, func name: EmptyOne"), 1) << text;
  EXPECT_EQ(Count(text, "[cron][collect]"), 2) << text;
  EXPECT_EQ(Count(text, "[ERROR]"), 1) << text;
  // At DEBUG, one trace line per value handed over, for accounting.
  EXPECT_EQ(Count(text, "[cron][trace] value "), 5) << text;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string line = "[cron][trace] value {\"Metric\":\"m" + std::to_string(i) +
                             "\",\"Tags\":\"\",\"Timestamp\":" +
                             std::to_string(cycle_wall / kSec) + ",\"Value\":" +
                             std::to_string(i) + "}";
    EXPECT_EQ(Count(text, line), 1) << text;
  }
  // The random start delay is a whole number of seconds below the period.
  ASSERT_GE(fake.sleeps.size(), 2u);
  EXPECT_EQ(fake.sleeps[0] % kSec, 0);
  EXPECT_LT(fake.sleeps[0], 60 * kSec);
  EXPECT_EQ(fake.sleeps[1], 60 * kSec);
}

TEST(CollectTest, ThrowingCollectorCountsAsAbsentAndOthersStillRun) {
  SetIp("10.1.2.3");
  FakeEnv fake;
  std::vector<NamedFunc> fs = {
      {"Thrower", []() -> CollectorResult { throw std::runtime_error("boom"); }},
      {"Two",
       [&] {
         fake.stop = true;
         return CollectorResult(Values(2));
       }},
  };
  collect(10, fs, fake.Env());
  EXPECT_EQ(fake.queued.size(), 2u);
}

TEST(CollectTest, EmptyCycleQueuesNothingAndLeavesLastUploadTime) {
  FakeEnv fake;
  LastUploadTime.store(7);
  const int64_t num_before = BuiltInProcesNum.load();
  std::vector<NamedFunc> fs = {{"Empty", [&] {
                                  fake.stop = true;
                                  return CollectorResult(std::vector<MetricValue>{});
                                }}};
  collect(10, fs, fake.Env());
  EXPECT_TRUE(fake.queued.empty());
  EXPECT_EQ(BuiltInProcesNum.load(), num_before);
  EXPECT_EQ(LastUploadTime.load(), 7);
}

TEST(CollectTest, NextCycleCarriesTheNewAddress) {
  SetIp("10.0.0.1");
  FakeEnv fake;
  int calls = 0;
  std::vector<NamedFunc> fs = {{"One", [&] {
                                  if (++calls == 2) fake.stop = true;
                                  return CollectorResult(Values(1));
                                }}};
  auto env = fake.Env();
  auto put = env.put;
  env.put = [&](std::unique_ptr<MetricValue> v) {
    put(std::move(v));
    SetIp("10.0.0.2");
  };
  collect(10, fs, env);
  ASSERT_EQ(fake.queued.size(), 2u);
  EXPECT_EQ(fake.queued[0]->endpoint(), "10.0.0.1");
  EXPECT_EQ(fake.queued[1]->endpoint(), "10.0.0.2");
  EXPECT_EQ(fake.queued[1]->timestamp() - fake.queued[0]->timestamp(), 10);
}

TEST(CollectTest, TickerKeepsOneMissedTickAndDropsTheRest) {
  FakeEnv fake;
  // Cycle lengths in seconds, one per cycle; the loop stops after the last.
  const std::vector<int64_t> lengths = {0, 35, 0, 12, 0, 0};
  std::vector<int64_t> starts;
  std::vector<NamedFunc> fs = {{"Timed", [&] {
                                  starts.push_back(fake.mono);
                                  fake.Advance(lengths[starts.size() - 1] * kSec);
                                  if (starts.size() == lengths.size()) fake.stop = true;
                                  return CollectorResult(std::vector<MetricValue>{});
                                }}};
  const int64_t begin = fake.mono;
  collect(10, fs, fake.Env());
  ASSERT_EQ(starts.size(), lengths.size());
  const int64_t ticker_start = begin + fake.sleeps[0];
  std::vector<int64_t> got;
  for (int64_t s : starts) got.push_back((s - ticker_start) / kSec);
  // 10: first tick; 20: takes 35 s, ticks 30, 40 and 50 come meanwhile; 55: the
  // one kept tick, at once; 60: back on the period, takes 12 s; 72: the tick
  // of 70, kept; 80: on the period again.
  EXPECT_EQ(got, (std::vector<int64_t>{10, 20, 55, 60, 72, 80}));
}

TEST(CollectTest, NoBurstAfterLongStall) {
  FakeEnv fake;
  std::vector<int64_t> starts;
  std::vector<NamedFunc> fs = {{"Stall", [&] {
                                  starts.push_back(fake.mono);
                                  if (starts.size() == 1) fake.Advance(1000 * kSec);
                                  if (starts.size() == 4) fake.stop = true;
                                  return CollectorResult(std::vector<MetricValue>{});
                                }}};
  collect(7, fs, fake.Env());
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[1] - starts[0], 1000 * kSec);  // the kept tick: at once
  EXPECT_GT(starts[2] - starts[1], 0);            // then wait for the next tick
  EXPECT_LE(starts[2] - starts[1], 7 * kSec);
  EXPECT_EQ(starts[3] - starts[2], 7 * kSec);
}

TEST(LatencyTest, MaxIsRaisedAtomicallyAndNeverLowered) {
  BuiltInMaxLatency.store(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int64_t i = 0; i < 2000; ++i) updateBuildInLatency(0, (i * 4 + t) * 1000000);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(BuiltInMaxLatency.load(), 7999);
  updateBuildInLatency(0, 3 * 1000000 + 999999);
  EXPECT_EQ(BuiltInCurrentLatency.load(), 3);  // truncated
  EXPECT_EQ(BuiltInMaxLatency.load(), 7999);
}

}  // namespace
}  // namespace agent::cron
