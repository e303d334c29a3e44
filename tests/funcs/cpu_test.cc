/*
 * Runs the CPU collector against recorded stat files. A test takes numbered samples, UpdateCpuStat
 * moves them through a two-slot history, and CpuMetrics, the per-CPU readers, the gauges and the
 * JSON text are then compared with figures worked out from the difference between the slots.
 * History and proc root are shared by the whole process, so CpuTest resets both around a test. The
 * ParseProcStatTest cases need no history: they check how text or a fixture becomes a ProcStat.
 */
#include "funcs/cpu.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "funcs/collectors.h"
#include "gtest/gtest.h"
#include "prom/gauges.h"
#include "support/log_capture.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/proc_stat.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

const std::string kFixtures = AGENT_FIXTURES_DIR "/cpu/";

// Takes one sample from tests/fixtures/cpu/<dir>/stat.
void Sample(const std::string& dir) {
  // The root is a directory, and the reader adds "/stat" to it. It stays set after this helper
  // returns, until another call or TearDown changes it.
  sys::SetProcRootForTest(kFixtures + dir);
  absl::Status s = UpdateCpuStat();
  // A fatal assertion leaves only this helper, so the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(s.ok()) << s;
}

// Clearing the history before a test makes its first Sample the older half of the first interval,
// so no interval spans two tests.
class CpuTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCpuHistoryForTest(); }
  void TearDown() override {
    ResetCpuHistoryForTest();
    sys::SetProcRootForTest("/proc");
  }
};

// metric name + "|" + tags -> value
std::map<std::string, double> ByKey(const std::vector<MetricValue>& values) {
  std::map<std::string, double> out;
  for (const auto& v : values) out[v.metric() + "|" + v.tags()] = v.value();
  return out;
}

// Usage is sent once per reported CPU, so picking it out gives one tag per CPU in the order the
// collector reported them.
std::vector<std::string> CpuTags(const std::vector<MetricValue>& values) {
  std::vector<std::string> tags;
  for (const auto& v : values) {
    if (v.metric() == "sys.host.cpu.usage") tags.push_back(v.tags());
  }
  return tags;
}

