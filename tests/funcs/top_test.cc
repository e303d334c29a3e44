#include "funcs/top.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "funcs/collectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/proc_info.h"
#include "toolkits/sys/ps_fields.h"

namespace agent::funcs {
namespace {

namespace fs = std::filesystem;

const std::string kTop = AGENT_FIXTURES_DIR "/top/";

std::string Stat(int32_t pid, const std::string& comm, uint64_t ticks, int64_t rss_pages) {
  return std::to_string(pid) + " (" + comm + ") S 1 1 0 0 -1 4194560 100 0 0 0 " +
         std::to_string(ticks) + " 0 0 0 20 0 1 0 250 12345678 " + std::to_string(rss_pages) + "\n";
}

struct Proc {
  int32_t pid;
  std::string comm;
  uint32_t uid;
  uint64_t ticks_before, ticks_after;
  int fds;  // -1: no descriptor folder
};

// A proc root with the processes' stat, status and fd folders, a meminfo of
// 1,000,000 KiB and a pid_max; the later stat records as read a second on.
class TopRowsTest : public ::testing::Test {
 protected:
  void Build(const std::vector<Proc>& procs, const std::string& pid_max) {
    fs::create_directories(dir_.path() + "/proc/sys/kernel");
    dir_.Write("proc/meminfo", "MemTotal:        1000000 kB\nMemFree:          500000 kB\n");
    dir_.Write("proc/sys/kernel/pid_max", pid_max + "\n");
    for (const Proc& p : procs) {
      const std::string d = "proc/" + std::to_string(p.pid);
      fs::create_directories(dir_.path() + "/" + d);
      dir_.Write(d + "/stat", Stat(p.pid, p.comm, p.ticks_before, 2441));
      const std::string uid = std::to_string(p.uid);
      dir_.Write(d + "/status", "Name:\t" + p.comm + "\nState:\tS (sleeping)\nUid:\t" + uid + "\t" +
                                    uid + "\t" + uid + "\t" + uid + "\n");
      if (p.fds >= 0) fs::create_directories(dir_.path() + "/" + d + "/fd");
      for (int i = 0; i < p.fds; ++i) dir_.Write(d + "/fd/" + std::to_string(i), "");
      later_by_pid_[p.pid] = sys::ParsePidStat(Stat(p.pid, p.comm, p.ticks_after, 2441));
    }
    sys::SetProcRootForTest(dir_.path() + "/proc");
  }
  // The later records in the order of the table's listing.
  void Order(const sys::ProcessTable& table) {
    later_.clear();
    for (int32_t pid : table.Pids()) later_.push_back(later_by_pid_.at(pid));
  }
  void TearDown() override { sys::SetProcRootForTest("/proc"); }

  testing::TempDir dir_{"top-rows-"};
  std::map<int32_t, absl::StatusOr<sys::PidStat>> later_by_pid_;
  std::vector<absl::StatusOr<sys::PidStat>> later_;
};

TEST_F(TopRowsTest, BusiestFirstWithTopsColumns) {
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  Build({{10, "idle", 0, 100, 100, 0},
         {20, "busy-process-name", 0, 0, static_cast<uint64_t>(hz), 3},
         {30, "half", 65534, 0, static_cast<uint64_t>(hz / 2), -1},
         {40, "agent", 0, 0, static_cast<uint64_t>(hz * 2), 1},  // the agent itself
         {50, "idle2", 0, 7, 7, 1},
         {60, "a b", 0, 0, 1, 0}},
        "32768");
  auto table = sys::ProcessTable::Read();
  ASSERT_TRUE(table.ok());
  Order(**table);
  auto rows = TopRowsOf(**table, (*table)->Stats(), later_, absl::Seconds(1), 40, 4);
  // Of the two idle processes the one listed first.
  const auto& pids = (*table)->Pids();
  const uint32_t first_idle =
      std::find(pids.begin(), pids.end(), 10) < std::find(pids.begin(), pids.end(), 50) ? 10 : 50;
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    uint32_t pid;
    std::string process, user;
    double cpu, file;
  };
  const double one_tick = TopRound(100.0 / static_cast<double>(hz));
  const Want want[] = {
      // A name longer than top's 10 columns is shown cut, then read whole.
      {20, "busy-process-name", "root", 100, 5},
      {30, "half", "nogroup", 50, 0},
      {60, "a b", "root", one_tick, 2},
      // Equal shares in table order; the other one is the fifth.
      {first_idle, first_idle == 10 ? "idle" : "idle2", "root", 0, first_idle == 10 ? 2.0 : 3.0},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Pid, want[i].pid);
    EXPECT_EQ(rows[i].Process, want[i].process);
    EXPECT_EQ(rows[i].Cpu, want[i].cpu);
    EXPECT_EQ(rows[i].Mem,
              TopRound(2441.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)) * 100 / 1024000000.0));
    EXPECT_EQ(rows[i].File, want[i].file);
  }
  EXPECT_EQ(rows[0].User, "root");
  // uid 65534 is "nobody" where the user data base has it.
  EXPECT_EQ(rows[1].User, sys::CutToColumn(sys::UserName(65534), 8));
}

