/*
 * Checks the metrics library from single numbers up to a full scrape. Most tests build a registry
 * of their own, register metrics by address, set series through label values and compare the
 * rendered text. The scrape test instead goes through HandleScrape, whose request counts carry
 * over from one call to the next, and hands the second scrape to promtool. The last test renders
 * while other threads write.
 */
#include "prom/registry.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "prom/promtool.h"

namespace agent::prom {
namespace {

TEST(AppendValueTest, WritesNumbersAsGoClient) {
  struct Case {
    double v;
    const char* want;
  };
  // The cases pin where the exponent form starts: 123456 (decimal exponent 5) stays plain while
  // 1e6 becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. Negative zero loses its
  // sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {0.1, "0.1"},
      {12.3456, "12.3456"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-2.5, "-2.5"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendValue(c.v, &out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(RegistryTest, RendersSortedFamiliesSeriesAndEscapes) {
  Registry reg;
  // Help text and label values escape differently: both escape backslash and newline, but double
  // quotes are escaped in label values only. This family is registered before a_metric yet
  // expected after it, so families must be sorted by name.
  GaugeVec b({"sys", "host", "b_metric", "help with \\ and\nnewline \"quoted\"", {}}, {"cpu"});
  // Empty leading name parts add no underscore, giving plain "a_metric". The labels are declared
  // z, m and printed m, z, so each value must stay with its own name through the sort.
  GaugeVec a({"", "", "a_metric", "vec help", {}}, {"z", "m"});
  Gauge plain({"sys", "host", "plain", "plain help", {}});
  // A labelled gauge with no series prints nothing at all, not even its HELP and TYPE lines.
  GaugeVec empty({"sys", "host", "empty", "never set", {}}, {"x"});
  ASSERT_TRUE(reg.Register(&b).ok());
  ASSERT_TRUE(reg.Register(&a).ok());
  ASSERT_TRUE(reg.Register(&plain).ok());
  ASSERT_TRUE(reg.Register(&empty).ok());

  // Label values sort as text, not as numbers: cpu10 comes before cpu2 because '1' is less than
  // '2'.
  b.WithLabelValues({"cpu2"}).Set(2);
  b.WithLabelValues({"cpu10"}).Set(10);
  b.WithLabelValues({"cpu"}).Set(0.5);
  a.WithLabelValues({"z1", "back\\slash \"q\"\nline"}).Set(1e6);
  a.WithLabelValues({"z0", "b"}).Set(-3);
  plain.Set(7);

  EXPECT_EQ(reg.Render(),
            "# HELP a_metric vec help\n"
            "# TYPE a_metric gauge\n"
            "a_metric{m=\"b\",z=\"z0\"} -3\n"
            "a_metric{m=\"back\\\\slash \\\"q\\\"\\nline\",z=\"z1\"} 1e+06\n"
            "# HELP sys_host_b_metric help with \\\\ and\\nnewline \"quoted\"\n"
            "# TYPE sys_host_b_metric gauge\n"
            "sys_host_b_metric{cpu=\"cpu\"} 0.5\n"
            "sys_host_b_metric{cpu=\"cpu10\"} 10\n"
            "sys_host_b_metric{cpu=\"cpu2\"} 2\n"
            "# HELP sys_host_plain plain help\n"
            "# TYPE sys_host_plain gauge\n"
            "sys_host_plain 7\n");
}

TEST(RegistryTest, RejectsDuplicateNames) {
  Registry reg;
  Gauge g1({"sys", "host", "dup", "one", {}});
  GaugeVec g2({"sys", "host", "dup", "two", {}}, {"l"});
  ASSERT_TRUE(reg.Register(&g1).ok());
  // The full name alone decides: a different metric type, help text and label set do not make the
  // second registration acceptable.
  EXPECT_EQ(reg.Register(&g2).code(), absl::StatusCode::kAlreadyExists);
  EXPECT_TRUE(reg.IsRegistered("sys_host_dup"));
}

TEST(MetricVecTest, BadLabelValuesGoToADetachedSeries) {
  Registry reg;
  GaugeVec v({"", "", "v", "h", {}}, {"a", "b"});
  ASSERT_TRUE(reg.Register(&v).ok());
  struct Case {
    const char* name;
    std::vector<std::string_view> values;
  };
  // The last case holds the first two bytes of a three-byte UTF-8 character, so a check of lead
  // bytes alone would let it through.
  const Case cases[] = {
      {"too few", {"x"}},
      {"too many", {"x", "y", "z"}},
      {"invalid utf-8", {"x", "\xff\xfe"}},
      {"truncated utf-8", {"x", "\xe4\xb8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v.GetMetricWithLabelValues(c.values).status().code(),
              absl::StatusCode::kInvalidArgument);
    // Even with bad values the caller gets a gauge it can set. The write goes nowhere visible, as
    // the size of 0 and the empty render below confirm.
    v.WithLabelValues(c.values).Set(5);  // must not crash
  }
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(reg.Render(), "");

  v.WithLabelValues({"x", "中文"}).Set(1);
  EXPECT_EQ(v.Size(), 1u);
  // Equal label values must yield the same object, or updates to one series would be split between
  // copies.
  EXPECT_EQ(&v.WithLabelValues({"x", "中文"}), &v.WithLabelValues({"x", "中文"}));
}

TEST(CounterTest, NeverGoesDown) {
  Counter c({"", "", "c_total", "h", {}});
  c.Add(2);
  c.Add(-5);
  c.Inc();
  // The negative step is ignored, not clamped: 2, then still 2, then 3. Applying it would give -2,
  // and resetting to zero would give 1.
  EXPECT_EQ(c.Value(), 3);
}

TEST(DefaultRegistryTest, HoldsProcessAndHandlerMetricsAndPassesPromtool) {
  std::string text = HandleScrape();
  for (const char* want : {
           "# TYPE process_cpu_seconds_total counter\n",
           "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_virtual_memory_bytes gauge\n",
           "# TYPE process_start_time_seconds gauge\n",
           "# TYPE process_open_fds gauge\n",
           "# TYPE process_max_fds gauge\n",
           // The scrape being served counts itself as in flight.
           "promhttp_metric_handler_requests_in_flight{handler=\"prometheus\"} 1\n",
           "promhttp_metric_handler_requests_total{code=\"500\",handler=\"prometheus\"} 0\n",
           "promhttp_metric_handler_requests_total{code=\"503\",handler=\"prometheus\"} 0\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  std::string second = HandleScrape();
  // A scrape is counted after its own text is rendered, so the second one shows 1. This relies on
  // no earlier HandleScrape call in the process.
  EXPECT_NE(second.find("promhttp_metric_handler_requests_total{code=\"200\","
                        "handler=\"prometheus\"} 1\n"),
            std::string::npos)
      << second;

  // The process figures are this test program's own.
  auto value_of = [&](const std::string& name) {
    // The leading newline and trailing space match only an unlabelled sample line, not HELP or
    // TYPE; the 2 added to the offset skips both. A missing metric gives -1, which fails the lower
    // bounds below.
    size_t at = second.find("\n" + name + " ");
    return at == std::string::npos ? -1.0
                                   : std::strtod(second.c_str() + at + name.size() + 2, nullptr);
  };
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(value_of("process_resident_memory_bytes"), 1e5);
  EXPECT_GT(value_of("process_virtual_memory_bytes"), value_of("process_resident_memory_bytes"));
  EXPECT_GE(value_of("process_open_fds"), 3);
  EXPECT_GE(value_of("process_max_fds"), value_of("process_open_fds"));
  EXPECT_GE(value_of("process_cpu_seconds_total"), 0);
  EXPECT_GT(value_of("process_start_time_seconds"), now - 3600);
  EXPECT_LE(value_of("process_start_time_seconds"), now + 2);

  PromtoolResult r = RunPromtool(second);
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_EQ(r.findings, std::vector<std::string>{}) << r.output;
}

TEST(RegistryTest, RendersWhileOtherThreadsSet) {
  Registry reg;
  GaugeVec v({"", "", "busy", "h", {}}, {"k"});
  ASSERT_TRUE(reg.Register(&v).ok());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&v, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 50 share no factor, so each thread visits all 50 keys every 50 rounds and the
        // threads keep colliding on the same series.
        std::string key = "k" + std::to_string((i * 7 + t) % 50);
        v.WithLabelValues({key}).Set(i);
      }
    });
  }
  // The text varies with the writers' progress, so it is dropped; what matters is that rendering
  // copes with series being added and set.
  for (int i = 0; i < 50; ++i) (void)reg.Render();
  for (auto& w : writers) w.join();
  EXPECT_EQ(v.Size(), 50u);
  std::string text = reg.Render();
  // 50 samples plus one HELP and one TYPE line make 52.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 52);
}

}  // namespace
}  // namespace agent::prom
