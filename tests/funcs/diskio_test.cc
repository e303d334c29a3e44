/*
 * Checks the disk I/O collector from the text of a diskstats listing up to the metric values,
 * gauges and JSON made from it. Parser tests feed text straight to the sys functions; history
 * tests build samples with Listing and At, pass them to DiskStatsHistory::Update and read the
 * outcome through Collect or Snapshot. Figures need two updates in different wall-clock seconds,
 * as a first sample has nothing to be compared with. The proc root and TZ belong to the whole
 * process, so tests that change them put them back.
 */
#include "funcs/diskio.h"

#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>

#include "common/file/file.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "prom/gauges.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/paths.h"

namespace agent::funcs {
namespace {

using namespace std::chrono_literals;

// The word count per line depends on the version: 14 below 4.18, 18 from 4.18 through 5.4, and 20
// from 5.5 on. Both sides of each border are tried, and 5.10 and 6.1 would fail if minor numbers
// were compared as text or without the major one.
TEST(KernelVersionTest, CompareWordCounts) {
  struct Case {
    int64_t major, minor;
    size_t words;
    bool want;
  };
  const Case cases[] = {
      {3, 10, 14, true},  {4, 17, 14, true},  {4, 17, 18, false}, {4, 18, 18, true},
      {4, 18, 14, false}, {4, 19, 20, false}, {5, 4, 18, true},   {5, 4, 20, false},
      {5, 5, 20, true},   {5, 10, 20, true},  {5, 10, 18, false}, {6, 18, 20, true},
      {6, 1, 18, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " with " +
                 std::to_string(c.words) + " words");
    EXPECT_EQ((sys::KernelVersion{c.major, c.minor}.Compare(c.words)), c.want);
  }
}

// A release may stop after the minor number, as 6.18 does, or carry a suffix. One without a dot
// fails as a whole before a number is parsed, so "generic" gets a different error from "x.10.1".
TEST(KernelVersionTest, GeneKernelVersion) {
  struct Case {
    std::string release;
    bool ok;
    int64_t major, minor;
    std::string error;
  };
  const Case cases[] = {
      {"5.10.0-8-amd64", true, 5, 10, ""},
      {"4.19.91-24.8.an8.x86_64", true, 4, 19, ""},
      {"6.18", true, 6, 18, ""},
      {"", false, 0, 0, "InValid kernel version: "},
      {"generic", false, 0, 0, "InValid kernel version: generic"},
      {"x.10.1", false, 0, 0, "parse major version: x.10.1 failed"},
      {"5.y.1", false, 0, 0, "parse minor version: 5.y.1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto got = sys::GeneKernelVersion(c.release);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->Major, c.major);
      EXPECT_EQ(got->Minor, c.minor);
    } else {
      EXPECT_THAT(std::string(got.status().message()), ::testing::StartsWith(c.error));
      EXPECT_FALSE(sys::CheckKernelRelease(c.release, 20));
    }
  }
}

// A line is taken only if its word count fits the release; other lines are skipped without an
// error. From the same 5.10 fixture, 5.10.0 picks vda and vdc, 4.19.91 picks only vdb, and an
// empty release picks nothing, yet the result is still ok.
TEST(ParseDiskStatsTest, WordCountsFollowTheKernel) {
  struct Case {
    std::string fixture;
    std::string release;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"4.17", "4.17.0-1", {"sda", "sda1"}},
      {"4.18", "4.18.0-305.el8.x86_64", {"sda"}},
      {"5.10", "5.10.0-8-amd64", {"vda", "vdc"}},
      {"5.10", "6.18.44", {"vda", "vdc"}},
      {"5.10", "4.19.91", {"vdb"}},
      {"5.10", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture + " on " + c.release);
    auto text = file::ToString(AGENT_FIXTURES_DIR "/diskstats/" + c.fixture + "/diskstats");
    ASSERT_TRUE(text.ok());
    auto got = sys::ParseDiskStats(*text, c.release, sys::Stamp::Now());
    ASSERT_TRUE(got.ok()) << got.status();
    std::vector<std::string> names;
    for (const auto& d : *got) names.push_back(d.Device);
    EXPECT_EQ(names, c.want);
  }
}

// The line has the 20 words that 5.10 calls for: major, minor, name and 17 counters. The values 1
// to 11 are distinct, so two swapped columns would show. Counters 12 to 17 are there for the word
// count and are not checked.
TEST(ParseDiskStatsTest, FillsCountersAndStamp) {
  sys::Stamp ts = sys::Stamp::Now();
  auto got =
      sys::ParseDiskStats(" 254 0 vda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", "5.10", ts);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const sys::DiskStats& d = (*got)[0];
  EXPECT_EQ(d.Major, 254);
  EXPECT_EQ(d.Minor, 0);
  EXPECT_EQ(d.Device, "vda");
  EXPECT_THAT((std::vector<uint64_t>{d.ReadRequests, d.ReadMerged, d.ReadSectors, d.MsecRead,
                                     d.WriteRequests, d.WriteMerged, d.WriteSectors, d.MsecWrite,
                                     d.IosInProgress, d.MsecTotal, d.MsecWeightedTotal}),
              ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
  EXPECT_EQ(d.TS.wall, ts.wall);
  EXPECT_EQ(d.TS.mono, ts.mono);
}

// Both lines have the 14 words that 4.9 expects, so the x is not skipped as a foreign format but
// reaches the number parser. One bad counter discards the good sda line too: there is no partial
// listing.
TEST(ParseDiskStatsTest, NumberThatDoesNotParseFailsTheListing) {
  auto got = sys::ParseDiskStats("8 0 sda 1 1 1 1 1 1 1 1 1 1 1\n8 1 sdb 1 x 1 1 1 1 1 1 1 1 1\n",
                                 "4.9", sys::Stamp::Now());
  EXPECT_FALSE(got.ok());
}

TEST(ListDiskStatsTest, MissingFileSaysNotExists) {
  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/diskstats/missing");
  auto got = sys::ListDiskStats("5.10");
  // The root is put back before the first ASSERT, which leaves the function on failure and would
  // let later tests read from the missing directory.
  sys::SetProcRootForTest("/proc");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(std::string(got.status().message()),
            AGENT_FIXTURES_DIR "/diskstats/missing/diskstats not exists");
}

// A listing record: counters by name, the stamp at `wall_ms` on the wall
// clock and `mono_ms` on the monotonic clock from a fixed origin.
struct Rec {
  std::string device;
  uint64_t rreq = 0, rmerge = 0, rsec = 0, rms = 0, wreq = 0, wmerge = 0, wsec = 0, wms = 0,
           busy = 0;
};

sys::Stamp At(int64_t wall_ms, int64_t mono_ms) {
  // Static, so the origin is taken once and shared by later calls; two stamps then differ on the
  // monotonic clock by exactly the difference of their mono_ms.
  static const auto mono0 = std::chrono::steady_clock::now();
  return {std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms)),
          mono0 + std::chrono::milliseconds(mono_ms)};
}