TEST_F(TopRowsTest, EndedAndReusedIdsHaveNoRow) {
  Build({{10, "a", 0, 0, 5, 0}, {20, "b", 0, 0, 9, 0}, {30, "c", 0, 0, 1, 0}}, "4194304");
  later_by_pid_[10] = absl::NotFoundError("ended");
  later_by_pid_[20]->StartTime += 1;  // another process under the same id
  auto table = sys::ProcessTable::Read();
  ASSERT_TRUE(table.ok());
  Order(**table);
  auto rows = TopRowsOf(**table, (*table)->Stats(), later_, absl::Seconds(1), 0, 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Pid, 30u);
}

// The first cycle measures over a second of its own; the next one between
// the two cycles' records, where a process the last cycle did not see has
// no row.
TEST_F(TopRowsTest, CyclesMeasureSinceTheCycleBefore) {
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  Build({{10, "steady", 0, 100, 100 + static_cast<uint64_t>(hz), 0},
         {20, "half", 0, 50, 50 + static_cast<uint64_t>(hz / 2), 0}},
        "32768");
  std::optional<TopSample> previous;
  auto first = sys::ProcessTable::Read();
  ASSERT_TRUE(first.ok());
  auto rows = TopCycle(**first, &previous, 0, 5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Cpu, 0);  // nothing ran within its second
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->Stats.size(), 2u);
  // A cycle later every process has run, and a new one has come.
  for (const auto& [pid, stat] : later_by_pid_) {
    dir_.Write("proc/" + std::to_string(pid) + "/stat",
               Stat(pid, stat->Comm, stat->Utime, stat->Rss));
  }
  fs::create_directories(dir_.path() + "/proc/30");
  dir_.Write("proc/30/stat", Stat(30, "new", 500, 1));
  dir_.Write("proc/30/status", "Name:\tnew\nUid:\t0\t0\t0\t0\n");
  auto second = sys::ProcessTable::Read();
  ASSERT_TRUE(second.ok());
  const absl::Duration elapsed = (*second)->StatsReadAt() - previous->At;
  rows = TopCycle(**second, &previous, 0, 5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Pid, 10u);
  EXPECT_EQ(rows[0].Cpu, TopRound(100 / absl::ToDoubleSeconds(elapsed)));
  EXPECT_EQ(rows[1].Pid, 20u);
  EXPECT_EQ(rows[1].Cpu, TopRound(50 / absl::ToDoubleSeconds(elapsed)));
  EXPECT_EQ(previous->Stats.size(), 3u);
}

TEST(TopRoundTest, AsTopPrints) {
  EXPECT_EQ(TopRound(6.25), 6.2);
  EXPECT_EQ(TopRound(93.75), 93.8);
  EXPECT_EQ(TopRound(99.96), 100.0);
  EXPECT_EQ(TopRound(0.04), 0.0);
}

TEST(PostProcessNameTest, Cases) {
  sys::SetProcRootForTest(kTop + "proc");
  struct Case {
    std::string name;
    std::string in;
    uint32_t pid;
    std::string want;
  };
  const Case cases[] = {
      {"not shortened", "nginx", 100, "nginx"},
      {"shortened", "my-long-d+", 100, "my-long-daemon-name"},
      {"status without a Name line", "abcdefg+", 400, "abcdefg+"},
      {"process gone", "gone+", 999, "gone+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postProcessName(c.in, c.pid), c.want);
  }
  sys::SetProcRootForTest("/proc");
}

// A child that spins for `percent` of every 10 ms until killed.
pid_t Spinner(int percent) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (;;) {
    timespec t0;
    ::clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
      timespec t;
      ::clock_gettime(CLOCK_MONOTONIC, &t);
      const int64_t us = (t.tv_sec - t0.tv_sec) * 1000000 + (t.tv_nsec - t0.tv_nsec) / 1000;
      if (us >= percent * 100) break;
    }
    if (percent < 100) ::usleep(static_cast<useconds_t>((100 - percent) * 100));
  }
}