TEST(ParseProcStatTest, ParsesCpuLinesAndCounters) {
  // Builds a line of 18004 characters, 4 for the name and 3000 times 6, to show that the counters
  // after a very long line are still found.
  std::string long_intr = "intr";
  for (int i = 0; i < 3000; ++i) long_intr += " 12345";
  std::string text =
      "cpu  1 2 3 4 5 6 7 8 9 10\n"
      "cpu0 10 0 10 80 0 0 0 0 0 0 5\n"
      "cpu1 1 2 x 4\n"
      "cpu2 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n"
      "cpu2 7\n"  // a later line with the same name replaces the earlier one
      "cpu3\n"    // fewer than two words
      "cp 1 2\n" +
      long_intr +
      "\n"
      "ctxt 123456789\n"
      "processes abc\n"
      "procs_running 99999999999999999999999\n"
      "procs_blocked\t4\r\n";
  sys::ProcStat s = sys::ParseProcStat(text);

  std::vector<std::string> names;
  for (const auto& [n, rec] : s.Cpus) names.push_back(n);
  // The "cp" and intr lines must not create records, and neither must "cpu3", which has a name but
  // no column.
  EXPECT_EQ(names, (std::vector<std::string>{"cpu", "cpu0", "cpu1", "cpu2"}));
  // The tenth column has no field of its own but still goes into Total: 1 to 9 make 45, and 10
  // more give 55.
  EXPECT_EQ(*s.Cpus["cpu"], (sys::CpuUsage{1, 2, 3, 4, 5, 6, 7, 8, 9, 55}));
  // The eleventh column counts only in Total.
  EXPECT_EQ(*s.Cpus["cpu0"], (sys::CpuUsage{10, 0, 10, 80, 0, 0, 0, 0, 0, 105}));
  // A column that is not a number adds nothing; the next ones keep their place.
  EXPECT_EQ(*s.Cpus["cpu1"], (sys::CpuUsage{1, 2, 0, 4, 0, 0, 0, 0, 0, 7}));
  // Replacement is complete, not a merge: the earlier cpu2 line, whose twenty columns sum to 210,
  // leaves nothing behind in the fields or in Total.
  EXPECT_EQ(*s.Cpus["cpu2"], (sys::CpuUsage{7, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(s.Ctxt, 123456789u);
  // A counter that is not a number stays 0, while one too large for 64 bits is held at the
  // maximum. The last line shows that a tab and a carriage return count as blanks.
  EXPECT_EQ(s.Processes, 0u);
  EXPECT_EQ(s.ProcsRunning, UINT64_MAX);
  EXPECT_EQ(s.ProcsBlocked, 4u);
}

TEST(ParseProcStatTest, LongCpuLineSumsEveryColumn) {
  std::string line = "cpu7";
  for (int i = 1; i <= 40; ++i) line += " " + std::to_string(i);
  sys::ProcStat s = sys::ParseProcStat(line);
  ASSERT_EQ(s.Cpus.count("cpu7"), 1u);
  // The sum of 1 to 40 is 40 * 41 / 2 = 820, so columns far beyond the named ones are added too,
  // while Guest stays the ninth.
  EXPECT_EQ(s.Cpus["cpu7"]->Total, 820u);
  EXPECT_EQ(s.Cpus["cpu7"]->Guest, 9u);
}

TEST(ParseProcStatTest, RealHostFixture) {
  sys::SetProcRootForTest(kFixtures + "host");
  auto s = sys::ReadProcStat();
  // Restored before the first assertion, because a failing ASSERT returns at once and this test
  // has no TearDown that would put the root back.
  sys::SetProcRootForTest("/proc");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->Cpus.size(), 3u);  // cpu, cpu0, cpu1
  EXPECT_GT(s->Ctxt, 0u);
  EXPECT_GT(s->Processes, 0u);
  const auto& all = *s->Cpus.at("cpu");
  EXPECT_EQ(all.User, 111977u);
  EXPECT_EQ(all.Total, 111977u + 28235 + 139169 + 386 + 230);
}

TEST_F(CpuTest, EmptyUntilTwoSamples) {
  // Too few samples is not a failure: the result is present but empty. The single-CPU readers say
  // the same with NaN.
  auto r = CpuMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(CpuPrepared());
  Sample("four_cpus/1");
  EXPECT_FALSE(CpuPrepared());
  r = CpuMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(std::isnan(cpuUsage("cpu0")));
}

TEST_F(CpuTest, FourCpusGiveFiftyFourValues) {
  Sample("four_cpus/1");
  Sample("four_cpus/2");
  ASSERT_TRUE(CpuPrepared());
  auto r = CpuMetrics();
  ASSERT_TRUE(r.has_value());
  // Five lines, the aggregate and four CPUs, give ten values each, and the four softirq counts
  // make 54.
  ASSERT_EQ(r->size(), 54u);
  EXPECT_EQ(CpuTags(*r),
            (std::vector<std::string>{"cpu=cpu", "cpu=cpu0", "cpu=cpu1", "cpu=cpu2", "cpu=cpu3"}));
  // The ten values of a CPU come in their fixed order, then four untagged counts.
  const char* order[] = {"sys.host.cpu.usage",   "sys.host.cpu.iowait", "sys.host.cpu.irq",
                         "sys.host.cpu.softirq", "sys.host.cpu.idle",   "sys.host.cpu.user",
                         "sys.host.cpu.nice",    "sys.host.cpu.system", "sys.host.cpu.steal",
                         "sys.host.cpu.guest"};
  // Offset 10 skips the aggregate's block, so these are the values of cpu0 at indexes 10 to 19.
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*r)[10 + i].metric(), order[i]);
  for (const auto& v : *r) EXPECT_EQ(v.metrictype(), "gauge");
  for (int i = 50; i < 54; ++i) EXPECT_EQ((*r)[i].tags(), "");

  auto got = ByKey(*r);
  // cpu0 at exactly 50 counts, cpu1 at 49.99 does not, cpu2 at 92 counts in
  // all four, and the aggregate line at 95 never counts.
  EXPECT_EQ(got["sys.host.cpu.softirq|cpu=cpu0"], 50);
  EXPECT_EQ(got["sys.host.cpu.softirq|cpu=cpu1"], 50);  // 49.99 rounded for the wire
  EXPECT_EQ(got["sys.host.cpu.softirq|cpu=cpu"], 95);
  // cpu0 and cpu1 both show 50 after rounding, yet the count is 2, from cpu0 and cpu2. The
  // threshold is therefore compared with the unrounded figure, and rounding first would give 3.
  EXPECT_EQ(got["sys.host.cpu.softirq.higher50|"], 2);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher70|"], 1);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher85|"], 1);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher90|"], 1);
  EXPECT_EQ(got["sys.host.cpu.idle|cpu=cpu0"], 50);

  // Gauges carry the unrounded figures, values the rounded ones.
  EXPECT_EQ(got["sys.host.cpu.user|cpu=cpu3"], 12.3);
  EXPECT_EQ(got["sys.host.cpu.usage|cpu=cpu3"], 12.3);
  // Gauge labels hold the bare CPU name, without the "cpu=" that the tags carry.
  EXPECT_DOUBLE_EQ(prom::CpuUserGauge().WithLabelValues({"cpu3"}).Value(), 12.3456);
  EXPECT_DOUBLE_EQ(prom::CpuUsageGauge().WithLabelValues({"cpu3"}).Value(), 12.3456);
  EXPECT_DOUBLE_EQ(prom::CpuSoftIrqGauge().WithLabelValues({"cpu1"}).Value(), 49.99);
  EXPECT_DOUBLE_EQ(prom::CpuIdleGauge().WithLabelValues({"cpu"}).Value(), 5);

  // The readers agree with the collector.
  EXPECT_DOUBLE_EQ(cpuSoftIrq("cpu2"), 92);
  EXPECT_DOUBLE_EQ(cpuUser("cpu2"), 8);
  // Idle is what user time leaves here: 100 - 12.3456 = 87.6544.
  EXPECT_DOUBLE_EQ(cpuIdleUsage("cpu3"), 87.6544);
  EXPECT_EQ(cpuSystem("cpu3"), 0);
  EXPECT_TRUE(std::isnan(cpuUsage("cpu9")));
}

