/*
 * Checks the samples NewMetricValue builds: the value is rounded to one decimal, the tags are
 * joined with commas, and the endpoint and both time fields stay at their defaults.
 */
#include "message/metric_value.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(NewMetricValueTest, RoundsExactBinaryValueTiesToEven) {
  // 0.25 is exact in binary, a true tie, so it goes to the even 0.2. 0.15 is stored slightly below
  // its tie and gives 0.1, while 2.45 is stored slightly above and gives 2.5.
  struct Case {
    double in;
    double want;
  } cases[] = {
      {12.345, 12.3}, {0.25, 0.2},    {0.15, 0.1},   {0.05, 0.1}, {0.35, 0.3},
      {2.45, 2.5},    {99.95, 100.0}, {-0.25, -0.2}, {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NewMetricValue("m", "gauge", {}, c.in).value(), c.want);
  }
}

TEST(NewMetricValueTest, JoinsTagsAndLeavesStampsEmpty) {
  MetricValue mv = NewMetricValue("sys.host.cpu.usage", "gauge", {"cpu=cpu0", "mode=user"}, 1);
  EXPECT_EQ(mv.metric(), "sys.host.cpu.usage");
  EXPECT_EQ(mv.metrictype(), "gauge");
  EXPECT_EQ(mv.tags(), "cpu=cpu0,mode=user");
  EXPECT_EQ(mv.endpoint(), "");
  EXPECT_EQ(mv.timestamp(), 0);
  EXPECT_EQ(mv.frequency(), 0);
  EXPECT_EQ(NewMetricValue("m", "gauge", {}, 1).tags(), "");
}

}  // namespace
}  // namespace agent
