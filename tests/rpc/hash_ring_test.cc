#include "rpc/hash_ring.h"

#include <gtest/gtest.h>

namespace agent::rpc {
namespace {

TEST(HashRingTest, EmptyRingAnswersEmptyCircle) {
  HashRing ring;
  auto got = ring.Get("10.1.2.3");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "empty circle");
}

TEST(HashRingTest, TwentyPointsOfIndexFollowedByMember) {
  HashRing ring;
  ring.Add("10.0.0.1:7000");
  EXPECT_EQ(ring.points().size(), 20u);
  // CRC-32 of "310.0.0.1:7000".
  auto it = ring.points().find(2953847706u);
  ASSERT_NE(it, ring.points().end());
  EXPECT_EQ(it->second, "10.0.0.1:7000");
}

TEST(HashRingTest, LaterMemberWinsSharedPoint) {
  // Member "x" at index 10 and member "0x" at index 1 both hash "10x".
  const uint32_t shared = Crc32Ieee("10x");
  ASSERT_EQ(shared, 1534105928u);
  HashRing a;
  a.Add("x");
  a.Add("0x");
  EXPECT_EQ(a.points().at(shared), "0x");
  HashRing b;
  b.Add("0x");
  b.Add("x");
  EXPECT_EQ(b.points().at(shared), "x");
}

TEST(HashRingTest, LookupGoldenAndStable) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "10.0.0.1:7000"},    {"10.1.2.4", "10.0.0.2:7000"},
      {"192.168.0.7", "10.0.0.1:7000"}, {"127.0.0.1", "10.0.0.2:7000"},
      {"k6", "10.0.0.2:7000"},    // below every point: the smallest point
      {"k102", "10.0.0.2:7000"},  // above every point: wraps to the smallest
  };
  HashRing ring;
  ring.Add("10.0.0.1:7000");
  ring.Add("10.0.0.2:7000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    for (int i = 0; i < 3; ++i) {
      auto got = ring.Get(c.key);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace agent::rpc
