#include "funcs/klog_keywords.h"

#include <string>

#include "gtest/gtest.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A bad pattern is logged once while it stays in the list; one that left is
// forgotten (the list of reported patterns does not grow with every bad
// pattern ever seen) and is logged again when it comes back.
TEST(KlogConfCacheTest, BadPatternReportedOnceWhileListed) {
  testing::LogCapture log;
  KlogConfCache cache;
  const std::string bad = "(unclosed keywords test";
  cache.Replace({{1, bad, "", "bad"}});
  cache.Replace({{1, bad, "", "bad"}, {2, bad, "", "twice"}});
  EXPECT_EQ(Count(log.Text(), "keyword " + bad + " is not a valid pattern"), 1u);
  cache.Replace({{3, "fine", "", "ok"}});
  cache.Replace({{1, bad, "", "bad"}});
  EXPECT_EQ(Count(log.Text(), "keyword " + bad + " is not a valid pattern"), 2u);
  EXPECT_EQ(cache.Match("(unclosed keywords test"), std::nullopt);
}

}  // namespace
}  // namespace agent::funcs
