/*
 * Draws 1000 ids from NewUUID, matches each against the lowercase version 4 layout, and uses a set
 * to show that none repeats.
 */
#include "rpc/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "re2/re2.h"

namespace agent::rpc {
namespace {

TEST(UuidTest, CanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(
        RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace agent::rpc
