/*
 * Tests the readers of process information at three levels: parsers fed with literal text, readers
 * pointed at recorded proc trees, and a last test against the live host. Fixture tests select a
 * tree with UseRoot, which changes the proc root the readers share, and TearDown puts "/proc"
 * back. The thread count is tested through CountThreads, which lists a fresh process table under
 * the current root.
 */
#include "toolkits/sys/proc_info.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/process_table.h"

namespace agent::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

const std::string kRoot = AGENT_FIXTURES_DIR "/proc_info/";

class ProcInfoTest : public ::testing::Test {
 protected:
  void UseRoot(const std::string& name) { SetProcRootForTest(kRoot + name + "/proc"); }
  // Without the reset, a later test that does not use this fixture, such as the live one, would
  // read a recorded tree.
  void TearDown() override { SetProcRootForTest("/proc"); }
};

TEST(ParsePidStatTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    int32_t pid, ppid;
    std::string comm;
    char state;
    int64_t threads, rss;
  };
  // Continues a stat line after the process group. It holds utime 7, stime 3, 4 threads, start
  // time 250, vsize 12345678 and rss 42, which the checks below expect.
  const std::string tail =
      " 0 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 4 0 250 12345678 42 18446744073709551615\n";
  // The name runs from the first "(" to the last ")", so "7 (a) b (c)) R" yields "a) b (c)";
  // splitting at blanks or at the first ")" would shift every later field.
  const Case cases[] = {
      {"plain", "12 (bash) S 1 12" + tail, true, 12, 1, "bash", 'S', 4, 42},
      {"blanks and parentheses in the name", "7 (a) b (c)) R 2 7" + tail, true, 7, 2, "a) b (c)",
       'R', 4, 42},
      {"empty name", "9 () Z 1 9" + tail, true, 9, 1, "", 'Z', 4, 42},
      {"no parentheses", "12 bash S 1 12" + tail, false, 0, 0, "", 0, 0, 0},
      {"cut short", "12 (bash) S 1 12 0 0", false, 0, 0, "", 0, 0, 0},
      {"field not a number", "12 (bash) S x 12" + tail, false, 0, 0, "", 0, 0, 0},
      {"empty", "", false, 0, 0, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePidStat(c.text);
    // ASSERT leaves the test here on a mismatch, so got is not dereferenced when it holds an
    // error.
    ASSERT_EQ(got.ok(), c.ok) << got.status();
    if (!c.ok) continue;
    EXPECT_EQ(got->Pid, c.pid);
    EXPECT_EQ(got->Ppid, c.ppid);
    EXPECT_EQ(got->Comm, c.comm);
    EXPECT_EQ(got->State, c.state);
    EXPECT_EQ(got->NumThreads, c.threads);
    EXPECT_EQ(got->Rss, c.rss);
    EXPECT_EQ(got->Utime, 7u);
    EXPECT_EQ(got->Stime, 3u);
    EXPECT_EQ(got->StartTime, 250u);
    EXPECT_EQ(got->Vsize, 12345678u);
  }
}

TEST_F(ProcInfoTest, FilesOfARealProcess) {
  UseRoot("host");
  auto stat = ReadPidStat(4242);
  ASSERT_TRUE(stat.ok()) << stat.status();
  EXPECT_EQ(stat->Comm, "sleep");
  EXPECT_EQ(stat->State, 'S');
  EXPECT_EQ(stat->Ppid, 22487);
  EXPECT_EQ(stat->NumThreads, 1);
  EXPECT_EQ(stat->StartTime, 1335240u);
  // Counted in pages, unlike VmRSSKiB below. The two come from separate files and need not agree:
  // 426 pages of 4 KiB are 1704 KiB, not 1816.
  EXPECT_EQ(stat->Rss, 426);
  auto status = ReadPidStatus(4242);
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_TRUE(status->HasName);
  EXPECT_EQ(status->Name, "sleep");
  EXPECT_EQ(status->State, "S (sleeping)");
  EXPECT_EQ(status->PPid, 22487);
  EXPECT_EQ(status->VmRSSKiB, 1816u);
  EXPECT_EQ(status->Threads, 1);
}

TEST_F(ProcInfoTest, StatusWithoutNameLine) {
  UseRoot("basic");
  auto status = ReadPidStatus(1);
  ASSERT_TRUE(status.ok()) << status.status();
  // A missing name line is reported through HasName and is not an error.
  EXPECT_FALSE(status->HasName);
  EXPECT_EQ(status->Name, "");
  EXPECT_EQ(status->PPid, 0);
  auto odd = ReadPidStatus(100);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->Name, "my (odd) name");
}

TEST_F(ProcInfoTest, ListsProcessesAndTheirFiles) {
  UseRoot("basic");
  auto pids = Pids();
  ASSERT_TRUE(pids.ok()) << pids.status();
  // Directory order is not fixed, so the ids are compared as a set.
  EXPECT_THAT(*pids, UnorderedElementsAre(1, 2, 10, 11, 100, 200, 300, 400, 500));
  auto fds = NumFDs(100);
  ASSERT_TRUE(fds.ok());
  EXPECT_EQ(*fds, 3);
  auto args = Cmdline(100);
  ASSERT_TRUE(args.ok());
  EXPECT_THAT(*args, ElementsAre("/usr/bin/python3", "-m", "http.server"));
  // An empty command line, as kernel threads have, is a success with no arguments.
  auto none = Cmdline(2);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, ::testing::IsEmpty());
  // btime 1700000000 plus 250 ticks.
  auto created = CreateTimeMillis(100);
  ASSERT_TRUE(created.ok()) << created.status();
  // Start time is in clock ticks since boot. At 100 ticks a second, 250 * 1000 / 100 adds 2500 ms,
  // giving 1700000002500; multiplying first keeps the fraction of a second.
  EXPECT_EQ(*created, 1700000000000 + 250 * 1000 / ::sysconf(_SC_CLK_TCK));
  auto rss = RssBytes(100);
  ASSERT_TRUE(rss.ok());
  // The 42 pages of the stat file times the page size; with 4096 bytes that is 172032.
  EXPECT_EQ(*rss, 42u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  // The entry 500 is a process that ended after the listing.
  EXPECT_EQ(ReadPidStat(500).status().code(), absl::StatusCode::kNotFound);
  // Not found is kept apart from other errors, which lets the thread count skip such a process
  // instead of failing.
  EXPECT_EQ(NumFDs(500).status().code(), absl::StatusCode::kNotFound);
}

