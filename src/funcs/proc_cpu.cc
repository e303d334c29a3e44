/*
 * Measures how much CPU a process uses by reading its CPU time twice around a sleep, and keeps the
 * latest figure per pid in one locked map. UpdateProcessStat covers the agent and its updater,
 * UpdateCommonProcessStat the monitored processes; both store what they measured and then drop the
 * pids they no longer saw. getProcessStat only looks figures up, so readers never wait for a
 * measurement. CpuSampler supplies the measuring and listing functions.
 */
#include "funcs/proc_cpu.h"

#include <unistd.h>

#include <charconv>
#include <map>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "funcs/agent_self.h"
#include "funcs/cycle_table.h"
#include "funcs/procmon.h"
#include "toolkits/sys/proc_info.h"
#include "toolkits/sys/process_table.h"
#include "toolkits/sys/ps_fields.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

// One figure per pid, whichever updater wrote it last. The sources bits tell who still vouches for
// it: 1 | 2 = 3 when both updaters stored the pid.
struct CpuEntry {
  double percent = 0;
  uint8_t sources = 0;  // CpuSource bits
};

// GProcessCPUMap with its lock GProcessCPUMapLocker. Never destroyed: the
// updater threads run until the process ends.
struct ProcessCPUMap {
  absl::Mutex GProcessCPUMapLocker;
  std::map<int32_t, CpuEntry> entries ABSL_GUARDED_BY(GProcessCPUMapLocker);
};

ProcessCPUMap& GProcessCPUMap() {
  static auto* m = new ProcessCPUMap;
  return *m;
}

std::string StatusText(const absl::Status& st) { return std::string(st.message()); }

}  // namespace

void addProcessStat(int32_t pid, double percent, CpuSource source) {
  ProcessCPUMap& m = GProcessCPUMap();
  absl::MutexLock lock(&m.GProcessCPUMapLocker);
  // A new pid starts with no source bits, and an existing one keeps the other updater's bit.
  CpuEntry& e = m.entries[pid];
  e.percent = percent;
  e.sources |= static_cast<uint8_t>(source);
}

absl::StatusOr<double> getProcessStat(int32_t pid) {
  ProcessCPUMap& m = GProcessCPUMap();
  {
    // The inner block releases the lock before the miss is logged.
    absl::ReaderMutexLock lock(&m.GProcessCPUMapLocker);
    auto it = m.entries.find(pid);
    if (it != m.entries.end()) return it->second.percent;
  }
  ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
  return absl::NotFoundError("[getProcessStat] GProcessCPUMap no this pid");
}

void dropUnseenProcessStats(CpuSource source, const std::set<int32_t>& seen) {
  const auto bit = static_cast<uint8_t>(source);
  ProcessCPUMap& m = GProcessCPUMap();
  absl::MutexLock lock(&m.GProcessCPUMapLocker);
  for (auto it = m.entries.begin(); it != m.entries.end();) {
    if ((it->second.sources & bit) != 0 && !seen.contains(it->first)) {
      // An entry with sources 3 that the common updater no longer sees becomes 3 & ~2 = 1 and
      // stays; one with sources 2 becomes 0 and is erased.
      it->second.sources &= static_cast<uint8_t>(~bit);
      if (it->second.sources == 0) {
        it = m.entries.erase(it);
        continue;
      }
    }
    ++it;
  }
}

size_t ProcessStatSizeForTest() {
  ProcessCPUMap& m = GProcessCPUMap();
  absl::ReaderMutexLock lock(&m.GProcessCPUMapLocker);
  return m.entries.size();
}

void ClearProcessStatsForTest() {
  ProcessCPUMap& m = GProcessCPUMap();
  absl::MutexLock lock(&m.GProcessCPUMapLocker);
  m.entries.clear();
}

double GetPIDCPUPercent(int32_t pid, absl::Duration window) {
  auto before = sys::CpuSeconds(pid);
  if (!before.ok()) {
    ERRORF("[funcs][GetPIDCPUPercent] Get process error: %s \n",
           StatusText(before.status()).c_str());
    return 0;
  }
  const absl::Time t0 = absl::Now();
  absl::SleepFor(window);
  auto after = sys::CpuSeconds(pid);
  // The real elapsed time is used because a sleep can overrun: 0.5 CPU seconds over 2 s give 25. A
  // process busy on several CPUs can exceed 100.
  const double elapsed = absl::ToDoubleSeconds(absl::Now() - t0);
  if (!after.ok()) {
    ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n",
           StatusText(after.status()).c_str());
    return 0;
  }
  // absl::Now is the wall clock, so a step backwards can make this zero or negative.
  if (elapsed <= 0) return 0;
  return (*after - *before) / elapsed * 100;
}

absl::StatusOr<int32_t> GetMemUsage(int32_t pid) {
  auto rss = sys::RssBytes(pid);
  if (!rss.ok()) return rss.status();
  // 157286400 bytes give 150; a part of a MiB is cut off.
  return static_cast<int32_t>(*rss >> 20);
}

CpuSampler RealCpuSampler() {
  // percent keeps its default, the blocking GetPIDCPUPercent.
  CpuSampler s;
  s.updater_pid = [] { return getPid(); };
  s.ps_aux = []() -> absl::StatusOr<std::vector<sys::PsAuxRow>> {
    auto table = CycleProcessTable();
    if (!table.ok()) return table.status();
    return sys::PsAuxRows(**table);
  };
  s.self_pid = [] { return static_cast<int32_t>(::getpid()); };
  return s;
}

void UpdateProcessStat(const CpuSampler& s) {
  std::set<int32_t> seen;
  const int32_t self = s.self_pid();
  double own = s.percent(self);
  if (own < 0) own = 0;
  addProcessStat(self, own, CpuSource::kSelf);
  seen.insert(self);
  auto text = s.updater_pid();
  if (text.ok()) {
    int32_t pid = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
    // The whole text must be one number. Something like "12 34" is ignored, and the updater's
    // earlier entry is then dropped below.
    if (ec == std::errc() && end == text->data() + text->size()) {
      addProcessStat(pid, s.percent(pid), CpuSource::kSelf);
      seen.insert(pid);
    }
  }
  dropUnseenProcessStats(CpuSource::kSelf, seen);
}

void UpdateProcessStat() { UpdateProcessStat(RealCpuSampler()); }

void UpdateCommonProcessStat(const CpuSampler& s,
                             const std::vector<telvar3::MonitorProcess>& entries) {
  std::set<int32_t> seen;
  // An empty list still clears the common source, so figures of processes no longer monitored do
  // not linger.
  if (entries.empty()) {
    dropUnseenProcessStats(CpuSource::kCommon, seen);
    return;
  }
  auto out = s.ps_aux();
  if (!out.ok()) return;
  // Each measurement blocks for the sampling window, so with the default of one second 40 pids
  // take about 40 seconds. Each figure is stored as soon as it is ready.
  for (int32_t pid : SelectPsAuxPids(*out, entries)) {
    addProcessStat(pid, s.percent(pid), CpuSource::kCommon);
    seen.insert(pid);
  }
  dropUnseenProcessStats(CpuSource::kCommon, seen);
}

void UpdateCommonProcessStat() {
  // Holding the shared pointer keeps this snapshot alive for the whole refresh, even if a
  // heartbeat swaps in a new list.
  auto list = MonitorProcesses();
  UpdateCommonProcessStat(RealCpuSampler(), *list);
}

}  // namespace agent::funcs
