/*
 * Pins down the text form of one resend line from both sides: the exact bytes AppendResendLine
 * writes, and what ParseResendLine accepts, repairs or refuses. Value builds a small message and
 * Line turns it into text that ends in a newline. The parser gets its line without that newline,
 * so tests that feed written text back pop it first. Messages are compared by their serialized
 * bytes, which covers every field at once. The tables of named cases run each row under
 * SCOPED_TRACE, so a failure tells which row it was.
 */
#include "cache/resend_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent::cache {
namespace {

// The metric is fixed, so even a value of 0 gives a line with one key rather than an empty object.
MetricValue Value(double v, const std::string& tags = "") {
  MetricValue m;
  m.set_metric("m");
  m.set_tags(tags);
  m.set_value(v);
  return m;
}

std::string Line(const MetricValue& v) {
  std::string out;
  AppendResendLine(v, &out);
  return out;
}

TEST(ResendCodecTest, GoldenLines) {
  MetricValue full;
  full.set_metric("sys.host.cpu.usage");
  full.set_endpoint("10.1.2.3");
  full.set_tags("cpu=cpu0");
  full.set_value(12.5);
  full.set_timestamp(1700000000);
  full.set_metrictype("gauge");
  full.set_frequency(10);
  // A field at its default gets no key, and negative zero counts as default. Numbers are written
  // in fixed form from 1e-6 up to below 1e21 and with an exponent outside that range: 1e20 gives
  // 21 digits, 1e21 gives 1e+21, and 1e-7 keeps its one-digit exponent.
  struct Case {
    const char* name;
    MetricValue in;
    // The newline belongs to the expected text. JSON has no number for NaN or infinity, so such a
    // value leaves the newline alone, without even its Metric.
    std::string want;
  } cases[] = {
      {"all fields in order", full,
       R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.1.2.3","Tags":"cpu=cpu0","Value":12.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":10})"
       "\n"},
      {"all defaults", MetricValue(), "{}\n"},
      {"zero value omitted", Value(0), "{\"Metric\":\"m\"}\n"},
      {"negative zero omitted", Value(-0.0), "{\"Metric\":\"m\"}\n"},
      {"negative", Value(-3.25), "{\"Metric\":\"m\",\"Value\":-3.25}\n"},
      {"shortest digits", Value(0.1), "{\"Metric\":\"m\",\"Value\":0.1}\n"},
      {"1e-6 fixed", Value(1e-6), "{\"Metric\":\"m\",\"Value\":0.000001}\n"},
      {"1e-7 exponent", Value(1e-7), "{\"Metric\":\"m\",\"Value\":1e-7}\n"},
      {"1.5e-10 exponent", Value(1.5e-10), "{\"Metric\":\"m\",\"Value\":1.5e-10}\n"},
      {"1e20 fixed", Value(1e20), "{\"Metric\":\"m\",\"Value\":100000000000000000000}\n"},
      {"1e21 exponent", Value(1e21), "{\"Metric\":\"m\",\"Value\":1e+21}\n"},
      {"-1e21 exponent", Value(-1e21), "{\"Metric\":\"m\",\"Value\":-1e+21}\n"},
      {"NaN empty line", Value(std::nan("")), "\n"},
      {"Inf empty line", Value(std::numeric_limits<double>::infinity()), "\n"},
      {"html characters", Value(1, "a=<b>&c"),
       "{\"Metric\":\"m\",\"Tags\":\"a=\\u003cb\\u003e\\u0026c\",\"Value\":1}\n"},
      {"quotes and controls", Value(1, "q=\"x\\y\"\n\t\x01"),
       "{\"Metric\":\"m\",\"Tags\":\"q=\\\"x\\\\y\\\"\\n\\t\\u0001\",\"Value\":1}\n"},
      {"utf8 kept, invalid replaced", Value(1, "h=\xC3\xA9\xFF\xE2\x80\xA8"),
       "{\"Metric\":\"m\",\"Tags\":\"h=\xC3\xA9\\ufffd\\u2028\",\"Value\":1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.in), c.want);
  }
}

TEST(ResendCodecTest, RoundTrip) {
  // These numbers fail if the writer rounds: 0.1 + 0.2 needs all 17 digits (0.30000000000000004),
  // 5e-324 is the smallest positive double and 1.7976931348623157e308 the largest finite one.
  std::vector<MetricValue> values = {Value(0),
                                     Value(-3.25),
                                     Value(1e-7),
                                     Value(1e21),
                                     Value(0.1 + 0.2),
                                     Value(5e-324),
                                     Value(1.7976931348623157e308, "a=<&>\"\\\n\x01\xC3\xA9")};
  MetricValue full = Value(42, "x=y");
  full.set_endpoint("e");
  full.set_timestamp(-7);
  full.set_metrictype("gauge");
  full.set_frequency(60);
  values.push_back(full);
  for (const auto& v : values) {
    std::string line = Line(v);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    MetricValue back;
    ASSERT_TRUE(ParseResendLine(line, &back).ok()) << line;
    // The serialized form holds the eight bytes of the double, so a difference in its last bit
    // fails here.
    EXPECT_EQ(back.SerializeAsString(), v.SerializeAsString()) << line;
  }
}