std::vector<sys::DiskStats> Listing(const std::vector<Rec>& recs, sys::Stamp ts) {
  std::vector<sys::DiskStats> out;
  for (const auto& r : recs) {
    sys::DiskStats d;
    d.Major = 8;
    d.Device = r.device;
    d.ReadRequests = r.rreq;
    d.ReadMerged = r.rmerge;
    d.ReadSectors = r.rsec;
    d.MsecRead = r.rms;
    d.WriteRequests = r.wreq;
    d.WriteMerged = r.wmerge;
    d.WriteSectors = r.wsec;
    d.MsecWrite = r.wms;
    d.MsecTotal = r.busy;
    d.TS = ts;
    out.push_back(d);
  }
  return out;
}

config::BlackWhiteList AllDevices() { return {{"."}, {}}; }

// metric name -> value for one device tag.
std::map<std::string, double> ValuesOf(const CollectorResult& r, const std::string& device) {
  std::map<std::string, double> out;
  if (!r) return out;
  for (const auto& mv : *r) {
    if (mv.tags() == "device=" + device) out[mv.metric()] = mv.value();
  }
  return out;
}

// Rates divide by whole seconds: 300 sectors over 2.9 s count as 300 / 2 = 150 per second, times
// 512 = 76800 bytes. The division comes before the multiplication, so 3 sectors over 2.5 s give 3
// / 2 = 1 and 512 bytes, not 768. Utilisation works in milliseconds, 600 / 1200 = 50 %, and is
// capped at 100. Await is time over requests, (70 + 30) / (10 + 10) = 5.
TEST(DiskStatsHistoryTest, PerSecondFigures) {
  struct Case {
    std::string name;
    Rec before, after;
    int64_t elapsed_ms;
    std::map<std::string, double> want;  // a subset of the device's values
  };
  // The last two cases guard the arithmetic: without new requests await would divide by zero, and
  // a counter falling from 50 to 10 would wrap round in unsigned subtraction.
  const Case cases[] = {
      {"300 sectors over 1.2 s",
       {"sda"},
       {.device = "sda", .rsec = 300},
       1200,
       {{"sys.host.disk.io.read.bytes", 153600}}},
      {"300 sectors over 2.9 s",
       {"sda"},
       {.device = "sda", .rsec = 300},
       2900,
       {{"sys.host.disk.io.read.bytes", 76800}, {"sys.host.disk.io.write.bytes", 0}}},
      {"busier than the interval",
       {"sda"},
       {.device = "sda", .busy = 1500},
       1200,
       {{"sys.host.disk.io.util", 100}}},
      {"half busy", {"sda"}, {.device = "sda", .busy = 600}, 1200, {{"sys.host.disk.io.util", 50}}},
      {"await in whole milliseconds",
       {"sda"},
       {.device = "sda", .rreq = 10, .rms = 70, .wreq = 10, .wms = 30},
       1000,
       {
           {"sys.host.disk.io.await", 5},
           {"sys.host.disk.io.read.requests", 10},
           {"sys.host.disk.io.write.requests", 10},
       }},
      {"rates truncate per whole second",
       {"sda"},
       {.device = "sda", .rmerge = 7, .wmerge = 9, .wsec = 3},
       2500,
       {
           {"sys.host.disk.io.rrqm.requests", 3},
           {"sys.host.disk.io.wrqm.requests", 4},
           {"sys.host.disk.io.write.bytes", 512},
       }},
      {"no requests gives await 0",
       {.device = "sda", .rms = 5},
       {.device = "sda", .rms = 50},
       1000,
       {{"sys.host.disk.io.await", 0}}},
      {"counters going backwards count as 0",
       {.device = "sda", .rreq = 50, .rsec = 900},
       {.device = "sda", .rreq = 10, .rsec = 100},
       1000,
       {{"sys.host.disk.io.read.bytes", 0}, {"sys.host.disk.io.read.requests", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskStatsHistory h;
    h.Update(Listing({c.before}, At(10000, 0)));
    EXPECT_FALSE(h.Collect(AllDevices()).has_value()) << "first sample pairs with itself";
    h.Update(Listing({c.after}, At(10000 + c.elapsed_ms, c.elapsed_ms)));
    auto got = h.Collect(AllDevices());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 8u);
    auto values = ValuesOf(got, "sda");
    for (const auto& [metric, want] : c.want) EXPECT_EQ(values[metric], want) << metric;
  }
}

// The device name vdq is used by no other test here, because the gauges are process-wide and keep
// one value per label.
TEST(DiskStatsHistoryTest, ValueOrderAndGauges) {
  DiskStatsHistory h;
  h.Update(Listing({{"vdq"}}, At(0, 0)));
  h.Update(
      Listing({{.device = "vdq", .rreq = 30, .rsec = 4, .wreq = 6, .busy = 250}}, At(2000, 2000)));
  auto got = h.Collect(AllDevices());
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> names;
  for (const auto& mv : *got) names.push_back(mv.metric());
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "sys.host.disk.io.read.bytes", "sys.host.disk.io.write.bytes",
                         "sys.host.disk.io.read.requests", "sys.host.disk.io.write.requests",
                         "sys.host.disk.io.await", "sys.host.disk.io.rrqm.requests",
                         "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util"));
  // Request gauges hold the raw differences, the others the per-second figures.
  EXPECT_EQ(prom::DiskIoReadRequestsGauge().WithLabelValues({"vdq"}).Value(), 30);
  EXPECT_EQ(prom::DiskIoWriteRequestsGauge().WithLabelValues({"vdq"}).Value(), 6);
  // 4 sectors over 2 s are 2 per second, or 1024 bytes; 250 ms busy out of 2000 ms is 12.5 %.
  EXPECT_EQ(prom::DiskIoReadBytesGauge().WithLabelValues({"vdq"}).Value(), 1024);
  EXPECT_EQ(prom::DiskIoUtilGauge().WithLabelValues({"vdq"}).Value(), 12.5);
}

