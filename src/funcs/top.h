// Top-processes collector (Top, declared in collectors.h) and its system
// layer: the five busiest processes of the cycle's process table with the
// columns "top -bn1" prints for them, their CPU share measured between the
// stat records of this cycle and of the one before (on the first cycle,
// between two reads of every stat file a second apart). The collector runs
// in its group's cycles only; the rest is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "toolkits/sys/process_table.h"

namespace agent::funcs {

// One top row.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // the command name, after postProcessName
  std::string User;     // as top prints it: 8 columns, a longer name cut with "+"
  double Cpu = 0;       // %CPU of one CPU over the window, rounded as top prints it
  double Mem = 0;       // %MEM, rounded as top prints it
  double File = 0;      // entries of the descriptor folder + 2 (as "ls -f" lists them)
};

// Rows per snapshot.
inline constexpr int kTopRows = 5;

// The window of the first cycle, and the shortest one: a cycle whose table
// is that of the cycle before measures over a window of its own.
inline constexpr absl::Duration kTopWindow = absl::Seconds(1);

// A value with one decimal, as top prints %CPU and %MEM ("%.1f").
double TopRound(double v);

// The rows of the processes of `table` by %CPU between `first` and `later`
// (stat records indexed like the table, read `elapsed` apart; a process
// missing from either, or whose id was reused in between, has none),
// busiest first, equal shares in table order; `self` is left out and at
// most `limit` rows are made. Users, names and descriptors are read now.
std::vector<TopUsage> TopRowsOf(sys::ProcessTable& table,
                                const std::vector<absl::StatusOr<sys::PidStat>>& first,
                                const std::vector<absl::StatusOr<sys::PidStat>>& later,
                                absl::Duration elapsed, int32_t self, size_t limit);

// TopRowsOf between the table's Stats() and the stat files read again
// `window` after them (the call sleeps until then).
std::vector<TopUsage> TopRows(sys::ProcessTable& table, absl::Duration window, int32_t self,
                              size_t limit);

// What one top cycle read of each process, by pid, and when.
struct TopSample {
  struct Ticks {
    uint64_t StartTime = 0;
    uint64_t Cpu = 0;  // user + system
  };
  absl::Time At;
  std::map<int32_t, Ticks> Stats;
};

// The rows of one cycle: TopRowsOf between `previous` (the last cycle's
// sample, when it is at least kTopWindow older) and the table's Stats(),
// else TopRows over kTopWindow; `previous` becomes this cycle's sample.
std::vector<TopUsage> TopCycle(sys::ProcessTable& table, std::optional<TopSample>* previous,
                               int32_t self, size_t limit);

// TopCycle of the cycle's table, the agent left out, at most kTopRows
// rows, with the sample the collector keeps between its cycles; the error
// when the proc root cannot be listed.
absl::StatusOr<std::vector<TopUsage>> TopProcesses();

// The full command name of `pid` when "top" shortened `name` (a trailing
// "+"): the first word of the Name line of its status file; `name` itself
// otherwise, or when the file cannot be read or has no such word.
std::string postProcessName(const std::string& name, uint32_t pid);

}  // namespace agent::funcs
