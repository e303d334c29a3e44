/*
 * Pins the exact text that ToJson, AppendJson, ToText and FormatDouble produce. The JSON tests
 * compare whole strings, so field order, left-out defaults, number format and escapes are all
 * fixed by them. The text tests also require a single line without the token, and an unchanged
 * source message.
 */
#include "message/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "name_node.pb.h"
#include "telvar3.pb.h"

namespace agent::message {
namespace {

using MetricValue = telvar3::TransferRequest::MetricValue;

MetricValue Value(double v) {
  MetricValue mv;
  mv.set_metric("m");
  mv.set_value(v);
  return mv;
}

TEST(ToJsonTest, FieldsInOrderWithDefaultsLeftOut) {
  MetricValue full;
  full.set_frequency(60);  // set out of order on purpose
  full.set_metric("sys.host.cpu.usage");
  full.set_endpoint("10.0.0.1");
  full.set_tags("core=cpu0");
  full.set_value(12.5);
  full.set_timestamp(1700000000);
  full.set_metrictype("gauge");
  EXPECT_EQ(ToJson(full),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"core=cpu0",)"
            R"("Value":12.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");

  // An unset field leaves no key at all, neither null nor an empty string, and the comma joins
  // just the fields that are printed.
  MetricValue sparse;
  sparse.set_metric("m");
  sparse.set_metrictype("gauge");
  EXPECT_EQ(ToJson(sparse), R"({"Metric":"m","MetricType":"gauge"})");
  EXPECT_EQ(ToJson(MetricValue()), "{}");
}

TEST(ToJsonTest, Numbers) {
  struct Case {
    const char* name;
    double value;
    std::string want;
  };
  // Fixed notation covers magnitudes from 1e-6 up to, but not including, 1e21; outside that range
  // the exponent is written without zero padding, as in 1e-7. Digits are the fewest that read back
  // to the same double, which for 0.30000000000000004 is seventeen.
  const Case cases[] = {
      {"negative", -3.25, R"({"Metric":"m","Value":-3.25})"},
      {"one decimal", 0.1, R"({"Metric":"m","Value":0.1})"},
      {"integral", 100, R"({"Metric":"m","Value":100})"},
      {"fixed just above 1e-6", 1e-6, R"({"Metric":"m","Value":0.000001})"},
      {"exponent below 1e-6", 1e-7, R"({"Metric":"m","Value":1e-7})"},
      {"two-digit exponent", 1.5e-10, R"({"Metric":"m","Value":1.5e-10})"},
      {"fixed below 1e21", 1e20, R"({"Metric":"m","Value":100000000000000000000})"},
      {"exponent from 1e21", 1e21, R"({"Metric":"m","Value":1e+21})"},
      {"shortest round trip", 0.30000000000000004, R"({"Metric":"m","Value":0.30000000000000004})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = ToJson(Value(c.value));
    EXPECT_EQ(json, c.want);
  }
}

TEST(ToJsonTest, NonFiniteHasNoJsonForm) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    // The empty string marks failure and cannot be confused with an empty message, which gives
    // "{}".
    EXPECT_EQ(ToJson(Value(v)), "");
    std::string out = "kept";
    EXPECT_FALSE(AppendJson(Value(v), &out));
    // Metric comes before Value, so a failed append must not leave the part already rendered
    // behind in the caller's buffer.
    EXPECT_EQ(out, "kept");
  }
}

TEST(ToJsonTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string tags;
    std::string want;
  };
  const Case cases[] = {
      {"html characters", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote and backslash", "q\"b\\", R"("q\"b\\")"},
      {"control characters", "l\n\t\x01", R"("l\n\t\u0001")"},
      {"utf-8 kept", "d\xC3\xA9j\xC3\xA0", "\"d\xC3\xA9j\xC3\xA0\""},
      {"invalid utf-8 replaced",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"line separator escaped", "x\xE2\x80\xA8y", R"("x\u2028y")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricValue mv;
    mv.set_tags(c.tags);
    // Tags is the one field set, so each expected string is just the quoted value.
    EXPECT_EQ(ToJson(mv), "{\"Tags\":" + c.want + "}");
  }
}

TEST(ToJsonTest, NestedRepeatedAndBytes) {
  telvar3::TransferRequest req;
  req.set_sessionid("s");
  req.add_metricvalues()->set_metric("a");
  // Defaults are left out per element: the first has no Value and the second no Metric.
  req.add_metricvalues()->set_value(2);
  req.set_token("t");
  EXPECT_EQ(ToJson(req),
            R"({"SessionId":"s","MetricValues":[{"Metric":"a"},{"Value":2}],"Token":"t"})");

  telvar3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorports(80);
  EXPECT_EQ(ToJson(items), R"({"MonitorPorts":[22,80]})");

  nimbara::dirsvc::NameNodeContent node;
  node.set_ip("10.0.0.1");
  node.set_port(7000);
  // Bytes fields are rendered as base64, so the two bytes of "hi" become "aGk=".
  node.set_reserved("hi");
  EXPECT_EQ(ToJson(node), R"({"ip":"10.0.0.1","port":7000,"reserved":"aGk="})");
}

TEST(ToTextTest, SingleLineWithoutToken) {
  telvar3::TransferRequest req;
  req.set_sessionid("s-1");
  req.set_ip("10.0.0.1");
  req.set_token("very-secret");
  auto* mv = req.add_metricvalues();
  mv->set_metric("m");
  // The line break inside the value must come out as a backslash and an n, or the text would no
  // longer be one line.
  mv->set_tags("a=b\nc");
  mv->set_value(1.5);
  const std::string text = ToText(req);
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  // The field name has to be gone too, not just its value.
  EXPECT_EQ(text.find("Token"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(
      text,
      R"(SessionId: "s-1" Ip: "10.0.0.1" MetricValues { Metric: "m" Tags: "a=b\nc" Value: 1.5 })");
  // The caller's message keeps its token.
  EXPECT_EQ(req.token(), "very-secret");
}

TEST(ToTextTest, MessagesWithoutTokenPrintAsIs) {
  telvar3::TransferResponse resp;
  resp.set_total(3);
  resp.set_message("ok");
  EXPECT_EQ(ToText(resp), R"(Total: 3 Message: "ok")");
  // A message with nothing set gives empty text, unlike the "{}" of ToJson.
  EXPECT_EQ(ToText(telvar3::TransferResponse()), "");
}

TEST(FormatDoubleTest, MatchesJsonNumbers) {
  EXPECT_EQ(FormatDouble(-0.5), "-0.5");
  // All twelve digits are kept; a default stream would cut this to six significant digits.
  EXPECT_EQ(FormatDouble(123456789.125), "123456789.125");
  EXPECT_EQ(FormatDouble(2.5e-8), "2.5e-8");
}

}  // namespace
}  // namespace agent::message
