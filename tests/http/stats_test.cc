/*
 * Exercises the statistics document and the helpers behind it: the JSON that BuildStats makes from
 * a StatsInput, the parsing of proc text into process figures, and the rendering of a time value.
 * Most cases pass fixed input and compare exact output, so they depend on neither the clock nor
 * the host. The last two go through setStatsuntime and StatsJson, which report on the running
 * process, and so check only bounds and shape. Key order counts as part of the output, which is
 * why documents are held as ordered_json throughout.
 */
#include "http/stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace agent::http {
namespace {

using Json = nlohmann::ordered_json;

// Figure keys carry the kStatsLabel suffix; section names do not, so they are written out plainly
// below.
std::string K(const std::string& name) { return name + kStatsLabel; }

// ordered_json iterates in insertion order, so the result shows the order of the document. The
// default json type would sort the keys and hide a change of order.
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(StatsTest, SectionsAndKeysInOrder) {
  StatsInput in;
  // Memory and start time are set because the proc section drops those keys when it has no figure
  // for them, and the case below expects all five.
  in.mem_mib = 12;
  in.cpu_percent = 1.5;
  in.start_time = "2026-12-15T13:30:04Z";
  const Json doc = BuildStats(in);
  EXPECT_EQ(Keys(doc),
            (std::vector<std::string>{"transferconninfo", "hbsconninfo", "buildin", "plugin",
                                      "data", "thirdpart", "transfer", "proc"}));
  struct Case {
    std::string section;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"transferconninfo",
       {K("telvar3.create.grpc.transfer.connections"),
        K("telvar3.current.grpc.transfer.connections.num"),
        K("telvar3.current.grpc.transfer.connections.time")}},
      {"hbsconninfo",
       {K("telvar3.create.grpc.hbs.connections"), K("telvar3.current.grpc.hbs.connections.num"),
        K("telvar3.current.grpc.hbs.connections.time")}},
      {"buildin",
       {K("telvar3.collect.build.in.data"), K("telvar3.collect.build.current.latency"),
        K("telvar3.collect.build.max.latency")}},
      {"plugin",
       {K("telvar3.collect.plugin.current.latency"), K("telvar3.collect.plugin.max.latency"),
        K("telvar3.collect.plugin.failed.num")}},
      {"data",
       {K("telvar3.collect.total.data"), K("telvar3.collect.success.data"),
        K("telvar3.collect.failed.data"), K("telvar3.collect.plugin.data"),
        K("telvar3.retry.request"), K("telvar3.gray.retry.request"),
        K("telvar3.fill.point.unmarshall.failed.nums")}},
      {"thirdpart",
       {K("telvar3.thirdpart.success.data"), K("telvar3.thirdpart.failed.req"),
        K("telvar3.thirdpart.invalid.points"), K("telvar3.thirdpart.transfer.current.latency"),
        K("telvar3.thirdpart.transfer.max.latency"), K("telvar3.thirdpart.gray.success.data"),
        K("telvar3.thirdpart.gray.transfer.current.latency"),
        K("telvar3.thirdpart.gray.transfer.max.latency"), K("telvar3.thirdpart.gray.failed.req"),
        K("telvar3.thirdpart.gray.invalid.points")}},
      {"transfer",
       {K("telvar3.collect.transfer.current.latency"), K("telvar3.collect.transfer.max.latency"),
        K("telvar3.collect.transfer.lost.data")}},
      {"proc",
       {K("telvar3.collect.LastUploadTime"), K("telvar3.collect.memUsage(m)"),
        K("telvar3.collect.cpuPercent"), K("telvar3.collect.goroutines"),
        K("telvar3.collect.startTime")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // A missing section makes at() throw, which fails the test instead of comparing against
    // nothing.
    EXPECT_EQ(Keys(doc.at(c.section)), c.keys);
  }
}

TEST(StatsTest, FiguresAndTheirTypes) {
  StatsInput in;
  in.buildin_data = 7;
  in.plugin_data = 0;
  in.transfer_success = 10;  // more than collected: pushed values count too
  in.transfer_nums = {{"127.0.0.1:1", 2}};
  in.transfer_times = {{"127.0.0.1:1", {"2026-12-15 13:30:04", "2026-12-15 13:30:05"}}};
  in.cpu_percent = 1.005;  // "%.2f" then read back
  in.tasks = 0;            // at least 1
  in.lost_values = 3;
  const Json doc = BuildStats(in);
  const Json& failed = doc["data"][K("telvar3.collect.failed.data")];
  // The type is checked apart from the value, since get<double>() would also accept an integer 3.
  // Collected is 7 + 0 and success is 10, so a signed difference would be -3, while the expected
  // figure is 3.0.
  EXPECT_TRUE(failed.is_number_float());
  EXPECT_EQ(failed.get<double>(), 3.0);
  EXPECT_TRUE(doc["data"][K("telvar3.collect.total.data")].is_number_integer());
  EXPECT_EQ(doc["transferconninfo"][K("telvar3.current.grpc.transfer.connections.num")],
            Json::parse(R"({"127.0.0.1:1":2})"));
  EXPECT_EQ(doc["transferconninfo"][K("telvar3.current.grpc.transfer.connections.time")],
            Json::parse(R"({"127.0.0.1:1":["2026-12-15 13:30:04","2026-12-15 13:30:05"]})"));
  for (const char* k :
       {"telvar3.collect.plugin.current.latency", "telvar3.collect.plugin.max.latency",
        "telvar3.collect.plugin.failed.num"}) {
    SCOPED_TRACE(k);
    // A map with no entries still appears as an empty object, not as null or a missing key.
    EXPECT_EQ(doc["plugin"][K(k)], Json::object());
  }
  // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
  EXPECT_EQ(doc["proc"][K("telvar3.collect.cpuPercent")].get<double>(), 1.0);  // 1.005 -> "1.00"
  EXPECT_EQ(doc["proc"][K("telvar3.collect.goroutines")].get<int64_t>(), 1);
  EXPECT_EQ(doc["transfer"][K("telvar3.collect.transfer.lost.data")].get<int64_t>(), 3);
  // Figures that could not be read are left out.
  EXPECT_FALSE(doc["proc"].contains(K("telvar3.collect.memUsage(m)")));
  EXPECT_FALSE(doc["proc"].contains(K("telvar3.collect.startTime")));
}

TEST(StatsTest, ParseSelfStat) {
  // A command name with blanks and a parenthesis.
  const std::string stat =
      "4242 (a) b c) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 17 0 12345 "
      "100000000 3000 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0";
  // Counting must start after the last parenthesis, because the name itself holds blanks and one.
  // From there S is field 3, which puts 250 and 50 at fields 14 and 15, 17 at field 20 and 12345
  // at field 22. The second text has 3000 resident pages as its second number.
  auto f = ParseSelfStat(stat, "25000 3000 1000 10 0 5000 0\n");
  ASSERT_TRUE(f.ok()) << f.status();
  EXPECT_EQ(f->utime_ticks, 250u);
  EXPECT_EQ(f->stime_ticks, 50u);
  EXPECT_EQ(f->threads, 17);
  EXPECT_EQ(f->start_ticks, 12345u);
  EXPECT_EQ(f->rss_pages, 3000);

  // Refused in turn: no parenthesis to count from, too few fields after it, and a memory text with
  // a single number.
  EXPECT_FALSE(ParseSelfStat("4242 no parenthesis", "1 2").ok());
  EXPECT_FALSE(ParseSelfStat("4242 (x) S 1 2", "1 2").ok());
  EXPECT_FALSE(ParseSelfStat(stat, "1").ok());

  auto btime = ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
  ASSERT_TRUE(btime.ok());
  EXPECT_EQ(*btime, 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu 1\n").ok());

  // Started 123.45 s after boot; 300 ticks of CPU over 30 s elapsed: 10 %.
  const int64_t created = CreateTimeMs(*f, 1700000000, 100);
  EXPECT_EQ(created, 1700000000LL * 1000 + 123450);
  // The current time is passed in as milliseconds, which lets the 30 s be exact.
  EXPECT_DOUBLE_EQ(CpuPercent(*f, 1700000000, 100, created + 30000), 10.0);
  // 3000 pages of 4096 bytes are 12288000 bytes, about 11.7 MiB; the shift drops the fraction and
  // gives 11.
  EXPECT_EQ(MemMib(*f, 4096), (3000 * 4096) >> 20);
}

TEST(StatsTest, RenderTimeValue) {
  const char* old = getenv("TZ");
  // Copied at once, because setenv below may invalidate the pointer from getenv. Afterwards `old`
  // serves only to tell whether TZ was set.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich, so CST-8 is eight hours ahead and renders as
  // +08:00, while XYZ+3:30 renders as -03:30. A zero offset is written as Z.
  const Case cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"CST-8", "2023-11-15T06:13:20+08:00"},
      {"XYZ+3:30", "2023-11-14T18:43:20-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the changed TZ; not every local time call rereads it.
    tzset();
    EXPECT_EQ(RenderTimeValue(1700000000), c.want);
  }
  // An empty TZ and an unset one mean different things, so an unset one is removed again. The
  // checks above are EXPECTs, which do not return early, so a mismatch cannot skip this step and
  // leave later tests in the wrong zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(StatsTest, LiveDocumentHasOwnProcessFigures) {
  const Json doc = setStatsuntime();
  const Json& proc = doc["proc"];
  // These two figures are left out when they cannot be read, so their presence shows that the live
  // process data was parsed.
  ASSERT_TRUE(proc.contains(K("telvar3.collect.memUsage(m)")));
  ASSERT_TRUE(proc.contains(K("telvar3.collect.startTime")));
  EXPECT_GE(proc[K("telvar3.collect.goroutines")].get<int64_t>(), 1);
  EXPECT_GE(proc[K("telvar3.collect.cpuPercent")].get<double>(), 0.0);
}

TEST(StatsTest, ConcurrentDocumentsAreWhole) {
  std::vector<std::string> docs(8);
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so each reference stays valid and each
  // thread writes a string of its own. The joins come before the first read.
  for (auto& d : docs) threads.emplace_back([&d] { d = StatsJson(); });
  for (auto& t : threads) t.join();
  for (const auto& d : docs) {
    const Json j = Json::parse(d);
    EXPECT_EQ(j.size(), 8u);
    // Five keys means that memory and start time are there too, in every document built at the
    // same time.
    EXPECT_EQ(j["proc"].size(), 5u);
  }
}

}  // namespace
}  // namespace agent::http
