// Parsers of the kernel's process and host statistics files: a process's
// stat line (<proc>/<pid>/stat) and the boot time of <proc>/stat. Pure
// functions apart from ReadBootTime's file read; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::common {

// The fields of <proc>/<pid>/stat the agent uses. Times are in clock ticks
// (sysconf(_SC_CLK_TCK)), StartTime counted from boot; Rss in pages.
struct PidStat {
  int32_t Pid = 0;
  std::string Comm;  // without the parentheses; may hold blanks and ')'
  char State = 0;    // R, S, D, Z, T, t, X, I, ...
  int32_t Ppid = 0;
  int32_t Pgrp = 0;
  uint32_t Flags = 0;  // the kernel's PF_* bits of the task
  uint64_t Utime = 0;
  uint64_t Stime = 0;
  int64_t NumThreads = 0;
  uint64_t StartTime = 0;
  uint64_t Vsize = 0;  // bytes; 0 when the field is not a number
  int64_t Rss = 0;
};

// The flag of a kernel thread in PidStat::Flags (PF_KTHREAD): it has no
// memory of its own, so no command line.
inline constexpr uint32_t kKernelThreadFlag = 0x00200000;

// Parses the text of a stat file. The command name is everything between
// the first "(" and the last ")".
absl::StatusOr<PidStat> ParsePidStat(std::string_view text);

// The boot time in Unix seconds: the "btime" line of the text of <proc>/stat.
absl::StatusOr<uint64_t> ParseBootTime(std::string_view proc_stat);

// ParseBootTime of the file at `path` (a <proc>/stat), read now. The kernel
// moves btime with every step of the wall clock, so callers read it afresh
// rather than keep it.
absl::StatusOr<uint64_t> ReadBootTime(const std::string& path);

}  // namespace agent::common
