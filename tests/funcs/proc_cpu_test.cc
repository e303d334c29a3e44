/*
 * Tests a shared store of CPU percentages keyed by process id. One updater measures the processes
 * picked from a "ps aux" table, the other the sampler's own id and an updater's id, and
 * getProcessStat reads back what they left. A fake CpuSampler supplies both measurements and
 * table, so the expected figures follow from the ids alone. The store outlives a single test,
 * which is why the tests that look at it clear it first. The last test measures real processes
 * instead.
 */
#include "funcs/proc_cpu.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

using ::testing::HasSubstr;

telvar3::MonitorProcess Entry(const std::string& name) {
  telvar3::MonitorProcess e;
  e.set_processname(name);
  e.set_processtype(1);
  return e;
}

// "ps aux" rows from lines of "<user> <pid> <command...>".
std::vector<sys::PsAuxRow> Rows(const std::string& lines) {
  std::vector<sys::PsAuxRow> rows;
  for (absl::string_view line : absl::StrSplit(absl::string_view(lines), '\n', absl::SkipEmpty())) {
    // Splitting stops after two cuts, so the command keeps its own spaces: "u 200 0 0 web" gives
    // user u, pid 200 and command "0 0 web". A line needs at least a user and a numeric pid.
    std::vector<std::string> f = absl::StrSplit(line, absl::MaxSplits(' ', 2));
    rows.push_back(sys::PsAuxRow{std::stoi(f[1]), f[0], f.size() > 2 ? f[2] : ""});
  }
  return rows;
}

CpuSampler Fake(std::string ps,
                absl::StatusOr<std::string> updater = absl::NotFoundError("process not exist")) {
  CpuSampler s;
  // The percentage is a tenth of the id, so 200 reads 20 and 201 reads 20.1. Id 1, the sampler's
  // own process, reads negative to exercise the clamp to 0.
  s.percent = [](int32_t pid) { return pid == 1 ? -3.0 : pid / 10.0; };
  s.updater_pid = [updater] { return updater; };
  s.ps_aux = [ps] { return absl::StatusOr<std::vector<sys::PsAuxRow>>(Rows(ps)); };
  s.self_pid = [] { return 1; };
  return s;
}

TEST(ProcCpu, MissingPidLogsAndFails) {
  ClearProcessStatsForTest();
  testing::LogCapture logs;
  auto v = getProcessStat(4242);
  EXPECT_EQ(v.status().message(), "[getProcessStat] GProcessCPUMap no this pid");
  EXPECT_THAT(logs.Text(), HasSubstr("[funcs][getProcessStat] Pid is not existed.\n"));
}

TEST(ProcCpu, SelectPsAuxPidsByUserOrCommand) {
  const auto rows = Rows(
      "root 100 /usr/sbin/web -d\n"
      "web 101 /bin/sh\n"  // the user column holds the name
      "root 102 nginx: web worker\n"
      "root 103 /usr/sbin/w\n"
      "message+ 104 [kworker/0:1]\n");
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"user and command fields", {"web"}, {100, 101, 102}},
      {"entries in order, each id once", {"nginx", "web"}, {102, 100, 101}},
      {"a cut user name as ps prints it", {"message+"}, {104}},
      {"the full user name is not on the line", {"messagebus"}, {}},
      {"bracketed kernel thread", {"[kworker"}, {104}},
      {"nothing", {"absent"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<telvar3::MonitorProcess> entries;
    for (const auto& n : c.names) entries.push_back(Entry(n));
    // The result follows the entries before the rows: nginx yields 102, then web adds 100 and 101
    // and skips 102, already taken. Row 103 stays out because its command ends in w, not web.
    EXPECT_EQ(SelectPsAuxPids(rows, entries), c.want);
  }
}

TEST(ProcCpu, NoEntriesReadsNoTable) {
  ClearProcessStatsForTest();
  UpdateCommonProcessStat(Fake("u 200 0 0 web\n"), {Entry("web")});
  EXPECT_EQ(ProcessStatSizeForTest(), 1u);
  CpuSampler s = Fake("");
  bool asked = false;
  s.ps_aux = [&asked] {
    asked = true;
    return absl::StatusOr<std::vector<sys::PsAuxRow>>(absl::UnknownError("x"));
  };
  UpdateCommonProcessStat(s, {});
  EXPECT_FALSE(asked);
  EXPECT_EQ(ProcessStatSizeForTest(), 0u);  // the common entries dropped
}

