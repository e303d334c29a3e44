/*
 * Checks that Repair rewrites a string in place until Valid accepts it, putting U+FFFD where a
 * byte fits no valid sequence, and that NewMetricValue gives tags the same treatment so the
 * message survives a protobuf round trip.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include "message/metric_value.h"

namespace agent::utf8 {
namespace {

TEST(Utf8Test, RepairReplacesEachInvalidByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // U+FFFD in UTF-8, three bytes long, so a replaced byte makes the string two bytes longer.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "/mnt/data", "/mnt/data"},
      {"valid multi-byte", "/mnt/d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "/mnt/d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin-1 byte", "/mnt/caf\xE9", "/mnt/caf" + r},
      {"two stray bytes",
       "a\xFF\xFE"
       "b",
       "a" + r + r + "b"},
      {"truncated sequence at end", "x\xE2\x82", "x" + r + r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lone continuation",
       "\x80"
       "ok",
       r + "ok"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.in;
    // The return value tells whether the text changed, so valid and empty input must give false.
    EXPECT_EQ(Repair(&s), c.in != c.want);
    EXPECT_EQ(s, c.want);
    EXPECT_TRUE(Valid(s));
    EXPECT_EQ(Valid(c.in), c.in == c.want);
  }
}

TEST(Utf8Test, NewMetricValueMakesTagsValid) {
  MetricValue v =
      NewMetricValue("sys.host.disk.df.used", "gauge", {"mount=/mnt/caf\xE9", "fs=ext4"}, 1);
  // Only the E9 byte is rewritten; the comma that joins the two tags stays.
  EXPECT_EQ(v.tags(), "mount=/mnt/caf\xEF\xBF\xBD,fs=ext4");
  std::string wire;
  EXPECT_TRUE(v.SerializeToString(&wire));
  MetricValue back;
  EXPECT_TRUE(back.ParseFromString(wire));  // proto3 parsing checks UTF-8
  EXPECT_EQ(back.tags(), v.tags());
}

}  // namespace
}  // namespace agent::utf8