TEST(ResendCodecTest, ReadsKeysWithoutRegardToCase) {
  MetricValue v;
  // Blanks around the object are allowed, and unknown keys are skipped together with their nested
  // values. Tags2 begins like a known key but must not match it, or tags would end up as "z".
  ASSERT_TRUE(
      ParseResendLine(
          R"( {"metric":"m","ENDPOINT":"e","tAgS":"t","value":1.5e2,"timestamp":3,)"
          R"("metrictype":"gauge","FREQUENCY":10,"Other":{"a":[1,{"b":null}],"c":true},"Tags2":"z"} )",
          &v)
          .ok());
  EXPECT_EQ(v.metric(), "m");
  EXPECT_EQ(v.endpoint(), "e");
  EXPECT_EQ(v.tags(), "t");
  EXPECT_EQ(v.value(), 150);
  EXPECT_EQ(v.timestamp(), 3);
  EXPECT_EQ(v.metrictype(), "gauge");
  EXPECT_EQ(v.frequency(), 10);
}

TEST(ResendCodecTest, DecodesEscapesAndNull) {
  MetricValue v;
  ASSERT_TRUE(ParseResendLine(R"({"Tags":"\u003c\u00e9\ud83d\ude00\/\n","Metric":null})", &v).ok());
  EXPECT_EQ(v.tags(), "<\xC3\xA9\xF0\x9F\x98\x80/\n");
  EXPECT_EQ(v.metric(), "");
}

TEST(ResendCodecTest, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Replacement goes byte by byte, not sequence by sequence: the two bytes of the cut-off sequence
  // give two replacement characters, and the four of the one beyond U+10FFFF give four.
  struct Case {
    const char* name;
    std::string tags;  // raw bytes between the quotes
    std::string want;
  } cases[] = {
      {"latin-1 byte", "mount=/mnt/\xE9t\xE9", "mount=/mnt/" + r + "t" + r},
      {"valid sequences kept", "h=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "h=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"truncated sequence at the end", "a\xE2\x82", "a" + r + r},
      {"lone continuation byte", "\x80x", r + "x"},
      {"overlong encoding", "\xC0\xAF", r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"after an escape", "\\n\xFF\\u00e9", "\n" + r + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricValue v;
    ASSERT_TRUE(ParseResendLine("{\"Tags\":\"" + c.tags + "\",\"Value\":1}", &v).ok());
    EXPECT_EQ(v.tags(), c.want);
    // The number after the string shows that the bad bytes did not hide the closing quote.
    EXPECT_EQ(v.value(), 1);
    // What was read is valid UTF-8: written again, it reads back the same.
    std::string line = Line(v);
    // The writer marks an invalid byte with the six-character escape but passes a real U+FFFD
    // through as its three bytes, so finding no escape proves that the parsed text was valid.
    EXPECT_EQ(line.find("\\ufffd"), std::string::npos) << line;
    line.pop_back();
    MetricValue back;
    ASSERT_TRUE(ParseResendLine(line, &back).ok());
    EXPECT_EQ(back.tags(), c.want);
  }
}

TEST(ResendCodecTest, RejectsBadLines) {
  // JSON forbids a leading zero, and the overflowing number exceeds any 64-bit integer, so it must
  // fail rather than wrap. The last row is 11 + 4085 = 4096 bytes, the size of the pieces a long
  // line is read in.
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty line", ""},
      {"truncated", R"({"Metric":"m")"},
      {"not an object", "[1]"},
      {"fraction in integer field", R"({"Timestamp":1.5})"},
      {"string for number", R"({"Value":"1"})"},
      {"number for string", R"({"Metric":1})"},
      {"trailing garbage", R"({"Metric":"m"}x)"},
      {"raw control in string", "{\"Metric\":\"a\x01\"}"},
      {"bad number", R"({"Value":01})"},
      {"integer overflow", R"({"Timestamp":99999999999999999999})"},
      {"piece of a long line", std::string(R"({"Metric":")") + std::string(4085, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricValue v;
    EXPECT_FALSE(ParseResendLine(c.line, &v).ok());
  }
}

// The session id of a batch is the line's last key; a reader that knows no
// ids (an older agent) reads the same value and ignores it.
TEST(ResendCodecTest, SessionIdIsTheLastKeyAndOptional) {
  MetricValue v = Value(2.5, "a=b");
  std::string line;
  AppendResendLine(v, &line, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(line,
            "{\"Metric\":\"m\",\"Tags\":\"a=b\",\"Value\":2.5,"
            "\"SessionId\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"}\n");
  std::string without;
  AppendResendLine(v, &without, "");
  EXPECT_EQ(without, Line(v));
  line.pop_back();

  // The id is read leniently: null or a value of another type means no id and the line still
  // parses, whereas a number in Metric makes the whole line fail.
  struct Case {
    const char* name;
    std::string line;
    std::string want_id;
  } cases[] = {
      {"written", line, "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"absent", R"({"Metric":"m","Tags":"a=b","Value":2.5})", ""},
      {"any case", R"({"sessionid":"x","Metric":"m","Tags":"a=b","Value":2.5})", "x"},
      {"null", R"({"Metric":"m","Tags":"a=b","Value":2.5,"SessionId":null})", ""},
      {"not a string", R"({"Metric":"m","Tags":"a=b","Value":2.5,"SessionId":[1]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricValue got;
    // Starts out filled, so that the rows without an id prove the parser clears it.
    std::string id = "left over";
    ASSERT_TRUE(ParseResendLine(c.line, &got, &id).ok());
    EXPECT_EQ(id, c.want_id);
    EXPECT_EQ(got.SerializeAsString(), v.SerializeAsString());
    MetricValue old_reader;
    ASSERT_TRUE(ParseResendLine(c.line, &old_reader).ok());
    EXPECT_EQ(old_reader.SerializeAsString(), v.SerializeAsString());
  }
  // An empty line (a value without a finite number) has no id either.
  std::string nan_line;
  AppendResendLine(Value(std::nan("")), &nan_line, "id");
  EXPECT_EQ(nan_line, "\n");
}
}  // namespace
}  // namespace agent::cache
