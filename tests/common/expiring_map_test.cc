/*
 * Checks expiry and purging against a clock that moves only when the test advances it, so hours
 * pass without sleeping.
 */
#include "common/expiring_map.h"

#include <gtest/gtest.h>

namespace agent::common {
namespace {

TEST(ExpiringMapTest, ExpiresAfterLastSetAndPurgesLater) {
  absl::Time now = absl::FromUnixSeconds(1000);
  ExpiringMap<std::string, int> m(absl::Hours(1), absl::Hours(10), [&] { return now; });
  m.Set("a", 1);
  now += absl::Minutes(50);
  m.Set("a", 2);  // restarts the hour
  now += absl::Minutes(50);
  ASSERT_EQ(m.Get("a"), 2);
  now += absl::Minutes(11);
  EXPECT_FALSE(m.Get("a").has_value());
  EXPECT_EQ(m.SizeForTest(), 1u);  // expired but not yet purged
  // Ten hours in, this Set also drops the expired entry, leaving only b.
  now = absl::FromUnixSeconds(1000) + absl::Hours(10);
  m.Set("b", 3);
  EXPECT_EQ(m.SizeForTest(), 1u);
  EXPECT_EQ(m.Get("b"), 3);
}

}  // namespace
}  // namespace agent::common
