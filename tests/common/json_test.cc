// Golden bytes of the one JSON text layer: every writer of the agent
// (renderings, resend lines, catalogue, CPU cache, configuration) goes
// through these functions, so a change here shows in one place.
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent::json {
namespace {

TEST(JsonTest, StringsGolden) {
  struct Case {
    const char* name;
    std::string in;
    std::string html;   // default, HTML-safe form
    std::string plain;  // without the <, > and & escapes
  };
  const Case cases[] = {
      {"plain", "sys.host.cpu.usage", R"("sys.host.cpu.usage")", R"("sys.host.cpu.usage")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"other controls", std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")",
       R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"delete is kept", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"valid utf-8", "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80",
       "\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80\"", "\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80\""},
      {"invalid bytes", "caf\xE9\xFF", R"("caf\ufffd\ufffd")", R"("caf\ufffd\ufffd")"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"empty", "", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html, plain;
    AppendString(c.in, &html);
    AppendString(c.in, &plain, /*html=*/false);
    EXPECT_EQ(html, c.html);
    EXPECT_EQ(plain, c.plain);
  }
}

TEST(JsonTest, NumbersGolden) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain decimals are used from 1e-6 up to below 1e21; the rows outside that take the exponent
  // form, signed when positive and without leading zeros, as in 1e+21 and 1e-7.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3.5, "3.5"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-8, "2.5e-8"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    EXPECT_TRUE(AppendNumber(c.in, &out));
    EXPECT_EQ(out, c.want);
  }
  // The x shows that a refused number leaves the output as it was, and that a later one is
  // appended after it.
  std::string out = "x";
  EXPECT_FALSE(AppendNumber(std::numeric_limits<double>::quiet_NaN(), &out));
  EXPECT_FALSE(AppendNumber(std::numeric_limits<double>::infinity(), &out));
  EXPECT_EQ(out, "x");
  // Widened to double first, 0.1f would print as 0.10000000149011612.
  EXPECT_TRUE(AppendNumber(0.1f, &out));
  EXPECT_EQ(out, "x0.1");  // the float's own shortest form
}

// ordered_json keeps insertion order, so z stays ahead of a; with sorted keys the golden text
// would differ.
TEST(JsonTest, DocumentsKeepOrderAndUseTheSameRules) {
  nlohmann::ordered_json j;
  j["z"] = "a<b";
  j["a"] = 1.5;
  j["n"] = nullptr;
  j["l"] = {1, -2, true};
  // The largest uint64_t: it would turn into -1 as a signed value and lose digits as a double.
  j["u"] = uint64_t{18446744073709551615u};
  // JSON has no NaN, so Dump writes null where AppendNumber returns false.
  j["nan"] = std::nan("");
  EXPECT_EQ(
      Dump(j),
      R"({"z":"a\u003cb","a":1.5,"n":null,"l":[1,-2,true],"u":18446744073709551615,"nan":null})");
  EXPECT_EQ(Dump(j, /*html=*/false),
            R"({"z":"a<b","a":1.5,"n":null,"l":[1,-2,true],"u":18446744073709551615,"nan":null})");
}

}  // namespace
}  // namespace agent::json