// Collect does not use the pairs up, so one history serves all three filter settings. A device has
// to match a white-list pattern and no black-list pattern; the patterns are searched for within
// the name.
TEST(DiskStatsHistoryTest, DeviceSelection) {
  DiskStatsHistory h;
  h.Update(Listing({{"sda"}, {"loop0"}, {"vdb"}}, At(0, 0)));
  h.Update(Listing(
      {{.device = "sda", .rsec = 2}, {.device = "loop0", .rsec = 2}, {.device = "vdb", .rsec = 2}},
      At(1000, 1000)));
  struct Case {
    std::string name;
    config::BlackWhiteList lists;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty white list selects nothing", {{}, {}}, {}},
      {"white list", {{"^sd", "^vd"}, {}}, {"sda", "vdb"}},
      {"black list wins", {{"."}, {"loop", "^vd"}}, {"sda"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = h.Collect(c.lists);
    std::vector<std::string> devices;
    if (got) {
      for (const auto& mv : *got) {
        if (mv.metric() == "sys.host.disk.io.util") devices.push_back(mv.tags().substr(7));
      }
    } else {
      EXPECT_TRUE(c.want.empty()) << "absent, not an empty list";
    }
    EXPECT_EQ(devices, c.want);
  }
}

// A listing whose device count differs from the map's makes Update rebuild the map from that
// listing alone. The earlier samples are lost, so figures pause for one round, and devices no
// longer listed disappear.
TEST(DiskStatsHistoryTest, CountChangeRebuildsWithEqualPairs) {
  DiskStatsHistory h;
  h.Update(Listing({{"sda"}, {"sdb"}}, At(0, 0)));
  h.Update(Listing({{.device = "sda", .rsec = 2}, {.device = "sdb", .rsec = 2}}, At(1000, 1000)));
  ASSERT_EQ(ValuesOf(h.Collect(AllDevices()), "sda").size(), 8u);

  // sdc is plugged in: every device updated now pairs with itself.
  h.Update(Listing(
      {{.device = "sda", .rsec = 4}, {.device = "sdb", .rsec = 4}, {.device = "sdc", .rsec = 1}},
      At(2000, 2000)));
  EXPECT_FALSE(h.Collect(AllDevices()).has_value());
  auto snap = h.Snapshot();
  ASSERT_EQ(snap.size(), 3u);
  // Pointers are compared here: both halves refer to the same sample object, which leaves Collect
  // no interval to work with.
  EXPECT_EQ(snap["sda"][0], snap["sda"][1]);

  // One second on, figures return.
  h.Update(Listing(
      {{.device = "sda", .rsec = 6}, {.device = "sdb", .rsec = 6}, {.device = "sdc", .rsec = 3}},
      At(3000, 3000)));
  EXPECT_EQ(ValuesOf(h.Collect(AllDevices()), "sdc")["sys.host.disk.io.read.bytes"], 1024);

  // sdb is removed: the map is rebuilt without it.
  h.Update(Listing({{.device = "sda", .rsec = 8}, {.device = "sdc", .rsec = 5}}, At(4000, 4000)));
  snap = h.Snapshot();
  EXPECT_EQ(snap.count("sdb"), 0u);
  EXPECT_EQ(snap.size(), 2u);
}

// With equal counts Update works device by device: the sample in element 0 moves to element 1 and
// the new one takes its place. A replaced device leaves its old pair behind, so two listings of
// two devices give three entries.
TEST(DiskStatsHistoryTest, SameCountReplacementAndSameSecond) {
  DiskStatsHistory h;
  h.Update(Listing({{"sda"}, {"sdb"}}, At(0, 0)));
  // Same count, sdb replaced by sdc: sdb keeps its pair, sdc starts a new one.
  h.Update(Listing({{.device = "sda", .rsec = 2}, {.device = "sdc", .rsec = 2}}, At(1000, 1000)));
  auto snap = h.Snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_NE(snap["sdb"][0], nullptr);
  EXPECT_NE(snap["sdc"][0], nullptr);
  // Null marks a device first seen without a rebuild, unlike the equal halves a rebuild leaves;
  // readers of a snapshot must handle both.
  EXPECT_EQ(snap["sdc"][1], nullptr);
  EXPECT_EQ(snap["sda"][0]->ReadSectors, 2u);
  EXPECT_EQ(snap["sda"][1]->ReadSectors, 0u);

  // A second listing within the same wall-clock second changes nothing.
  DiskStatsHistory g;
  g.Update(Listing({{"sda"}}, At(5000, 0)));
  g.Update(Listing({{.device = "sda", .rsec = 10}}, At(6100, 1100)));
  g.Update(Listing({{.device = "sda", .rsec = 20}}, At(6900, 1900)));
  auto pair = g.Snapshot()["sda"];
  // 6100 and 6900 ms both fall in second 6, so the third listing is ignored and 20 is not stored;
  // 5000 and 6100 lie in different seconds.
  EXPECT_EQ(pair[0]->ReadSectors, 10u);
  EXPECT_EQ(pair[1]->ReadSectors, 0u);
}

// Lets a test choose its time zone and restores TZ afterwards. had_ is kept apart from saved_
// because an unset TZ and an empty one are different states; tzset makes the C library take up the
// change.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The newest sample comes first in the array. Trailing zeros of the fraction are dropped:
// 120000000 ns prints as .12, and a whole second prints no fraction.
TEST_F(ZoneTest, DiskStatsJson) {
  DiskStatsHistory h;
  auto first = Listing({{.device = "sda", .rreq = 1, .rsec = 2}}, At(0, 0));
  // The two wall times are only 0.88 s apart but lie in different seconds, so the second update is
  // accepted.
  first[0].TS.wall = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(int64_t{1700000000} * 1000000000 + 120000000));
  h.Update(first);
  auto second = Listing({{.device = "sda", .rreq = 3}}, At(0, 1000));
  second[0].TS.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000001));
  h.Update(second);

  const std::string rec_head = R"({"Major":8,"Minor":0,"Device":"sda","ReadRequests":)";
  const std::string rec_mid = R"(,"ReadMerged":0,"ReadSectors":)";
  const std::string rec_tail =
      R"(,"MsecRead":0,"WriteRequests":0,"WriteMerged":0,"WriteSectors":0,"MsecWrite":0,)"
      R"("IosInProgress":0,"MsecTotal":0,"MsecWeightedTotal":0,"TS":")";
  Zone("UTC0");
  EXPECT_EQ(DiskStatsJson(h.Snapshot()), R"({"sda":[)" + rec_head + "3" + rec_mid + "0" + rec_tail +
                                             R"(2023-11-14T22:13:21Z"},)" + rec_head + "1" +
                                             rec_mid + "2" + rec_tail +
                                             R"(2023-11-14T22:13:20.12Z"}]})");
  // POSIX turns the sign of the offset round: CST-8 is eight hours ahead of UTC, so 22:13:20
  // becomes 06:13:20 on the next day.
  Zone("CST-8");
  EXPECT_THAT(DiskStatsJson(h.Snapshot()),
              ::testing::HasSubstr(R"("2023-11-15T06:13:20.12+08:00")"));

  DiskStatsHistory one;
  one.Update(Listing({{"vdb"}}, At(0, 0)));
  one.Update(Listing({{"vdb"}, {"vdc"}}, At(0, 0)));  // same second: vdb kept, vdc alone
  EXPECT_THAT(DiskStatsJson(one.Snapshot()), ::testing::HasSubstr(R"("vdc":[{"Major")"));
  DiskStatsHistory empty;
  EXPECT_EQ(DiskStatsJson(empty.Snapshot()), "{}");
}

