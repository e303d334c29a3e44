// The process-information facility: readers of the per-process files under
// the proc root of paths.h (<proc>/<pid>/stat, status, cmdline, fd/, task/)
// and the host-wide thread count. Every reader goes to the kernel afresh;
// nothing is cached. Pure functions apart from the file reads; safe from
// any thread. A process that ended gives kNotFound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "common/proc_stat_parse.h"

namespace agent::sys {

// The stat record and its parser (common/proc_stat_parse.h).
using common::ParsePidStat;
using common::PidStat;
absl::StatusOr<PidStat> ReadPidStat(int32_t pid);

// The lines of <proc>/<pid>/status the agent uses; absent lines leave the
// defaults (HasName tells whether a Name line was there).
struct PidStatus {
  bool HasName = false;
  std::string Name;   // the full command name (up to 15 bytes)
  std::string State;  // "S (sleeping)"
  int32_t PPid = -1;
  bool HasUid = false;
  uint32_t Uid = 0;  // the effective user id (second number of "Uid:")
  uint64_t VmRSSKiB = 0;
  int64_t Threads = 0;
};

absl::StatusOr<PidStatus> ParsePidStatus(std::string_view text);
absl::StatusOr<PidStatus> ReadPidStatus(int32_t pid);

// Calls `f` with the name of every entry of the folder `path` but "." and
// ".."; the open or read error of the listing otherwise.
absl::Status ForEachEntry(const std::string& path, absl::FunctionRef<void(const char*)> f);

// The ids of all processes: the entries of the proc root that are all
// digits, in directory order.
absl::StatusOr<std::vector<int32_t>> Pids();

// The arguments of the process (NUL-separated in <proc>/<pid>/cmdline);
// empty for kernel threads.
absl::StatusOr<std::vector<std::string>> Cmdline(int32_t pid);
std::vector<std::string> ParseCmdline(std::string_view text);

// Number of open descriptors: the entries of <proc>/<pid>/fd.
absl::StatusOr<int64_t> NumFDs(int32_t pid);

// The boot time in Unix seconds: the "btime" line of the text of <proc>/stat
// (common::ParseBootTime), and the same read from the file. Read it afresh
// each time (see below).
using common::ParseBootTime;
absl::StatusOr<uint64_t> BootTimeSeconds();

// Creation time in milliseconds since the Unix epoch: the boot time of
// <proc>/stat ("btime"), read at each call, plus the stat file's StartTime.
// The kernel moves btime with every step of the wall clock, so the wall
// clock's now minus this stays the process's age; never cache the boot time.
absl::StatusOr<int64_t> CreateTimeMillis(int32_t pid);

// Resident set size in bytes (stat's Rss times the page size).
absl::StatusOr<uint64_t> RssBytes(int32_t pid);

// CPU time used (user + system) in seconds.
absl::StatusOr<double> CpuSeconds(int32_t pid);

}  // namespace agent::sys
