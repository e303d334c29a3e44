/*
 * Checks how the agent finds a version 1 cgroup mount, writes its CPU share and joins the group,
 * using a temporary directory in place of the real hierarchy. Each fixture test writes a fake
 * mount table, runs the startup code through an injected environment, then compares the files left
 * on disk, the printed text and the recorded sleep time. The last two tests use the running kernel
 * instead and check the recorded release string.
 */
#include "cgroup/cgroup.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/file/file.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::cgroup {
namespace {

namespace fs = std::filesystem;

static_assert(kCpuWeight == 5);

class CGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
  }

  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The marker keeps an unreadable file distinct from an empty one, which gives "".
  static std::string Read(const fs::path& p) {
    auto s = file::ToString(p.string());
    return s.ok() ? *s : "<missing>";
  }

  // Runs StartCGroupWith on a mount table naming paths under root_.
  std::string Start(const std::string& mounts) {
    Write(root_ / "mounts", mounts);
    std::ostringstream out;
    CGroupEnv env;
    env.mounts_path = (root_ / "mounts").string();
    // Records the delay instead of waiting. The total lives in the fixture, so it keeps growing if
    // one test calls Start twice.
    env.sleep = [this](std::chrono::milliseconds d) { slept_ += d; };
    env.pid = 4242;
    env.out = &out;
    StartCGroupWith(env);
    return out.str();
  }

  agent::testing::TempDir tmp_{"cgroup_test."};
  fs::path root_;
  std::chrono::milliseconds slept_{0};
};

TEST_F(CGroupTest, FindMountPointUsesFirstCgroupLine) {
  struct Case {
    std::string name;
    std::string mounts;
    std::string want_dir;  // empty: not found
  };
  // The expected directory is the parent of the first cgroup mount point plus cpu/telvar3_agent.
  // So /sys/fs/cgroup/memory gives /sys/fs/cgroup/cpu/telvar3_agent, whichever controller that
  // line names. The second case would give /other/cpu/telvar3_agent if the last match won.
  const Case cases[] = {
      {"systemd hierarchy",
       "tmpfs /sys/fs/cgroup tmpfs ro 0 0\ncgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 "
       "0\n",
       "/sys/fs/cgroup/cpu/telvar3_agent"},
      {"comma in the mount point",
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
       "cgroup /other/memory cgroup rw,memory 0 0\n",
       "/sys/fs/cgroup/cpu/telvar3_agent"},
      {"memory first", "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n",
       "/sys/fs/cgroup/cpu/telvar3_agent"},
      {"unified only", "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n", ""},
      {"type must match exactly", "cgroupfs /x/y cgroupx rw 0 0\n", ""},
      {"empty table", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(root_ / "mounts", c.mounts);
    absl::Status st = findCGroupsMountPoint((root_ / "mounts").string());
    if (c.want_dir.empty()) {
      EXPECT_EQ(std::string(st.message()), "cgroup arm is not mount");
      continue;
    }
    ASSERT_TRUE(st.ok()) << st;
    // The getters take no path: they report what the preceding successful lookup stored, so they
    // must be read after it.
    EXPECT_EQ(CGroupDirArmCpu(), c.want_dir);
    EXPECT_EQ(CGroupDirArmCpuShare(), c.want_dir + "/cpu.shares");
  }
  EXPECT_FALSE(findCGroupsMountPoint((root_ / "absent").string()).ok());
}

TEST_F(CGroupTest, Version1WritesShareThenTask) {
  fs::path group = root_ / "cpu" / "telvar3_agent";
  fs::create_directories(group);
  // The table mounts only memory, yet the group sits under its sibling cpu, which shows that the
  // path is derived from the parent.
  std::string out = Start("proc /proc proc rw 0 0\ncgroup " + (root_ / "memory").string() +
                          " cgroup rw,memory 0 0\n");
  EXPECT_EQ(slept_, std::chrono::seconds(2));
  EXPECT_EQ(Read(group / "cpu.shares"), "110");
  EXPECT_EQ(Read(group / "tasks"), "4242");
  EXPECT_EQ(out, (group / "cpu.shares").string() + "\nadd 4242\n");
  // umask can be read only by setting it, so the old value is put back at once. The expected modes
  // depend on it: with 022 they stay 0755 and 0644, with 077 they become 0700 and 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(group / "cpu.shares").permissions(), static_cast<fs::perms>(0755 & ~mask));
  EXPECT_EQ(fs::status(group / "tasks").permissions(), static_cast<fs::perms>(0644 & ~mask));

  // Existing files are truncated.
  Write(group / "tasks", "123456789");
  // The old text is longer than the pid on purpose: overwriting without truncation would leave
  // "424256789".
  Start("cgroup " + (root_ / "memory").string() + " cgroup rw,memory 0 0\n");
  EXPECT_EQ(Read(group / "tasks"), "4242");
}

TEST_F(CGroupTest, Version1MissingGroupDoesNotJoin) {
  std::string out = Start("cgroup " + (root_ / "memory").string() + " cgroup rw 0 0\n");
  fs::path group = root_ / "cpu" / "telvar3_agent";
  // The share path is printed even though the group is absent, but no "add" line follows and the
  // directory is not created.
  EXPECT_EQ(out, (group / "cpu.shares").string() + "\n");
  EXPECT_FALSE(fs::exists(group));
}

TEST_F(CGroupTest, Version1ShareFailureLeavesTasksAlone) {
  fs::path group = root_ / "cpu" / "telvar3_agent";
  fs::create_directories(group / "cpu.shares");  // a directory cannot be written
  std::string out = Start("cgroup " + (root_ / "memory").string() + " cgroup rw 0 0\n");
  EXPECT_FALSE(fs::exists(group / "tasks"));
  EXPECT_EQ(out.find("add"), std::string::npos);
}

TEST_F(CGroupTest, UnifiedHierarchyOnlyIsLeftAlone) {
  fs::path unified = root_ / "unified";
  Write(unified / "cgroup.controllers", "cpuset cpu io memory pids\n");
  // Starts without cpu, so enabling that controller here would change the file and fail the
  // comparison below.
  Write(unified / "cgroup.subtree_control", "memory\n");
  std::string out = Start("cgroup2 " + unified.string() + " cgroup2 rw,nsdelegate 0 0\n");
  EXPECT_EQ(slept_, std::chrono::seconds(2));
  EXPECT_EQ(Read(unified / "cgroup.subtree_control"), "memory\n");
  EXPECT_FALSE(fs::exists(unified / "telvar3_agent"));
  EXPECT_EQ(out, "");
}

TEST_F(CGroupTest, NoControlGroupsAtAll) {
  std::string out = Start("proc /proc proc rw 0 0\n");
  EXPECT_EQ(out, "");
  // The two-second delay happens even when the table has no cgroup line at all.
  EXPECT_EQ(slept_, std::chrono::seconds(2));
}

TEST(SetCGroupSwitchTest, OneRecordSharedWithTheDiskReader) {
  // The disk sampler may read the release before startup records it: both
  // see the one record.
  const std::string& release = sys::KernelRelease();
  EXPECT_FALSE(release.empty());
  // SetCGroupSwitch is not called in this test, so the match does not rest on a call made here.
  EXPECT_EQ(ReleaseVersion(), release);
}

TEST(SetCGroupSwitchTest, RecordsTheKernelRelease) {
  // Asks the kernel directly, giving an expected value that does not pass through the code under
  // test.
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  SetCGroupSwitch();
  EXPECT_EQ(ReleaseVersion(), u.release);
  EXPECT_FALSE(ReleaseVersion().empty());
}

}  // namespace
}  // namespace agent::cgroup