TEST(ParseBootTimeTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"among other lines", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n", 1700000000},
      {"last line without newline", "cpu 1\nbtime 42", 42},
      {"carriage return", "btime 7\r\n", 7},
      {"missing", "cpu 1\n", std::nullopt},
      {"not a number", "btime soon\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBootTime(c.text);
    // Missing and malformed values must both be errors, so no made-up boot time reaches
    // CreateTimeMillis.
    ASSERT_EQ(got.ok(), c.want.has_value()) << got.status();
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ParseCmdlineTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  // The explicit lengths carry the embedded NULs, where a plain literal would end at the first. A
  // NUL ends an argument, so the final one adds nothing, while two in a row enclose an empty
  // argument.
  const Case cases[] = {
      {"kernel thread", "", {}},
      {"terminated", std::string("a\0b c\0", 6), {"a", "b c"}},
      {"rewritten without the last NUL", std::string("nginx: worker", 13), {"nginx: worker"}},
      {"empty argument kept", std::string("a\0\0b\0", 5), {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCmdline(c.text), c.want);
  }
}

// ProcessPercentThread over a table listed now.
absl::StatusOr<Process> CountThreads() {
  auto table = ProcessTable::Read();
  if (!table.ok()) return table.status();
  return ProcessPercentThread(**table);
}

// Ten threads in the fixture; the entry 500 (a process that ended between
// the two listings) is skipped instead of failing the count.
TEST_F(ProcInfoTest, ThreadCountSkipsVanishedProcesses) {
  UseRoot("basic");
  auto p = CountThreads();
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->Count, 10);
  // The fixture's limit is 32768, so ten threads are about 0.0305 percent.
  EXPECT_DOUBLE_EQ(p->UsedPercent, 10 * 100.0 / 32768);
}

TEST_F(ProcInfoTest, ThreadCountFailures) {
  struct Case {
    std::string name;
    std::string root;
    std::string log;
  };
  // An empty log means that only the failure is checked. A pid_max of 0 must fail because it would
  // be the divisor of the percentage.
  const Case cases[] = {
      {"pid_max of 0", "pid_max_zero", ""},
      {"no pid_max", "does_not_exist", ""},
      {"stat file that cannot be read", "stat_error",
       "[ERROR][sys][ProcessPercentThread] read file " + kRoot + "stat_error/proc/8/stat error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps messages of an earlier one out of the match.
    testing::LogCapture logs;
    UseRoot(c.root);
    EXPECT_FALSE(CountThreads().ok());
    if (!c.log.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(c.log));
    }
  }
}

// The live host: the thread count against the task directories listed here
// and this process's own figures. Other processes start and end meanwhile,
// so the count only has to be close.
TEST(ProcInfoLiveTest, ThreadCountAndOwnProcess) {
  auto p = CountThreads();
  ASSERT_TRUE(p.ok()) << p.status();
  double listed = 0;
  auto pids = Pids();
  ASSERT_TRUE(pids.ok());
  for (int32_t pid : *pids) {
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    // A process that ended since the listing has no task directory and is passed over. Only names
    // starting with a digit count, which leaves out "." and "..".
    if (DIR* d = ::opendir(task.c_str())) {
      while (dirent* e = ::readdir(d)) listed += e->d_name[0] >= '0' && e->d_name[0] <= '9';
      ::closedir(d);
    }
  }
  // The margin is the larger of 20 threads and a fifth: 50 listed allow 20, 1000 allow 200.
  EXPECT_NEAR(p->Count, listed, std::max(20.0, listed * 0.2));
  EXPECT_GT(p->UsedPercent, 0);

  auto self = ReadPidStat(::getpid());
  ASSERT_TRUE(self.ok()) << self.status();
  EXPECT_EQ(self->Ppid, ::getppid());
  // The process is running while it reads its own entry.
  EXPECT_EQ(self->State, 'R');
  auto status = ReadPidStatus(::getpid());
  ASSERT_TRUE(status.ok());
  // The kernel keeps at most 15 characters of a process name.
  EXPECT_EQ(status->Name.substr(0, 15), self->Comm);
  auto fds = NumFDs(::getpid());
  ASSERT_TRUE(fds.ok());
  // Standard input, output and error are expected to be open.
  EXPECT_GE(*fds, 3);
  auto created = CreateTimeMillis(::getpid());
  ASSERT_TRUE(created.ok()) << created.status();
  // Allows a second for rounding between the boot time and the clock; the lower bound assumes the
  // test program started within the last hour.
  EXPECT_LE(*created / 1000, ::time(nullptr) + 1);
  EXPECT_GT(*created / 1000, ::time(nullptr) - 3600);
}

}  // namespace
}  // namespace agent::sys