TEST_F(CpuTest, StalledCpuRepeatsThePreviousInterval) {
  Sample("stalled/1");
  Sample("stalled/2");
  auto first = ByKey(*CpuMetrics());
  EXPECT_EQ(first["sys.host.cpu.user|cpu=cpu1"], 40);
  EXPECT_EQ(first["sys.host.cpu.system|cpu=cpu1"], 20);
  EXPECT_EQ(first["sys.host.cpu.usage|cpu=cpu1"], 60);

  Sample("stalled/3");  // cpu1's Total did not move
  auto r = CpuMetrics();
  // Three lines times ten plus four: the stalled CPU is still reported, not dropped.
  ASSERT_EQ(r->size(), 34u);
  auto second = ByKey(*r);
  for (const char* m : {"usage", "idle", "user", "system", "iowait"}) {
    SCOPED_TRACE(m);
    std::string key = std::string("sys.host.cpu.") + m + "|cpu=cpu1";
    // With no movement in Total a share would be 0 / 0, so cpu1 must show the earlier interval's
    // figures again, for example 40 user, 20 system and 60 usage.
    EXPECT_EQ(second[key], first[key]);
  }
  // The other CPU moves on normally.
  EXPECT_EQ(second["sys.host.cpu.user|cpu=cpu0"], 25);
  EXPECT_EQ(second["sys.host.cpu.idle|cpu=cpu0"], 75);
  // The samples handed out are never changed under a reader's feet.
  ProcStatHistory held = GetProcStats();
  // Slot 0 holds the newest sample. The number is compared again after the next Sample, when a
  // write into a record already handed out would show.
  uint64_t held_total = held[0]->Cpus.at("cpu1")->Total;

  Sample("stalled/4");  // cpu1 moves again, from where it stalled
  auto third = ByKey(*CpuMetrics());
  EXPECT_EQ(third["sys.host.cpu.user|cpu=cpu1"], 50);
  EXPECT_EQ(third["sys.host.cpu.system|cpu=cpu1"], 50);
  EXPECT_EQ(third["sys.host.cpu.usage|cpu=cpu1"], 100);
  EXPECT_EQ(third["sys.host.cpu.idle|cpu=cpu0"], 100);
  EXPECT_EQ(held[0]->Cpus.at("cpu1")->Total, held_total);
}

TEST_F(CpuTest, IowaitGoingBackwardsGivesZero) {
  Sample("iowait_back/1");
  Sample("iowait_back/2");
  // The counters are unsigned, so a plain subtraction would wrap to a huge number; a fall has to
  // read as 0.
  EXPECT_EQ(cpuIowait("cpu0"), 0);
  auto r = CpuMetrics();
  ASSERT_EQ(r->size(), 24u);
  auto got = ByKey(*r);
  EXPECT_EQ(got["sys.host.cpu.iowait|cpu=cpu0"], 0);
  EXPECT_EQ(got["sys.host.cpu.user|cpu=cpu0"], 38.5);   // 50 / 130
  // User exceeds usage here because the falling iowait also lowers Total: user 50 and idle 90 make
  // 140, but Total moved by only 130. Usage is 40 / 130 = 30.77, rounded to 30.8.
  EXPECT_EQ(got["sys.host.cpu.usage|cpu=cpu0"], 30.8);  // (130 - 90) / 130
  EXPECT_EQ(prom::CpuIowaitGauge().WithLabelValues({"cpu0"}).Value(), 0);
}

