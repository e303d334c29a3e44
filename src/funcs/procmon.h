// Process monitoring: the monitored-process list (monitor_list.h), the
// per-entry records with the respawn guard (ProcessDataMap) and the
// collector ProcessMetricsSafe (declared in collectors.h).
// The list is an immutable snapshot swapped atomically: any thread may set
// the heartbeat part or read the list. A ProcessMonitor is used by one
// thread at a time (the process collector's group cycle); its caches are
// internally locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/expiring_map.h"
#include "funcs/monitor_list.h"
#include "message/metric_value.h"
#include "telvar3.pb.h"

namespace agent::funcs {

// The last path element of `arg` as the type-1 rule compares it: trailing
// "/" removed, then everything up to the last "/"; "" gives ".", a run of
// "/" gives "/".
std::string CmdTarget(std::string_view arg);

// One process of the host as a cycle sees it: its id and its command line
// as read once at the start of the cycle (or the read error).
struct HostProcess {
  int32_t Pid = 0;
  absl::StatusOr<std::vector<std::string>> Cmdline;
};

// The host's processes with their command lines, from the cycle's process
// table (process_table.h).
absl::StatusOr<std::vector<HostProcess>> ListHostProcesses();

// getInfoByProcName: the ids of the processes of `procs` that match `entry`,
// in list order. A command line that could not be read because the process
// ended is logged and skipped; any other read error is returned.
absl::StatusOr<std::vector<int32_t>> getInfoByProcName(const telvar3::MonitorProcess& entry,
                                                       const std::vector<HostProcess>& procs);

// ProcHistoryWithName: the record of one entry.
struct ProcHistoryWithName {
  using ThreadSet = common::ExpiringMap<std::string, bool>;
  std::string Name;
  int32_t Type = 0;
  std::string Tag;
  std::shared_ptr<ThreadSet> ThreadsMap;
  int64_t sleepTime = 0;
  int newThreadNum = 0;
  bool status = true;
  bool newCreate = true;
  // Process ids with a process_alive series, so that an id that no longer
  // matches loses its series.
  std::set<std::string> aliveSeries;
};

// The per-process figures of one cycle; the defaults read the host.
struct ProcFigures {
  std::function<absl::StatusOr<int64_t>(int32_t)> open_files;
  std::function<absl::StatusOr<int64_t>(int32_t)> create_millis;
  std::function<absl::StatusOr<double>(int32_t)> cpu;  // the process CPU cache
  std::function<absl::StatusOr<double>(int32_t)> mem_percent;
  std::function<absl::StatusOr<uint64_t>(int32_t)> rss;
};
ProcFigures HostProcFigures();

class ProcessMonitor {
 public:
  using Clock = common::WallClock;

  explicit ProcessMonitor(Clock now = DefaultClock(), ProcFigures figures = HostProcFigures());
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // One collector cycle over `list` with the host processes `procs`.
  std::vector<MetricValue> Cycle(const MonitorProcessList& list,
                                 const std::vector<HostProcess>& procs);

  // getProcRecordByName.
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const telvar3::MonitorProcess& entry);
  // setProcRecord.
  void setProcRecord(ProcHistoryWithName& record, int& stable, int32_t pid);
  // isRecoveryProcState.
  static bool isRecoveryProcState(ProcHistoryWithName& record, int stable, int total);

  // The stored record of `name` (tests).
  std::shared_ptr<ProcHistoryWithName> StoredForTest(const std::string& name) const;

  static Clock DefaultClock();

 private:
  // Removes the process_alive series of `record` whose id is not in `keep`.
  static void DropAliveSeries(ProcHistoryWithName& record, const std::set<std::string>& keep);

  const Clock now_;
  const ProcFigures figures_;
  common::ExpiringMap<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
  // Entries of earlier cycles with per-id series, by name; an entry that
  // leaves the list loses them.
  std::map<std::string, std::shared_ptr<ProcHistoryWithName>> with_series_;
};

}  // namespace agent::funcs
