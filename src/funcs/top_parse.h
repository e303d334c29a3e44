// The parse of "top -bn1" output for the Top collector: which rows are
// tried and the figures of a row. top.h runs the commands a row needs (the
// descriptor count, the name fix-up). Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::funcs {

// One row of the "top" snapshot.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // the command name, after postProcessName
  std::string User;
  double Cpu = 0;   // %CPU
  double Mem = 0;   // %MEM
  double File = 0;  // lines of "ls -f" of the descriptor folder: descriptors + 2
};

// Most rows tried per snapshot.
inline constexpr int kTopRows = 5;

// The words of one tried row the collector uses; views into the output.
struct TopRowText {
  std::string_view Pid;
  std::string_view User;
  std::string_view Cpu;
  std::string_view Mem;
  std::string_view Command;
};

// The rows of a "top -bn1" output after its "PID USER" header that are
// tried: at most kTopRows; rows of fewer than 12 fields and rows of "top"
// itself are skipped and do not count.
std::vector<TopRowText> SelectTopRows(std::string_view out);

// OK when `pid` may go into a shell line (digits only); otherwise the error
// the collector logs ("strconv.ParseFloat: parsing \"x\": invalid syntax").
absl::Status CheckTopPid(std::string_view pid);

// The figures of one row given the printed descriptor count of its folder:
// the first of count, pid, %CPU and %MEM that does not parse is the error,
// then a pid outside 0..2^32-1 ("... value out of range"). Process is the
// command as printed.
absl::StatusOr<TopUsage> TopRowFigures(const TopRowText& row, std::string_view fd_count);

}  // namespace agent::funcs