TEST_F(CpuTest, NoJiffiesOnSecondSampleSkipsThatCpu) {
  Sample("nan_second/1");
  Sample("nan_second/2");
  // Unlike the stalled case, there is no earlier interval to repeat after just two samples, so the
  // share stays NaN.
  EXPECT_TRUE(std::isnan(cpuUsage("cpu1")));
  auto r = CpuMetrics();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 24u);
  EXPECT_EQ(CpuTags(*r), (std::vector<std::string>{"cpu=cpu", "cpu=cpu0"}));
  auto got = ByKey(*r);
  // Uses count() because indexing a missing key would insert it with 0. The softirq counts are
  // sent even when a CPU is left out.
  EXPECT_EQ(got.count("sys.host.cpu.idle|cpu=cpu1"), 0u);
  EXPECT_EQ(got.count("sys.host.cpu.softirq.higher50|"), 1u);
  EXPECT_EQ(got["sys.host.cpu.user|cpu=cpu0"], 50);
}

TEST_F(CpuTest, CpuInOnlyOneSampleIsSkippedAlone) {
  Sample("hotplug/1");
  Sample("hotplug/2");
  auto r = CpuMetrics();
  EXPECT_EQ(CpuTags(*r), (std::vector<std::string>{"cpu=cpu", "cpu=cpu0"}));
  EXPECT_EQ(r->size(), 24u);
  Sample("hotplug/3");  // the new CPU stalls while its previous sample is missing
  r = CpuMetrics();
  // Repeating an interval would need the new CPU in the first sample, where it is absent, so it
  // stays out for another round without disturbing cpu0 or the aggregate.
  EXPECT_EQ(CpuTags(*r), (std::vector<std::string>{"cpu=cpu", "cpu=cpu0"}));
  auto got = ByKey(*r);
  EXPECT_EQ(got["sys.host.cpu.user|cpu=cpu0"], 50);
  EXPECT_EQ(got["sys.host.cpu.usage|cpu=cpu"], 50);
}

TEST_F(CpuTest, UnreadableFileLeavesHistoryUntouched) {
  Sample("stalled/1");
  Sample("stalled/2");
  auto before = GetProcStats();
  sys::SetProcRootForTest(kFixtures + "does_not_exist");
  absl::Status s = UpdateCpuStat();
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  auto after = GetProcStats();
  // A failed read must neither shift the slots nor store an empty sample, so the next good one can
  // still be paired with the last good one.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
}

TEST_F(CpuTest, ProcStatsJSON) {
  // The array has two places from the start, newest first, and an unfilled slot is written as
  // null.
  EXPECT_EQ(ProcStatsJSON(GetProcStats()), "[null,null]");
  Sample("iowait_back/1");
  EXPECT_EQ(ProcStatsJSON(GetProcStats()),
            "[{\"Cpus\":{"
            "\"cpu\":{\"User\":100,\"Nice\":0,\"System\":100,\"Idle\":700,\"Iowait\":100,"
            "\"Irq\":0,\"SoftIrq\":0,\"Steal\":0,\"Guest\":0,\"Total\":1000},"
            "\"cpu0\":{\"User\":100,\"Nice\":0,\"System\":100,\"Idle\":700,\"Iowait\":100,"
            "\"Irq\":0,\"SoftIrq\":0,\"Steal\":0,\"Guest\":0,\"Total\":1000}},"
            "\"Ctxt\":0,\"Processes\":0,\"ProcsRunning\":0,\"ProcsBlocked\":0},null]");
  Sample("four_cpus/1");
  std::string two = ProcStatsJSON(GetProcStats());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The new sample begins with User 0, and the older one with User 100 has moved to second
  // place.
  EXPECT_EQ(two.rfind("[{\"Cpus\":{\"cpu\":{\"User\":0,", 0), 0u) << two;
  EXPECT_NE(two.find("\"Ctxt\":1000,\"Processes\":500,\"ProcsRunning\":2,\"ProcsBlocked\":1},"
                     "{\"Cpus\":{\"cpu\":{\"User\":100,"),
            std::string::npos)
      << two;
}

