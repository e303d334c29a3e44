/*
 * Checks the two steps that turn the text of top into figures. The first picks the rows below the
 * header and keeps their fields as text; the second converts one such row, together with a
 * separately supplied descriptor count, or returns the first conversion error.
 */
#include "funcs/top_parse.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

constexpr char kHeader[] =
    "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

TEST(SelectTopRowsTest, FiveRowsAfterTheHeaderWithoutTop) {
  // The row before the header, the row of top itself and the short row are passed over without
  // using up one of the five places, so "one" to "five" are kept and "six" is cut off.
  const std::string text = std::string("  1 before header 0 0 0 0 S 1 1 0 x\n") + kHeader +
                           "  9 root 20 0 1 1 1 R 1.0 0.1 0:00.01 top\n"
                           "  short row\n"
                           "  1 a 20 0 1 1 1 S 1 2 0:00 one\n"
                           "  2 b 20 0 1 1 1 S 1 2 0:00 two\n"
                           "  3 c 20 0 1 1 1 S 1 2 0:00 three\n"
                           "  4 d 20 0 1 1 1 S 1 2 0:00 four\n"
                           "  5 e 20 0 1 1 1 S 1 2 0:00 five\n"
                           "  6 f 20 0 1 1 1 S 1 2 0:00 six\n";
  std::vector<TopRowText> rows = SelectTopRows(text);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Pid, "1");
  EXPECT_EQ(rows[0].User, "a");
  EXPECT_EQ(rows[0].Command, "one");
  EXPECT_EQ(rows[4].Command, "five");
}

TEST(TopRowFiguresTest, Cases) {
  struct Case {
    std::string name;
    TopRowText row;
    std::string count;
    std::string error;  // empty: the row converts
  };
  // 4294967295 is 2^32 - 1, the largest pid accepted; one more is out of range. "nan" parses as a
  // number, so the range check has to reject it. Where several fields are bad, the error shows the
  // order: the count is converted first, and cpu before mem.
  const Case cases[] = {
      {"a row", {"100", "root", "43.8", "0.6", "nginx"}, "5\n", ""},
      {"largest process id", {"4294967295", "root", "1", "1", "x"}, "3", ""},
      // A pid beyond 32 bits once went through an undefined conversion.
      {"pid beyond 32 bits",
       {"4294967296", "root", "1", "1", "x"},
       "3",
       "strconv.ParseFloat: parsing \"4294967296\": value out of range"},
      {"negative pid",
       {"-1", "root", "1", "1", "x"},
       "3",
       "strconv.ParseFloat: parsing \"-1\": value out of range"},
      {"NaN pid",
       {"nan", "root", "1", "1", "x"},
       "3",
       "strconv.ParseFloat: parsing \"nan\": value out of range"},
      {"count first",
       {"x", "root", "y", "1", "x"},
       "",
       "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"cpu before mem",
       {"1", "root", "y", "z", "x"},
       "3",
       "strconv.ParseFloat: parsing \"y\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<TopUsage> got = TopRowFigures(c.row, c.count);
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    // Comparing as text shows that the largest pid comes through the conversion without rounding.
    EXPECT_EQ(std::to_string(got->Pid), c.row.Pid);
    EXPECT_EQ(got->User, c.row.User);
    EXPECT_EQ(got->Process, c.row.Command);
  }
}

}  // namespace
}  // namespace agent::funcs
