// The process table: one listing of the proc root (paths.h) and, for each
// process listed, the files the collectors read of it (stat, status, command
// line), each kind read for the whole table at most once, on the first call
// that needs it, through one descriptor of the root. The collectors and samplers of one cycle
// share one table (CurrentProcessTable), so no collector walks the proc
// root on its own. Every method is safe from any thread; a record set never
// changes once read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "common/posix.h"
#include "toolkits/sys/proc_info.h"

namespace agent::sys {

class ProcessTable {
 public:
  // Lists the proc root: its all-digit entries, in directory order.
  static absl::StatusOr<std::shared_ptr<ProcessTable>> Read();

  // `root_fd` is `root` open as a folder.
  ProcessTable(std::string root, common::UniqueFd root_fd, std::vector<int32_t> pids,
               absl::Time read_at);
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  const std::vector<int32_t>& Pids() const { return pids_; }
  size_t size() const { return pids_.size(); }
  // The proc root the table was listed from.
  const std::string& Root() const { return root_; }
  absl::Time ReadAt() const { return read_at_; }

  // The records of every process, indexed like Pids(); a process that ended
  // after the listing has the read error (kNotFound).
  const std::vector<absl::StatusOr<PidStat>>& Stats();
  // The middle of the pass that read Stats() (its first call, which this
  // makes if it was not made yet).
  absl::Time StatsReadAt();
  // The stat record of the process at `index`: from Stats() once that was
  // read, otherwise read now (for a few processes of a large table).
  absl::StatusOr<PidStat> StatOf(size_t index);
  // The command names of the processes whose command line is empty (kernel
  // threads, zombies), indexed like Pids(), as their stat records give
  // them: from Stats() once that was read, otherwise from their comm files
  // (the same name, cheaper to read than the stat file), read once for the
  // table. The entries of other processes are empty; a process whose
  // command line could not be read has that error.
  const std::vector<absl::StatusOr<std::string>>& BareNames();
  // The status record of the process at `index`, the same way.
  absl::StatusOr<PidStatus> StatusOf(size_t index);
  const std::vector<absl::StatusOr<PidStatus>>& Statuses();
  // The cmdline file as read: NUL-terminated arguments. A kernel thread
  // (kKernelThreadFlag in a stat record read before) has none: its entry
  // is empty without a read.
  const std::vector<absl::StatusOr<std::string>>& CmdlineTexts();

  // The columns (bits below) asked for through the three accessors above.
  static constexpr unsigned kStatColumn = 1, kStatusColumn = 2, kCmdlineColumn = 4;
  unsigned Wanted() const { return wanted_; }
  // Reads `columns` now without counting them as asked for.
  void ReadColumns(unsigned columns);

 private:
  const std::vector<absl::StatusOr<PidStat>>& LoadStats();
  const std::vector<absl::StatusOr<PidStatus>>& LoadStatuses();
  const std::vector<absl::StatusOr<std::string>>& LoadCmdlines();
  // The text of the file `rel` of the process at `index`.
  absl::StatusOr<std::string> ReadOf(size_t index, const char* rel) const;

  const std::string root_;
  const common::UniqueFd root_fd_;
  const std::vector<int32_t> pids_;
  const absl::Time read_at_;

  std::atomic<unsigned> wanted_{0};
  std::atomic<bool> stats_read_{false}, statuses_read_{false};
  absl::Time stats_at_;
  std::once_flag stats_once_, statuses_once_, cmdlines_once_, names_once_;
  std::vector<absl::StatusOr<PidStat>> stats_;
  std::vector<absl::StatusOr<PidStatus>> statuses_;
  std::vector<absl::StatusOr<std::string>> cmdlines_;
  std::vector<absl::StatusOr<std::string>> names_;
};

// The shortest time a table serves: the collectors of one beat start within
// a few milliseconds of each other.
inline constexpr absl::Duration kCycleTableAge = absl::Seconds(2);

// The table of the current cycle: the last one read, while it is younger
// than `max_age` and was listed from the current proc root; otherwise a
// table listed now, which then becomes the current one, with the columns
// the last one's users asked for read at once. Users of another rhythm keep
// a current table of their own (`slot`), so that they neither renew the
// others' table nor read its columns.
absl::StatusOr<std::shared_ptr<ProcessTable>> CurrentProcessTable(
    absl::Duration max_age = kCycleTableAge, int slot = 0);
inline constexpr int kTableSlots = 2;

// The host-wide thread count against the kernel's limit on process ids.
struct Process {
  double Count = 0;        // threads
  double UsedPercent = 0;  // Count * 100 / pid_max
};

// Adds up the thread counts of the stat records of every process of
// `table` (each thread belongs to one process: the number of entries of its
// task folder). A process whose folder is gone by the time its stat file is
// read has ended and is skipped; any other read failure fails the count. A
// pid_max that is not a positive number is an error. Logs the failures at
// ERROR.
absl::StatusOr<Process> ProcessPercentThread(ProcessTable& table);

}  // namespace agent::sys
