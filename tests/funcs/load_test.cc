/*
 * These tests drive load average parsing from raw text and the metric collector from a proc root
 * switched per test. The collector returns three rounded values and, on the same call, sets
 * process-wide gauges to the unrounded readings, so both are checked after one call. The root is
 * shared state: each collector test sets its own before calling.
 */
#include "funcs/load.h"

#include <cmath>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "prom/gauges.h"
#include "toolkits/sys/loadavg.h"
#include "toolkits/sys/paths.h"

namespace agent::funcs {
namespace {

TEST(ParseLoadAvgTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    double a1, a5, a15;
  };
  const Case cases[] = {
      {"kernel line", "0.00 0.01 0.05 1/123 456\n", true, 0, 0.01, 0.05},
      {"surrounding blanks", "  \t1.50   2.25 3 \n\n", true, 1.5, 2.25, 3},
      {"second word not a number", "0.1 x 0.3 1/2 3\n", false, 0, 0, 0},
      {"fewer than three words", "0.1 0.2\n", false, 0, 0, 0},
      {"empty", "", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sys::ParseLoadAvg(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.status();
    // A failed parse holds no value to dereference, so the field checks apply to good cases only.
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(got->Avg1min, c.a1);
    EXPECT_DOUBLE_EQ(got->Avg5min, c.a5);
    EXPECT_DOUBLE_EQ(got->Avg15min, c.a15);
  }
}

TEST(LoadAvgMetricsTest, RoundsValuesButNotGauges) {
  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/loadavg/basic");
  auto got = LoadAvgMetrics();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  const char* names[] = {"sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min"};
  // Values are rounded to one decimal: the fixture's 0.01 becomes 0.0 and 0.05 becomes 0.1. The
  // gauges below still hold 0.01 and 0.05.
  const double values[] = {0.0, 0.0, 0.1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*got)[i].metric(), names[i]);
    EXPECT_EQ((*got)[i].metrictype(), "gauge");
    EXPECT_EQ((*got)[i].tags(), "");
    EXPECT_DOUBLE_EQ((*got)[i].value(), values[i]);
  }
  EXPECT_DOUBLE_EQ(prom::LoadAvg1MinGauge().Value(), 0);
  EXPECT_DOUBLE_EQ(prom::LoadAvg5MinGauge().Value(), 0.01);
  EXPECT_DOUBLE_EQ(prom::LoadAvg15MinGauge().Value(), 0.05);
}

TEST(LoadAvgMetricsTest, MissingFileIsAbsent) {
  // An unreadable source yields no result at all, not three zeros.
  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/loadavg/missing");
  EXPECT_FALSE(LoadAvgMetrics().has_value());
}

TEST(LoadAvgMetricsTest, LiveMachineGivesWellFormedValues) {
  sys::SetProcRootForTest("/proc");
  auto got = LoadAvgMetrics();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  for (const auto& mv : *got) {
    EXPECT_TRUE(std::isfinite(mv.value()));
    EXPECT_GE(mv.value(), 0);
  }
}

}  // namespace
}  // namespace agent::funcs
