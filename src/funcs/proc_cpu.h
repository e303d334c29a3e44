// The process CPU cache (GProcessCPUMap): process id to CPU percentage of one
// CPU, written by the two updater loops of the history samplers
// (UpdateProcessStat for the agent and its updater, UpdateCommonProcessStat
// for the monitored processes) and read by the process collector and the
// self metrics. Every function is safe from any thread; the cache lock is
// held for one map access only, never during a measurement.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "funcs/ps_aux_parse.h"
#include "telvar3.pb.h"

namespace agent::funcs {

// Which updater stored an entry. Each refresh drops the entries of its own
// source whose id it no longer saw, so the cache does not grow with pid
// churn; an id stored by both sources stays until neither sees it.
enum class CpuSource : uint8_t { kSelf = 1, kCommon = 2 };

// Stores one entry (the write lock for that one store).
void addProcessStat(int32_t pid, double percent, CpuSource source = CpuSource::kCommon);

// The stored percentage; otherwise logs "[funcs][getProcessStat] Pid is not
// existed.\n" at ERROR and returns the error "[getProcessStat]
// GProcessCPUMap no this pid".
absl::StatusOr<double> getProcessStat(int32_t pid);

// Forgets the entries of `source` whose id is not in `seen`.
void dropUnseenProcessStats(CpuSource source, const std::set<int32_t>& seen);

// Entries held (tests and the benchmark).
size_t ProcessStatSizeForTest();
void ClearProcessStatsForTest();

// The CPU percentage of one CPU that `pid` used over a sampling window of
// `window` (the call blocks that long); 0 on any failure, logged
// ("[funcs][GetPIDCPUPercent] Get process error: %v \n" when the process
// cannot be read, "... Get process percent error: %v \n" when the second
// reading fails).
double GetPIDCPUPercent(int32_t pid, absl::Duration window = absl::Seconds(1));

// The resident memory of `pid` in MiB (bytes >> 20), or the read error.
absl::StatusOr<int32_t> GetMemUsage(int32_t pid);

// How the updaters measure; the defaults measure for real.
struct CpuSampler {
  std::function<double(int32_t)> percent = [](int32_t pid) { return GetPIDCPUPercent(pid); };
  // The updater's pid text, from getPid() of the self metrics.
  std::function<absl::StatusOr<std::string>()> updater_pid;
  // The "ps aux" rows of the cycle's process table.
  std::function<absl::StatusOr<std::vector<sys::PsAuxRow>>()> ps_aux;
  // The agent's own pid.
  std::function<int32_t()> self_pid;
};
CpuSampler RealCpuSampler();

// One refresh of the agent's own entry (a negative result stored as 0) and,
// when getPid finds exactly one updater, of the updater's entry.
void UpdateProcessStat(const CpuSampler& s);
void UpdateProcessStat();

// One refresh of the monitored processes: selects the "ps aux" rows of the
// cycle's process table that hold an entry's name (when the table cannot be
// read the cache stays as it is; with no entries no table is read),
// measures every selected id one after another and drops the entries of ids
// no longer selected.
void UpdateCommonProcessStat(const CpuSampler& s,
                             const std::vector<telvar3::MonitorProcess>& entries);
void UpdateCommonProcessStat();

}  // namespace agent::funcs
