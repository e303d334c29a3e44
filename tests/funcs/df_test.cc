/*
 * Checks the disk collector stage by stage and then as a whole. Table-driven cases cover the
 * pattern lists, the choice of mounts from a mount table and the arithmetic on statfs figures. The
 * DfMetricsTest cases then run DfMetrics over these stages, with the configuration, the proc root
 * and the statfs function set beforehand because the collector takes them from shared state. Root
 * and statfs are put back after a test, but the configuration is not, so a test that depends on it
 * sets its own.
 */
#include "funcs/df.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "absl/synchronization/notification.h"
#include "common/file/file.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "prom/gauges.h"
#include "support/log_capture.h"
#include "toolkits/sys/paths.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::HasSubstr;

TEST(CheckRegexpListTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> patterns;
    // Chooses what a match means: it keeps the text for a white list and drops it for a black
    // list. The result is true when "some pattern matched" equals this flag, which is why an empty
    // list gives false for white and true for black.
    bool white;
    bool want;
  };
  const Case cases[] = {
      {"empty white list selects nothing", "/dev/sda", {}, true, false},
      {"empty black list drops nothing", "/dev/sda", {}, false, true},
      {"unanchored search", "/dev/sda1", {"sda"}, true, true},
      {"anchored pattern does not match inside", "/dev/sda1", {"^sda"}, true, false},
      {"end anchor", "/dev/sda1", {"[0-9]$"}, true, true},
      {"any of several", "vdb", {"^sd", "^vd"}, true, true},
      {"black list match drops", "loop0", {"^loop"}, false, false},
      {"invalid pattern never matches a white list", "abc", {"(", "x"}, true, false},
      {"invalid pattern never matches a black list", "abc", {"("}, false, true},
      {"invalid pattern does not hide a later valid one", "abc", {"(", "b"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.white), c.want);
  }
}

// The white lists come in the order device, point, type, but the black lists in the order type,
// device, point. The six parameters share one type, so a swapped pair would still compile.
config::FileSysConfig FsConfig(std::vector<std::string> device_white,
                               std::vector<std::string> point_white = {},
                               std::vector<std::string> type_white = {},
                               std::vector<std::string> type_black = {},
                               std::vector<std::string> device_black = {},
                               std::vector<std::string> point_black = {}) {
  config::FileSysConfig fs;
  fs.MountDevice.WhiteList = std::move(device_white);
  fs.MountPoint.WhiteList = std::move(point_white);
  fs.FileSystem.WhiteList = std::move(type_white);
  fs.FileSystem.Blacklist = std::move(type_black);
  fs.MountDevice.Blacklist = std::move(device_black);
  fs.MountPoint.Blacklist = std::move(point_black);
  return fs;
}

// Tuples can be compared with == and printed by gtest on a mismatch. The read-only flag stays
// text, "0" or "1", as the selection delivers it.
std::vector<std::tuple<std::string, std::string, std::string>> Flat(
    const std::vector<MountEntry>& entries) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& e : entries) out.emplace_back(e.Device, e.MountPoint, e.ReadOnly);
  return out;
}

using Entries = std::vector<std::tuple<std::string, std::string, std::string>>;