TEST_F(ZoneTest, NullPreviousRendersAsNull) {
  DiskStatsHistory h;
  h.Update(Listing({{"sda"}, {"sdb"}}, At(0, 0)));
  h.Update(Listing({{"sda"}, {"sdc"}}, At(1000, 1000)));  // sdc new with the same count
  // The absent sample stays in the array as null instead of being left out. MatchesRegex has to
  // match the whole text, hence the .* at both ends.
  EXPECT_THAT(DiskStatsJson(h.Snapshot()),
              ::testing::MatchesRegex(R"(.*"sdc":\[\{[^]]*\},null\].*)"));
}

// Runs on the machine's own listing, so it checks properties and no fixed names or figures. An
// empty map passes; a device that is in the map must have at least one read request.
TEST(UpdateDiskStatsTest, LiveMachineGivesWellFormedMap) {
  sys::SetProcRootForTest("/proc");
  ASSERT_TRUE(UpdateDiskStats().ok());
  for (const auto& [device, pair] : GetDiskStats()) {
    SCOPED_TRACE(device);
    ASSERT_NE(pair[0], nullptr);
    EXPECT_EQ(pair[0]->Device, device);
    EXPECT_GT(pair[0]->ReadRequests, 0u);
  }
  config::UpdateConfig(
      [](config::GlobalConfig& c) { c.Collector.DiskStats.DeviceName.WhiteList = {"."}; });
  auto got = IOStatsMetrics();  // one sample so far: nothing to report yet
  if (got) {
    for (const auto& mv : *got) EXPECT_GE(mv.value(), 0);
  }
}

}  // namespace
}  // namespace agent::funcs