TEST(ProcCpu, RefreshesStoreAndDropUnseenIds) {
  ClearProcessStatsForTest();
  const std::string ps1 = "u 200 0 0 web\nu 201 0 0 web\n";
  UpdateCommonProcessStat(Fake(ps1), {Entry("web")});
  EXPECT_EQ(*getProcessStat(200), 20);
  EXPECT_EQ(*getProcessStat(201), 20.1);
  // 200 ended: its entry goes; a failing "ps aux" changes nothing.
  UpdateCommonProcessStat(Fake("u 201 0 0 web\n"), {Entry("web")});
  EXPECT_FALSE(getProcessStat(200).ok());
  CpuSampler failing = Fake("");
  failing.ps_aux = [] {
    return absl::StatusOr<std::vector<sys::PsAuxRow>>(absl::UnknownError("x"));
  };
  UpdateCommonProcessStat(failing, {Entry("web")});
  EXPECT_EQ(ProcessStatSizeForTest(), 1u);
  // Own percentage never negative; the updater's stored as measured; an id
  // both sources stored stays until neither sees it.
  UpdateProcessStat(Fake("", std::string("201")));
  EXPECT_EQ(*getProcessStat(1), 0);
  EXPECT_EQ(*getProcessStat(201), 20.1);
  // The common updater gives up 201 here, but the other updater's claim from the step before keeps
  // it. The next refresh finds no updater id, so that claim goes too and id 1 alone remains.
  UpdateCommonProcessStat(Fake(""), {Entry("web")});
  EXPECT_TRUE(getProcessStat(201).ok());
  UpdateProcessStat(Fake(""));
  EXPECT_FALSE(getProcessStat(201).ok());
  EXPECT_EQ(ProcessStatSizeForTest(), 1u);
}

TEST(ProcCpu, PidChurnDoesNotGrowTheCache) {
  ClearProcessStatsForTest();
  for (int round = 0; round < 200; ++round) {
    const std::string ps = "u " + std::to_string(1000 + round) + " 0 0 web\n";
    UpdateCommonProcessStat(Fake(ps), {Entry("web")});
  }
  EXPECT_EQ(ProcessStatSizeForTest(), 1u);
}

// The collector and the self metrics read while both updaters write.
TEST(ProcCpu, ReadersAndUpdatersConcurrently) {
  ClearProcessStatsForTest();
  std::atomic<bool> stop{false};
  std::thread common([&] {
    for (int i = 0; !stop; ++i) {
      // The ids cycle through 300 to 306, so at times both updaters hold 301.
      UpdateCommonProcessStat(Fake("u " + std::to_string(300 + i % 7) + " 0 0 web\n"),
                              {Entry("web")});
    }
  });
  std::thread self([&] {
    while (!stop) UpdateProcessStat(Fake("", std::string("301")));
  });
  std::vector<std::thread> readers;
  std::atomic<int64_t> found{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (getProcessStat(1).ok()) ++found;
        (void)getProcessStat(300 + i % 7);
      }
    });
  }
  // Readers are joined before stop is set, so both updaters keep running during the lookups.
  for (auto& t : readers) t.join();
  stop = true;
  common.join();
  self.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_LE(ProcessStatSizeForTest(), 3u);  // self, the updater, one common id
}

TEST(ProcCpu, GetPIDCPUPercentOfBusyAndEndedProcess) {
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    while (!stop) {
    }
  });
  const double busy = GetPIDCPUPercent(::getpid(), absl::Milliseconds(300));
  stop = true;
  spin.join();
  EXPECT_GT(busy, 30);
  testing::LogCapture logs;
  // The id is 2147483632, above the 4194304 that bounds Linux pids, so no process can have it. The
  // failure gives 0 and a log line.
  EXPECT_EQ(GetPIDCPUPercent(0x7ffffff0, absl::Milliseconds(1)), 0);
  EXPECT_THAT(logs.Text(), HasSubstr("[funcs][GetPIDCPUPercent] Get process error: "));
}

}  // namespace
}  // namespace agent::funcs
