/*
 * Checks the long time text, made of date, time, fraction, offset, zone name and an m=+ seconds
 * count, first for fixed inputs and then for the current time.
 */
#include "common/go_time.h"

#include <gtest/gtest.h>

#include "re2/re2.h"

namespace agent::timefmt {
namespace {

TEST(LongTimeTest, Format) {
  // 2026-12-15 08:17:46 UTC.
  const int64_t base = 1797322666LL * 1000000000;
  // gmtoff is in seconds and since in nanoseconds: 3600 * 5 + 1800 is 19800 s, printed as +0530,
  // which moves 08:17 to 13:47.
  struct Case {
    std::string name;
    int64_t unix_ns, gmtoff;
    std::string zone;
    int64_t since;
    std::string want;
  } cases[] = {
      {"full fraction", base + 123456789, 0, "UTC", 3004511112,
       "2026-12-15 08:17:46.123456789 +0000 UTC m=+3.004511112"},
      {"trailing zeros dropped", base + 120000000, 0, "UTC", 1,
       "2026-12-15 08:17:46.12 +0000 UTC m=+0.000000001"},
      {"no fraction", base, 0, "UTC", 0, "2026-12-15 08:17:46 +0000 UTC m=+0.000000000"},
      {"east of UTC", base + 5, 3600 * 5 + 1800, "IST", 12000000000,
       "2026-12-15 13:47:46.000000005 +0530 IST m=+12.000000000"},
      {"west of UTC across midnight", base, -9 * 3600, "AKST", 7,
       "2026-12-14 23:17:46 -0900 AKST m=+0.000000007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLongTime(c.unix_ns, c.gmtoff, c.zone, c.since), c.want);
  }
}

// The fraction may be missing, but if present it must end in a nonzero digit; the m= part keeps
// all nine.
TEST(LongTimeTest, NowHasTheLongShape) {
  EXPECT_TRUE(RE2::FullMatch(
      NowLongTime(),
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})"))
      << NowLongTime();
}

}  // namespace
}  // namespace agent::timefmt