// %CPU by pid of "top" for `pids`, from its second snapshot: over the
// second between its two (the first one's pause is too short to tell 50 %
// from 67 % on a loaded machine).
std::map<int32_t, double> TopCpu(const std::vector<pid_t>& pids) {
  std::string list;
  for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  std::istringstream in(testing::CommandOutput("top -b -n 2 -d 1 -w 512 -p " + list));
  std::map<int32_t, double> out;
  std::string line;
  bool header = false;
  int headers = 0;
  while (std::getline(in, line)) {
    if (line.find("PID USER") != std::string::npos) {
      header = ++headers == 2;
      continue;
    }
    if (!header) continue;
    std::istringstream w(line);
    std::vector<std::string> f;
    for (std::string x; w >> x;) f.push_back(x);
    if (f.size() >= 12) out[std::stoi(f[0])] = std::stod(f[8]);
  }
  return out;
}

// Processes held at about 0, 50 and 100 % of a CPU rank alike in "top" and
// in the rows, and their shares are within 10 points of top's.
TEST(TopRowsLiveTest, SameRankAndSharesAsTop) {
  const pid_t spinners[] = {Spinner(0), Spinner(50), Spinner(100)};
  std::vector<pid_t> pids(std::begin(spinners), std::end(spinners));
  ::usleep(300000);  // past their start
  // The rows' window is about top's second one (its first snapshot comes
  // some 0.15 s after its start).
  std::map<int32_t, double> top;
  std::thread top_run([&] { top = TopCpu(pids); });
  ::usleep(150000);
  auto table = sys::ProcessTable::Read();
  ASSERT_TRUE(table.ok());
  auto rows = TopRows(**table, absl::Seconds(1), static_cast<int32_t>(::getpid()), 100000);
  top_run.join();
  std::map<int32_t, double> ours;
  std::vector<int32_t> order;
  for (const auto& r : rows) {
    for (pid_t p : pids) {
      if (static_cast<pid_t>(r.Pid) == p) {
        ours[p] = r.Cpu;
        order.push_back(p);
      }
    }
  }
  for (pid_t p : pids) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  ASSERT_EQ(top.size(), 3u);
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(order, (std::vector<int32_t>{spinners[2], spinners[1], spinners[0]}));
  EXPECT_GT(top.at(spinners[2]), top.at(spinners[1]));
  EXPECT_GT(top.at(spinners[1]), top.at(spinners[0]));
  for (pid_t p : pids) {
    SCOPED_TRACE(p);
    EXPECT_NEAR(ours[p], top.at(p), 10);
  }
}

// The open-file figure is what "ls -f /proc/N/fd/|wc -l" printed, for
// sleeping children holding this program's descriptors and two more, and
// for a zombie.
TEST(TopLiveTest, OpenFilesSameAsLsWc) {
  const pid_t plain = Spinner(0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t more = Spinner(0);
  ::close(fds[0]);
  ::close(fds[1]);
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ::usleep(100000);
  for (pid_t pid : {plain, more, zombie}) {
    SCOPED_TRACE(pid);
    const std::string ls =
        testing::CommandOutput("ls -f /proc/" + std::to_string(pid) + "/fd/ 2>/dev/null|wc -l");
    auto fd_count = sys::NumFDs(pid);
    EXPECT_EQ(std::to_string(fd_count.ok() ? *fd_count + 2 : 0) + "\n", ls);
  }
  for (pid_t pid : {plain, more}) ::kill(pid, SIGKILL);
  for (pid_t pid : {plain, more, zombie}) ::waitpid(pid, nullptr, 0);
}

// The live host: the collector's values in their shape, the test program
// itself left out as the agent leaves itself out.
TEST(TopLiveTest, CollectorValues) {
  auto r = Top();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size() % 3, 0u);
  EXPECT_LE(r->size(), 15u);
  EXPECT_GE(r->size(), 3u);
  const char* names[] = {"sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage",
                         "sys.host.topprocess.open.file"};
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& v = (*r)[i];
    SCOPED_TRACE(v.metric() + " " + v.tags());
    EXPECT_EQ(v.metric(), names[i % 3]);
    EXPECT_EQ(v.tags(), (*r)[i - i % 3].tags());
    EXPECT_THAT(v.tags(), ::testing::MatchesRegex("pid=[0-9]+,process=[^,]+,user=[^,]+"));
    EXPECT_THAT(v.tags(),
                ::testing::Not(::testing::HasSubstr("pid=" + std::to_string(::getpid()) + ",")));
    EXPECT_GE(v.value(), 0);
  }
}

}  // namespace
}  // namespace agent::funcs