TEST(SelectMountPointsTest, Cases) {
  // The same mount table that DfMetricsTest reads through the proc root, so the mounts expected
  // here are also the ones the collector tests start from.
  auto fixture = file::ToString(AGENT_FIXTURES_DIR "/mounts/basic/mounts");
  ASSERT_TRUE(fixture.ok());
  struct Case {
    std::string name;
    std::string mounts;
    // One matching white list is enough, and an empty one does not veto the others: the nfs case
    // sets only the type list. A hit in a single black list drops the mount, as squashfs, vdc and
    // /data each do in the second case.
    config::FileSysConfig fs;
    Entries want;
  };
  // Folding keeps one entry per /dev device, the one with the shortest mount point. In the
  // replacement case sda1 starts at /data with "1", moves to the shorter /, and ignores /data/x;
  // flag and place ahead of sdb1 come from its first line. The sequence \040 is how the kernel
  // writes a blank, and it is not decoded.
  const Case cases[] = {
      {"/dev devices folded, ro only with a comma",
       *fixture,
       FsConfig({"^/dev/"}),
       {{"/dev/vda1", "/", "0"},
        {"/dev/vdb1", "/data", "1"},
        {"/dev/vdc1", "/backup", "0"},
        {"/dev/loop0", "/snap/core/1", "1"}}},
      {"black list wins over white list",
       *fixture,
       FsConfig({"^/dev/"}, {}, {}, {"squashfs"}, {"vdc"}, {"^/data$"}),
       {{"/dev/vda1", "/", "0"}}},
      {"non-/dev devices are never folded",
       *fixture,
       FsConfig({}, {}, {"^nfs"}),
       {{"nas:/share", "/mnt/a", "0"}, {"nas:/share", "/mnt/b", "0"}}},
      {"mount point white list", *fixture, FsConfig({}, {"^/run$"}), {{"tmpfs", "/run", "0"}}},
      {"no white list selects nothing", *fixture, FsConfig({}), {}},
      {"shorter later mount point replaces, first flag and position stay",
       "/dev/sda1 /data ext4 ro,relatime 0 0\n/dev/sdb1 /b ext4 rw 0 0\n"
       "/dev/sda1 / ext4 rw,relatime 0 0\n/dev/sda1 /data/x ext4 rw 0 0\n",
       FsConfig({"^/dev/"}),
       {{"/dev/sda1", "/", "1"}, {"/dev/sdb1", "/b", "0"}}},
      {"escaped blanks are kept as they stand",
       "/dev/sdc1 /mnt/my\\040disk ext4 rw 0 0\n",
       FsConfig({"sdc"}),
       {{"/dev/sdc1", "/mnt/my\\040disk", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Flat(SelectMountPoints(c.mounts, c.fs)), c.want);
  }
}

TEST(ComputeDeviceUsageTest, Cases) {
  struct Case {
    std::string name;
    // The fields run total blocks, free blocks, blocks available to users, inodes, free inodes,
    // fragment size. In the first case 1000 - 100 = 900 blocks are used, and 900 * 4096 = 3686400
    // bytes.
    FsStats st;
    std::string ro;
    DeviceUsage want;
  };
  // Builds the expected result. The free shares are not passed in, since they are defined as 100
  // minus the used ones.
  auto usage = [](uint64_t all, uint64_t used, uint64_t free, double used_pct, uint64_t inodes,
                  uint64_t inodes_used, uint64_t inodes_free, double inodes_used_pct, double ro) {
    DeviceUsage u;
    u.BlocksAll = all;
    u.BlocksUsed = used;
    u.BlocksFree = free;
    u.BlocksUsedPercent = used_pct;
    u.BlocksFreePercent = 100 - used_pct;
    u.InodesAll = inodes;
    u.InodesUsed = inodes_used;
    u.InodesFree = inodes_free;
    u.InodesUsedPercent = inodes_used_pct;
    u.InodesFreePercent = 100 - inodes_used_pct;
    u.ReadOnly = ro;
    return u;
  };
  // The used share is used / (used + available), so reserved blocks count for neither side: 900 /
  // 950, not 900 / 1000. When that sum is 0 the disk counts as 100 percent used, whereas a file
  // system with no inodes counts as 0 percent used. A flag other than "1", such as "x", gives 0.
  const Case cases[] = {
      {"reserved blocks raise the used share",
       {1000, 100, 50, 200, 150, 4096},
       "0",
       usage(4096000, 3686400, 204800, 100.0 * 900 / 950, 200, 50, 150, 25, 0)},
      {"fragment size scales bytes",
       {10, 5, 5, 0, 0, 512},
       "1",
       usage(5120, 2560, 2560, 50, 0, 0, 0, 100, 1)},
      {"no blocks counts as full",
       {0, 0, 0, 0, 0, 4096},
       "x",
       usage(0, 0, 0, 100, 0, 0, 0, 100, 0)},
      {"every free block reserved counts as full",
       {100, 100, 0, 10, 10, 4096},
       "0",
       usage(409600, 0, 0, 100, 10, 0, 10, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceUsage got = ComputeDeviceUsage("/dev/x", "/x", c.ro, c.st);
    EXPECT_EQ(got.MountDevice, "/dev/x");
    EXPECT_EQ(got.MountPoint, "/x");
    EXPECT_EQ(got.BlocksAll, c.want.BlocksAll);
    EXPECT_EQ(got.BlocksUsed, c.want.BlocksUsed);
    EXPECT_EQ(got.BlocksFree, c.want.BlocksFree);
    // Percentages come from a division, so they are compared with a small tolerance; byte and
    // inode figures must match exactly.
    EXPECT_DOUBLE_EQ(got.BlocksUsedPercent, c.want.BlocksUsedPercent);
    EXPECT_DOUBLE_EQ(got.BlocksFreePercent, c.want.BlocksFreePercent);
    EXPECT_EQ(got.InodesAll, c.want.InodesAll);
    EXPECT_EQ(got.InodesUsed, c.want.InodesUsed);
    EXPECT_EQ(got.InodesFree, c.want.InodesFree);
    EXPECT_DOUBLE_EQ(got.InodesUsedPercent, c.want.InodesUsedPercent);
    EXPECT_DOUBLE_EQ(got.InodesFreePercent, c.want.InodesFreePercent);
    EXPECT_EQ(got.ReadOnly, c.want.ReadOnly);
  }
}

// Replaces the whole section, so no list from an earlier test is left, and marks the section as
// present.
void SetFileSys(config::FileSysConfig fs) {
  config::UpdateConfig([&](config::GlobalConfig& c) {
    c.Collector.FileSys = fs;
    c.Collector.HasFileSys = true;
  });
}

class DfMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/mounts/basic"); }
  void TearDown() override {
    // Removes the fake and the time limit set with it. The live test installs none of its own and
    // depends on this.
    SetStatFsForTest(nullptr);
    sys::SetProcRootForTest("/proc");
  }
};

TEST_F(DfMetricsTest, ReportsSelectedMountsAndSkipsFailures) {
  SetFileSys(FsConfig({"^/dev/"}));
  SetStatFsForTest([](const std::string& path) -> absl::StatusOr<FsStats> {
    // /data is selected by the configuration but missing here, so its call returns an error. The
    // collector has to leave out that mount alone and carry on with the rest.
    static const std::map<std::string, FsStats> stats = {
        {"/", {1000, 100, 50, 200, 150, 4096}},
        {"/backup", {10, 5, 5, 0, 0, 1024}},       // no inodes: five values, no gauges
        {"/snap/core/1", {0, 0, 0, 10, 0, 4096}},  // no blocks: nothing
    };
    auto it = stats.find(path);
    if (it == stats.end()) return absl::UnavailableError("statfs " + path + ": stale");
    return it->second;
  });
  auto got = DfMetrics();
  ASSERT_TRUE(got.has_value());
  std::vector<std::tuple<std::string, std::string, double>> flat;
  for (const auto& mv : *got) flat.emplace_back(mv.metric(), mv.tags(), mv.value());
  const std::string root = "device=/dev/vda1,mount=/";
  const std::string backup = "device=/dev/vdc1,mount=/backup";
  // ElementsAre also fixes the order: mounts as selected, nine values for a mount with inodes and
  // five without. The used share 94.7368 is sent as 94.7 and the free share 5.263 as 5.3.
  EXPECT_THAT(flat, ElementsAre(FieldsAre("sys.host.disk.df.used", root, 3686400),
                                FieldsAre("sys.host.disk.df.free", root, 204800),
                                FieldsAre("sys.host.disk.df.used.percent", root, 94.7),
                                FieldsAre("sys.host.disk.df.free.percent", root, 5.3),
                                FieldsAre("sys.host.disk.fs.ro", root, 0),
                                FieldsAre("sys.host.disk.inodes.used", root, 50),
                                FieldsAre("sys.host.disk.inodes.free", root, 150),
                                FieldsAre("sys.host.disk.inodes.used.percent", root, 25),
                                FieldsAre("sys.host.disk.inodes.free.percent", root, 75),
                                FieldsAre("sys.host.disk.df.used", backup, 5120),
                                FieldsAre("sys.host.disk.df.free", backup, 5120),
                                FieldsAre("sys.host.disk.df.used.percent", backup, 50),
                                FieldsAre("sys.host.disk.df.free.percent", backup, 50),
                                FieldsAre("sys.host.disk.fs.ro", backup, 0)));
  // Gauges hold the unrounded figures, and only for mounts with inodes.
  EXPECT_DOUBLE_EQ(prom::DiskDfUsedPercentGauge().WithLabelValues({"/dev/vda1", "/"}).Value(),
                   100.0 * 900 / 950);
  EXPECT_DOUBLE_EQ(prom::DiskInodesFreeGauge().WithLabelValues({"/dev/vda1", "/"}).Value(), 150);
  // Size counts label sets: /backup sent values but has no inodes, so the root mount is the only
  // one with a gauge.
  EXPECT_EQ(prom::DiskDfFreeGauge().Size(), 1u);
}

// An absent result and one without mounts both give an empty set, so a test that must tell them
// apart checks has_value() itself.
std::set<std::string> MountsReported(const CollectorResult& got) {
  std::set<std::string> out;
  if (!got.has_value()) return out;
  // Skips the 7 characters of ",mount=". The mount is the last tag, so the rest of the string is
  // its path.
  for (const auto& mv : *got) out.insert(mv.tags().substr(mv.tags().find(",mount=") + 7));
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches would be counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A mount whose statfs hangs is skipped after the limit and logged once;
// the other mounts are still reported, no second call is started while the
// first is stuck, and the mount is reported again once it answers.
TEST_F(DfMetricsTest, HungMountIsSkippedLoggedOnceAndRetried) {
  SetFileSys(FsConfig({"^/dev/"}));
  struct Fake {
    absl::Notification release;
    // Atomic because the collector can give up on a call that is still running, so the count may
    // be changed on another thread than the one reading it.
    std::atomic<int> backup_calls{0};
  };
  // Shared with the fake function, whose copy keeps the notification alive for a call that
  // outlasts the collector's wait.
  auto fake = std::make_shared<Fake>();
  SetStatFsForTest(
      [fake](const std::string& path) -> absl::StatusOr<FsStats> {
        if (path == "/backup") {
          ++fake->backup_calls;
          // Bounded, so that a collector without a limit fails this test
          // instead of blocking it.
          fake->release.WaitForNotificationWithTimeout(absl::Seconds(10));
        }
        // Mounts other than /backup get here at once, and so does /backup after it has been
        // released.
        return FsStats{1000, 100, 50, 200, 150, 4096};
      },
      absl::Milliseconds(200));
  const std::set<std::string> others = {"/", "/data", "/snap/core/1"};
  const std::string hung_line =
      "[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs /backup: no answer within "
      "200ms, skipped until it answers /dev/vdc1 /backup\n";
  {
    // A capture of its own for each round, so that a line logged in the first cannot be counted in
    // the second.
    testing::LogCapture logs;
    EXPECT_EQ(MountsReported(DfMetrics()), others);
    EXPECT_EQ(Count(logs.Text(), hung_line), 1u) << logs.Text();
  }
  {
    testing::LogCapture logs;
    EXPECT_EQ(MountsReported(DfMetrics()), others);
    EXPECT_EQ(Count(logs.Text(), "collect disk capacity failed"), 0u) << logs.Text();
  }
  // Two collections but one call: while the first is stuck no other is started for that mount, so
  // hung calls do not pile up.
  EXPECT_EQ(fake->backup_calls.load(), 1);

  fake->release.Notify();
  testing::LogCapture logs;
  std::set<std::string> reported;
  // The stuck call may need a moment to return after the release, and until then the mount is
  // still skipped. Tries up to 500 times with 10 ms between them.
  for (int i = 0; i < 500 && !reported.contains("/backup"); ++i) {
    reported = MountsReported(DfMetrics());
    if (!reported.contains("/backup")) usleep(10000);
  }
  EXPECT_EQ(reported, (std::set<std::string>{"/", "/data", "/backup", "/snap/core/1"}));
  // One call that hung and one fresh call that supplied the reported values. Polls made while the
  // first was still pending added none.
  EXPECT_EQ(fake->backup_calls.load(), 2);
  EXPECT_THAT(logs.Text(), HasSubstr("[INFO][funcs][DfMetrics] statfs /backup answers again\n"));
  EXPECT_EQ(Count(logs.Text(), "collect disk capacity failed"), 0u) << logs.Text();
}

TEST_F(DfMetricsTest, AbsentWhenNothingSelectedOrMountsUnreadable) {
  // Answers for any path, so a missing result below can only come from the selection or the mount
  // table, not from statfs.
  SetStatFsForTest([](const std::string&) -> absl::StatusOr<FsStats> {
    return FsStats{100, 50, 50, 10, 5, 4096};
  });
  config::UpdateConfig([](config::GlobalConfig& c) {
    c.Collector.FileSys = {};
    c.Collector.HasFileSys = false;
  });
  EXPECT_FALSE(DfMetrics().has_value());

  SetFileSys(FsConfig({"^/dev/"}));
  // The configuration is valid again at this point, which leaves the unreadable mount table as the
  // one reason for an absent result.
  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/mounts/missing");
  EXPECT_FALSE(DfMetrics().has_value());
}

TEST_F(DfMetricsTest, LiveMachineGivesWellFormedValues) {
  sys::SetProcRootForTest("/proc");
  // Selects by mount point because the device behind / differs from host to host.
  SetFileSys(FsConfig({}, {"^/$"}));
  auto got = DfMetrics();
  ASSERT_TRUE(got.has_value());
  // Five, not nine, because some file systems report no inodes and then the four inode values are
  // left out.
  ASSERT_GE(got->size(), 5u);
  for (const auto& mv : *got) {
    SCOPED_TRACE(mv.metric());
    EXPECT_THAT(mv.tags(), ::testing::MatchesRegex("device=.*,mount=/"));
    EXPECT_TRUE(std::isfinite(mv.value()));
    EXPECT_GE(mv.value(), 0);
    if (mv.metric().ends_with(".percent")) {
      EXPECT_LE(mv.value(), 100);
    }
  }
}

}  // namespace
}  // namespace agent::funcs
