/*
 * These tests cover a process-wide store of CPU percentages keyed by pid, which two updaters fill:
 * one for processes picked from "ps aux" output, the other for this process and the updater. Each
 * refresh replaces what its own source saw before, and an id goes once neither source holds it.
 * Fake samplers supply the pids and percentages, so most results are exact; the last test measures
 * real processes. Tests that use the store clear it first.
 */
#include "funcs/proc_cpu.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// Percentages follow from the pid, so 201 gives 20.1. Pid 1 plays this process and measures -3,
// which exercises the floor at 0. The lambdas hold copies of the arguments, so the sampler stays
// valid after this call returns.
CpuSampler Fake(std::string ps,
                absl::StatusOr<std::string> updater = absl::NotFoundError("process not exist")) {
  CpuSampler s;
  s.percent = [](int32_t pid) { return pid == 1 ? -3.0 : pid / 10.0; };
  s.updater_pid = [updater] { return updater; };
  s.ps_aux = [ps] { return absl::StatusOr<std::string>(ps); };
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

TEST(ProcCpu, SelectPsAuxPidsCutShortAndBadLines) {
  testing::LogCapture logs;
  const std::string ps =
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "root 100 0.0 0.1 1 2 ? S 10:00 0:00 /usr/sbin/web -d\n"
      "root abc 0.0 0.1 1 2 ? S 10:00 0:00 /usr/sbin/web\n"
      "root 101 0.0 0.1 1 2 ? S 10:00 0:00 nginx: web worker\n"
      "root 102 web\n"                                    // fewer than 4 fields
      "root 103 0.0 0.1 1 2 ? S 10:00 0:00 /usr/sbin/w";  // cut short
  // Pid 101 appears once although its command contains both names. The unparsable pid is logged
  // and skipped without ending the scan, and 102 is left out for its missing fields even though it
  // mentions web.
  EXPECT_EQ(SelectPsAuxPids(ps, {Entry("web"), Entry("nginx")}), (std::vector<int32_t>{100, 101}));
  EXPECT_THAT(logs.Text(), HasSubstr("[funcs][ProcessMetrics] strconv.Atoi failed: "
                                     "strconv.Atoi: parsing \"abc\": invalid syntax"));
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
  failing.ps_aux = [] { return absl::StatusOr<std::string>(absl::UnknownError("x")); };
  UpdateCommonProcessStat(failing, {Entry("web")});
  EXPECT_EQ(ProcessStatSizeForTest(), 1u);
  // Own percentage never negative; the updater's stored as measured; an id
  // both sources stored stays until neither sees it.
  UpdateProcessStat(Fake("", std::string("201")));
  EXPECT_EQ(*getProcessStat(1), 0);
  EXPECT_EQ(*getProcessStat(201), 20.1);
  // The "ps aux" side no longer sees 201, but the updater side still holds it. Only the next
  // refresh, where the updater is not found, releases the id; what remains is pid 1.
  UpdateCommonProcessStat(Fake(""), {Entry("web")});
  EXPECT_TRUE(getProcessStat(201).ok());
  UpdateProcessStat(Fake(""));
  EXPECT_FALSE(getProcessStat(201).ok());
  EXPECT_EQ(ProcessStatSizeForTest(), 1u);
}

// Each of the 200 rounds brings a new pid, 1000 to 1199, and must evict the one before it.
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
  // Readers finish before stop is set, so both writers keep running for as long as anything reads.
  for (auto& t : readers) t.join();
  stop = true;
  common.join();
  self.join();
  EXPECT_GT(found.load(), 0);
  // The common side holds one id from 300 to 306 at a time. Together with 1 and 301 that makes at
  // most three, or two when the common id is 301 as well.
  EXPECT_LE(ProcessStatSizeForTest(), 3u);  // self, the updater, one common id
}

TEST(ProcCpu, GetPIDCPUPercentOfBusyAndEndedProcess) {
  std::atomic<bool> stop{false};
  // The spinning thread belongs to this process, so its CPU time counts towards getpid() during
  // the 300 ms window. It has to be joined before the test ends, because destroying a joinable
  // std::thread terminates the program.
  std::thread spin([&] {
    while (!stop) {
    }
  });
  const double busy = GetPIDCPUPercent(::getpid(), absl::Milliseconds(300));
  stop = true;
  spin.join();
  EXPECT_GT(busy, 30);
  testing::LogCapture logs;
  // This pid is far above the highest one Linux assigns, so the lookup fails; the result is then 0
  // and a log line, not an error value.
  EXPECT_EQ(GetPIDCPUPercent(0x7ffffff0, absl::Milliseconds(1)), 0);
  EXPECT_THAT(logs.Text(), HasSubstr("[funcs][GetPIDCPUPercent] Get process error: "));
}

}  // namespace
}  // namespace agent::funcs
