/*
 * These tests follow memory figures from meminfo text to a parsed struct, then to used and free
 * amounts with percentages, and last to the eight reported metrics. The first two steps are pure
 * functions checked with tables. The last one reads whatever proc root is set and also registers
 * and updates process-wide gauges, so its checks depend on the order of calls.
 */
#include "funcs/mem.h"

#include <cmath>
#include <string>

#include "funcs/collectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "prom/gauges.h"
#include "prom/registry.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/paths.h"

namespace agent::funcs {
namespace {

// A line counts only when it has exactly three words and its first word is a wanted key including
// the colon. Other lines are skipped without failing the parse, and keys that were not found stay
// 0.
TEST(ParseMemInfoTest, TakesOnlyWantedThreeWordLines) {
  struct Case {
    std::string name;
    std::string text;
    sys::Mem want;
  };
  // The wanted numbers stand in the order Buffers, Cached, MemTotal, MemFree, MemAvailable,
  // SwapTotal, SwapUsed, SwapFree. SwapUsed has no line of its own: in the first case it is 40 -
  // 30 = 10.
  const Case cases[] = {
      {"all keys",
       "MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 50 kB\nBuffers: 5 kB\n"
       "Cached: 7 kB\nSwapTotal: 40 kB\nSwapFree: 30 kB\n",
       {5, 7, 100, 10, 50, 40, 10, 30}},
      {"look-alike keys ignored",
       "SwapCached: 99 kB\nMemTotal: 100 kB\nHugePages_Total: 3\nCached 5 kB\nMemTotal 7 kB\n",
       {0, 0, 100, 0, 0, 0, 0, 0}},
      {"number that does not parse leaves 0",
       "MemTotal: abc kB\nMemFree: -5 kB\n",
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"two or four words ignored",
       "MemTotal: 100\nMemFree: 10 kB extra\nBuffers: 3 kB\n",
       {3, 0, 0, 0, 0, 0, 0, 0}},
      {"blank lines and tabs", "\n\tMemTotal:\t64 kB\n\n", {0, 0, 64, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Mem got = sys::ParseMemInfo(c.text);
    EXPECT_EQ(got.Buffers, c.want.Buffers);
    EXPECT_EQ(got.Cached, c.want.Cached);
    EXPECT_EQ(got.MemTotal, c.want.MemTotal);
    EXPECT_EQ(got.MemFree, c.want.MemFree);
    EXPECT_EQ(got.MemAvailable, c.want.MemAvailable);
    EXPECT_EQ(got.SwapTotal, c.want.SwapTotal);
    EXPECT_EQ(got.SwapUsed, c.want.SwapUsed);
    EXPECT_EQ(got.SwapFree, c.want.SwapFree);
  }
}

TEST(ComputeMemUsageTest, Cases) {
  struct Case {
    std::string name;
    sys::Mem in;
    MemUsage want;
  };
  auto mem = [](uint64_t total, uint64_t free, uint64_t avail, uint64_t buffers, uint64_t cached,
                uint64_t swap_total, uint64_t swap_free) {
    sys::Mem m;
    m.MemTotal = total;
    m.MemFree = free;
    m.MemAvailable = avail;
    m.Buffers = buffers;
    m.Cached = cached;
    m.SwapTotal = swap_total;
    m.SwapFree = swap_free;
    // The subtraction is unsigned and would wrap, so callers must pass a swap_free no larger than
    // swap_total.
    m.SwapUsed = swap_total - swap_free;
    return m;
  };
  // Free is the available figure, or free + buffers + cached when that is 0: 100 + 20 + 30 = 150,
  // which leaves 400 - 150 = 250 used, or 62.5 percent. In the last case the sum is 140 of 100, so
  // used stops at 0 while free and its percentage stay at 140. A total of 0 gives percentages of 0
  // instead of a division by zero.
  const Case cases[] = {
      {"available", mem(8000000, 1, 6000000, 2, 3, 0, 0), {2000000, 6000000, 25, 75, 0, 0, 0, 0}},
      {"no available line", mem(400, 100, 0, 20, 30, 0, 0), {250, 150, 62.5, 37.5, 0, 0, 0, 0}},
      {"one third rounds to one decimal",
       mem(3, 0, 1, 0, 0, 3, 2),
       {2, 1, 66.7, 33.3, 1, 2, 33.3, 66.7}},
      {"zero total gives zero percentages", mem(0, 0, 0, 0, 0, 0, 0), {0, 0, 0, 0, 0, 0, 0, 0}},
      {"fallback sum above total never goes negative",
       mem(100, 90, 0, 20, 30, 0, 0),
       {0, 140, 0, 140, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemUsage got = ComputeMemUsage(c.in);
    EXPECT_DOUBLE_EQ(got.Used, c.want.Used);
    EXPECT_DOUBLE_EQ(got.Free, c.want.Free);
    EXPECT_DOUBLE_EQ(got.UsedPercent, c.want.UsedPercent);
    EXPECT_DOUBLE_EQ(got.FreePercent, c.want.FreePercent);
    EXPECT_DOUBLE_EQ(got.SwapUsed, c.want.SwapUsed);
    EXPECT_DOUBLE_EQ(got.SwapFree, c.want.SwapFree);
    EXPECT_DOUBLE_EQ(got.SwapUsedPercent, c.want.SwapUsedPercent);
    EXPECT_DOUBLE_EQ(got.SwapFreePercent, c.want.SwapFreePercent);
  }
}

// Reduces metrics to name and value pairs in their original order, so callers can check order too.
// The type and the empty tags are checked here for each metric; a mismatch fails the test but the
// conversion goes on.
std::vector<std::pair<std::string, double>> NamesAndValues(const std::vector<MetricValue>& v) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& mv : v) {
    EXPECT_EQ(mv.metrictype(), "gauge");
    EXPECT_EQ(mv.tags(), "");
    out.emplace_back(mv.metric(), mv.value());
  }
  return out;
}

// One test, because the memory gauges are registered once per process: a
// failed read must not register them, the first good one must.
TEST(MemMetricsTest, FailureThenFixtureRegistersGaugesOnSuccess) {
  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/mem/missing");
  EXPECT_FALSE(MemMetrics().has_value());
  // This holds only if no earlier call in the process succeeded. The live test further down also
  // makes a good read, so it has to run after this one.
  EXPECT_FALSE(prom::DefaultRegistry().IsRegistered("sys_host_memory_used"));

  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/mem/available");
  auto got = MemMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(NamesAndValues(*got),
              ::testing::ElementsAre(::testing::Pair("sys.host.memory.used", 2000000),
                                     ::testing::Pair("sys.host.memory.free", 6000000),
                                     ::testing::Pair("sys.host.memory.swap.used", 500000),
                                     ::testing::Pair("sys.host.memory.swap.free", 1500000),
                                     ::testing::Pair("sys.host.memory.free.percent", 75),
                                     ::testing::Pair("sys.host.memory.used.percent", 25),
                                     ::testing::Pair("sys.host.memory.swap.free.percent", 75),
                                     ::testing::Pair("sys.host.memory.swap.used.percent", 25)));
  for (const char* name : {"sys_host_memory_used", "sys_host_memory_free",
                           "sys_host_memory_used_percent", "sys_host_memory_free_percent"}) {
    EXPECT_TRUE(prom::DefaultRegistry().IsRegistered(name)) << name;
  }
  // The gauges follow the latest good read: 2000000 here, then 250 after the next fixture.
  EXPECT_EQ(prom::MemoryUsedGauge().Value(), 2000000);
  EXPECT_EQ(prom::MemoryFreePercentGauge().Value(), 75);

  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/mem/no_available");
  got = MemMetrics();
  ASSERT_TRUE(got.has_value());
  // This read takes the fallback path, and used is again 250 with 62.5 percent. Both swap
  // percentages are 0 here, so free and used percentages need not add up to 100.
  auto values = NamesAndValues(*got);
  ASSERT_EQ(values.size(), 8u);
  EXPECT_EQ(values[0], std::make_pair(std::string("sys.host.memory.used"), 250.0));
  EXPECT_EQ(values[5], std::make_pair(std::string("sys.host.memory.used.percent"), 62.5));
  EXPECT_EQ(values[6], std::make_pair(std::string("sys.host.memory.swap.free.percent"), 0.0));
  EXPECT_EQ(values[7], std::make_pair(std::string("sys.host.memory.swap.used.percent"), 0.0));

  // A later failure leaves the gauges registered.
  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/mem/missing");
  EXPECT_FALSE(MemMetrics().has_value());
  EXPECT_TRUE(prom::DefaultRegistry().IsRegistered("sys_host_memory_used"));
  // The failed read left the value of the last good one in place. The leading newline ties the
  // match to the start of a line, so a comment line that mentions the name cannot satisfy it.
  EXPECT_THAT(prom::Render(), ::testing::HasSubstr("\nsys_host_memory_used 250\n"));
}

TEST(MemMetricsTest, LiveMachineGivesWellFormedValues) {
  sys::SetProcRootForTest("/proc");
  auto got = MemMetrics();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 8u);
  for (const auto& mv : *got) {
    SCOPED_TRACE(mv.metric());
    EXPECT_TRUE(std::isfinite(mv.value()));
    EXPECT_GE(mv.value(), 0);
    // Only percentages have an upper bound; the other values are amounts that can be far above
    // 100.
    if (mv.metric().ends_with(".percent")) {
      EXPECT_LE(mv.value(), 100);
    }
  }
  EXPECT_GT((*got)[0].value() + (*got)[1].value(), 0);  // used + free is the total
}

}  // namespace
}  // namespace agent::funcs
