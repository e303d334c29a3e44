// Reader and parser of /proc/stat: the jiffy counters of every CPU line and
// the ctxt, processes, procs_running and procs_blocked figures. Pure
// functions apart from ReadProcStat's file read; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::sys {

// The counters of one CPU line. Total is the sum of every column that
// parsed, including those past Guest (guest_nice ...).
struct CpuUsage {
  uint64_t User = 0;     // column 1
  uint64_t Nice = 0;     // 2
  uint64_t System = 0;   // 3
  uint64_t Idle = 0;     // 4
  uint64_t Iowait = 0;   // 5
  uint64_t Irq = 0;      // 6
  uint64_t SoftIrq = 0;  // 7
  uint64_t Steal = 0;    // 8
  uint64_t Guest = 0;    // 9
  uint64_t Total = 0;

  bool operator==(const CpuUsage&) const = default;
};

// One sample of /proc/stat. The CPU records are shared between samples and
// never changed once stored.
struct ProcStat {
  // "cpu", "cpu0", "cpu1", ... in byte order.
  std::map<std::string, std::shared_ptr<const CpuUsage>, std::less<>> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;
};

// Reads ProcPath("stat") whole (through a descriptor kept open, see
// file::RereadFile) and parses it. On a read failure logs
// "[funcs][CurrentProcStat] read /proc/stat failed: <err>" at ERROR and
// returns the error.
absl::StatusOr<ProcStat> ReadProcStat();

// Parses the text of /proc/stat; lines may be of any length.
ProcStat ParseProcStat(std::string_view text);

// Parses one line into `stat`: a line whose first word starts with "cpu"
// (at least three bytes) becomes Cpus[first word], replacing an earlier one;
// ctxt, processes, procs_running and procs_blocked set their field (text
// that is not a number gives 0, a number too large gives 2^64-1); other
// lines and lines of fewer than two words are ignored.
void ParseProcStatLine(std::string_view line, ProcStat* stat);

// Parses the words of a CPU line after its name (column 1 onwards). A word
// that is not an unsigned 64-bit decimal is logged at WARN
// ("[funcs][parseCpuFields] strconv.ParseUint failed: <err>") and adds
// nothing.
CpuUsage ParseCpuFields(std::span<const std::string_view> columns);

}  // namespace agent::sys
