/*
 * Turns the text of a process listing into usage figures in two stages. Rows are first cut into
 * views of the words needed, then one row at a time is converted to numbers together with a
 * descriptor count from the caller. The views point into the listing, so its buffer must outlive
 * the rows. The digit check on a pid is a separate step that the conversion does not run, so a
 * caller building a shell line has to call it first.
 */
#include "funcs/top_parse.h"

#include <algorithm>
#include <limits>

#include "common/file/file.h"
#include "common/text_fields.h"
#include "funcs/strconv.h"

namespace agent::funcs {
namespace {

// Field positions (0-based) of a "top -b" row.
constexpr size_t kPidField = 0, kUserField = 1, kCpuField = 8, kMemField = 9, kCommandField = 11;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<TopRowText> SelectTopRows(std::string_view out) {
  std::vector<TopRowText> rows;
  file::LineReader lines(out);
  bool header = false;
  std::vector<std::string_view> f;
  while (auto line = lines.ReadLine()) {
    if (!header) {
      header = line->find("PID USER") != std::string_view::npos;
      continue;
    }
    // Tested before the split and against kept rows only, so a skipped row never uses up a place.
    if (rows.size() >= static_cast<size_t>(kTopRows)) break;
    common::SplitFields(*line, f);
    // Index 11 is the highest one read below, so a row needs at least 12 fields.
    if (f.size() < 12 || f[kCommandField] == "top") continue;
    rows.push_back(
        TopRowText{f[kPidField], f[kUserField], f[kCpuField], f[kMemField], f[kCommandField]});
  }
  return rows;
}

absl::Status CheckTopPid(std::string_view pid) {
  if (AllDigits(pid)) return absl::OkStatus();
  return absl::InvalidArgumentError("strconv.ParseFloat: parsing \"" + std::string(pid) +
                                    "\": invalid syntax");
}

absl::StatusOr<TopUsage> TopRowFigures(const TopRowText& row, std::string_view fd_count) {
  auto file = ParseFloat(common::TrimSpace(fd_count));
  auto pid = ParseFloat(row.Pid);
  auto cpu = ParseFloat(row.Cpu);
  auto mem = ParseFloat(row.Mem);
  // The order of this list decides which error is returned when several fail.
  for (const auto* v : {&file, &pid, &cpu, &mem}) {
    if (!v->ok()) return v->status();
  }
  // Only a number in the range of a process id converts (NaN fails too).
  if (!(*pid >= 0 && *pid <= std::numeric_limits<uint32_t>::max())) {
    return absl::OutOfRangeError("strconv.ParseFloat: parsing \"" + std::string(row.Pid) +
                                 "\": value out of range");
  }
  TopUsage usage;
  // The range test above keeps this cast defined; a fraction is dropped, so 12.7 becomes 12.
  usage.Pid = static_cast<uint32_t>(*pid);
  usage.Process = std::string(row.Command);
  usage.User = std::string(row.User);
  usage.Cpu = *cpu;
  usage.Mem = *mem;
  usage.File = *file;
  return usage;
}

}  // namespace agent::funcs