TEST_F(CpuTest, CollectsWhileTheSamplerSubstitutes) {
  // The fixtures stall cpu1 every other sample, so the sampler keeps
  // rearranging the history while the collector and the JSON renderer read.
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    const std::string dirs[] = {"stalled/1", "stalled/2", "stalled/3", "stalled/4"};
    // Makes 500 rounds through the four fixtures. Going from the last back to the first makes
    // counters fall, so the reading loop checks form and finiteness, not exact figures.
    for (int i = 0; i < 2000; ++i) {
      sys::SetProcRootForTest(kFixtures + dirs[i % 4]);
      (void)UpdateCpuStat();
    }
    done = true;
  });
  int collections = 0;
  while (!done) {
    auto r = CpuMetrics();
    ASSERT_TRUE(r.has_value());
    // Empty is allowed until two samples exist. After that the size is ten per CPU plus four, such
    // as 24 or 34; another remainder would mean a CPU was reported in part.
    ASSERT_TRUE(r->empty() || (r->size() - 4) % 10 == 0) << r->size();
    for (const auto& v : *r) ASSERT_TRUE(std::isfinite(v.value()));
    EXPECT_EQ(ProcStatsJSON(GetProcStats()).front(), '[');
    ++collections;
  }
  sampler.join();
  // Without a single pass the checks inside the loop would hold by never having run.
  EXPECT_GT(collections, 0);
}

TEST_F(CpuTest, LogsItsFailureLines) {
  testing::LogCapture logs;
  Sample("iowait_back/1");
  Sample("iowait_back/2");
  (void)CpuMetrics();
  // Leaves the nan_second pair alone in the history. With older samples present, the stalled cpu1
  // could repeat an earlier interval and the NaN line would not be logged.
  ResetCpuHistoryForTest();
  Sample("nan_second/1");
  Sample("nan_second/2");
  (void)CpuMetrics();
  sys::SetProcRootForTest(kFixtures + "does_not_exist");
  (void)UpdateCpuStat();
  (void)sys::ParseProcStat("cpu0 1 x 3\n");
  // The logger writes on its own thread: poll the file (bounded).
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = logs.Text();
    // This line is caused last, so finding it stands for the earlier ones. The wait ends after 500
    // tries of 10 ms, about five seconds.
    if (text.find("parseCpuFields") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const std::string& want : std::vector<std::string>{
           "[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
           "procStatHistory[1].Cpu.Iowait\n",
           "[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu1, total: 500 \n",
           "[ERROR][funcs][CurrentProcStat] read /proc/stat failed: open " + kFixtures +
               "does_not_exist/stat: No such file or directory\n",
           "[WARN][funcs][parseCpuFields] strconv.ParseUint failed: strconv.ParseUint: parsing "
           "\"x\": invalid syntax\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
}

// The live host: only the form of the figures is checked.
TEST_F(CpuTest, LiveProcStat) {
  ASSERT_TRUE(UpdateCpuStat().ok());
  // Wait until at least one jiffy has passed on the aggregate line, reading
  // the live file (bounded: jiffies pass every few milliseconds).
  uint64_t first = GetProcStats()[0]->Cpus.at("cpu")->Total;
  for (int i = 0; i < 100000; ++i) {
    // Reads the file without storing a sample, so waiting does not push the first one out of the
    // history. If Total had not moved, the aggregate would have no interval to report.
    auto s = sys::ReadProcStat();
    ASSERT_TRUE(s.ok());
    if (s->Cpus.at("cpu")->Total != first) break;
  }
  ASSERT_TRUE(UpdateCpuStat().ok());
  auto r = CpuMetrics();
  ASSERT_TRUE(r.has_value());
  // The aggregate alone gives 10 + 4 = 14 values; a CPU that had no jiffies between the samples
  // may be missing.
  ASSERT_GE(r->size(), 14u);
  EXPECT_EQ((r->size() - 4) % 10, 0u);
  for (const auto& v : *r) {
    SCOPED_TRACE(v.metric() + " " + v.tags());
    EXPECT_TRUE(std::isfinite(v.value()));
    EXPECT_GE(v.value(), 0);
    // Untagged values count CPUs and can pass 100 on a large host, so the upper limit is applied
    // to the tagged percentages only.
    if (v.tags().empty()) {
      EXPECT_EQ(v.metric().rfind("sys.host.cpu.softirq.higher", 0), 0u);
    } else {
      EXPECT_EQ(v.tags().rfind("cpu=cpu", 0), 0u);
      EXPECT_LE(v.value(), 100);
    }
  }
}

}  // namespace
}  // namespace agent::funcs
