/*
 * Parses the kernel's CPU and process counters into a ProcStat. ReadProcStat loads the text and
 * ParseProcStat feeds it line by line to ParseProcStatLine, which sends the columns of lines
 * starting with "cpu" to ParseCpuFields and stores four single counters directly. Malformed
 * numbers never fail the parse: a CPU column is logged and left out, a single counter takes
 * whatever ParseUint stored. Only a failed read gives an error.
 */
#include "toolkits/sys/proc_stat.h"

#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "common/file/file.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::sys {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

enum class ParseError { kNone, kSyntax, kRange };

// Unsigned decimal, the whole word, digits only. Mirrors the result of Go's
// strconv.ParseUint: 0 on a syntax error, the maximum on overflow.
ParseError ParseUint(std::string_view s, uint64_t* v) {
  *v = 0;
  if (s.empty()) return ParseError::kSyntax;
  // Checked before from_chars, which would store 12 for "12x"; this way a syntax error leaves 0.
  for (char c : s) {
    if (c < '0' || c > '9') return ParseError::kSyntax;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  // On overflow from_chars leaves *v as it was, so the maximum is set by hand.
  if (ec == std::errc::result_out_of_range) {
    *v = std::numeric_limits<uint64_t>::max();
    return ParseError::kRange;
  }
  return p == s.data() + s.size() ? ParseError::kNone : ParseError::kSyntax;
}

// Takes the next white-space separated word off the front of `s`.
bool NextWord(std::string_view* s, std::string_view* word) {
  size_t i = 0;
  while (i < s->size() && IsSpace((*s)[i])) ++i;
  if (i == s->size()) return false;
  size_t b = i;
  while (i < s->size() && !IsSpace((*s)[i])) ++i;
  *word = s->substr(b, i - b);
  s->remove_prefix(i);
  return true;
}

}  // namespace

CpuUsage ParseCpuFields(std::span<const std::string_view> columns) {
  CpuUsage u;
  uint64_t* fields[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                        &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  for (size_t i = 0; i < columns.size(); ++i) {
    uint64_t v;
    ParseError err = ParseUint(columns[i], &v);
    if (err != ParseError::kNone) {
      WARNF(
          "[funcs][parseCpuFields] strconv.ParseUint failed: strconv.ParseUint: parsing \"%.*s\": "
          "%s\n",
          static_cast<int>(columns[i].size()), columns[i].data(),
          err == ParseError::kRange ? "value out of range" : "invalid syntax");
      continue;
    }
    u.Total += v;
    // Columns past the ninth count in Total only; a failed column was skipped above without moving
    // the later ones from their fields.
    if (i < std::size(fields)) *fields[i] = v;
  }
  return u;
}

void ParseProcStatLine(std::string_view line, ProcStat* stat) {
  std::string_view rest = line;
  std::string_view first, second;
  if (!NextWord(&rest, &first) || !NextWord(&rest, &second)) return;
  if (first.size() >= 3 && first.substr(0, 3) == "cpu") {
    // Few columns in practice; a small fixed buffer avoids allocating, a
    // longer line falls back to a vector.
    std::array<std::string_view, 16> small;
    size_t n = 0;
    small[n++] = second;
    std::vector<std::string_view> big;
    for (std::string_view w; NextWord(&rest, &w);) {
      if (n < small.size()) {
        small[n++] = w;
        continue;
      }
      // Reached with the 17th column, when small is full: its 16 views are copied once, and from
      // then on a non-empty big marks the longer line.
      if (big.empty()) big.assign(small.begin(), small.end());
      big.push_back(w);
    }
    CpuUsage u = big.empty() ? ParseCpuFields(std::span(small.data(), n)) : ParseCpuFields(big);
    auto rec = std::make_shared<const CpuUsage>(u);
    auto it = stat->Cpus.find(first);
    if (it != stat->Cpus.end()) {
      // A repeated name gets a new record instead of a change to the old one, so anyone still
      // holding the old pointer sees steady values.
      it->second = std::move(rec);
    } else {
      stat->Cpus.emplace(std::string(first), std::move(rec));
    }
    return;
  }
  uint64_t* target = nullptr;
  if (first == "ctxt") {
    target = &stat->Ctxt;
  } else if (first == "processes") {
    target = &stat->Processes;
  } else if (first == "procs_running") {
    target = &stat->ProcsRunning;
  } else if (first == "procs_blocked") {
    target = &stat->ProcsBlocked;
  }
  // The error code is not looked at: a malformed word stores 0 and an overflowing one the maximum.
  // Other lines, such as "intr", have no target.
  if (target) ParseUint(second, target);
}

ProcStat ParseProcStat(std::string_view text) {
  ProcStat stat;
  file::LineReader lines(text);
  while (auto line = lines.ReadLine()) ParseProcStatLine(*line, &stat);
  return stat;
}

absl::StatusOr<ProcStat> ReadProcStat() {
  static auto* const stat_file = new file::RereadFile;  // read every second
  auto text = stat_file->Read(ProcPath("stat"));
  if (!text.ok()) {
    ERRORF("[funcs][CurrentProcStat] read /proc/stat failed: %s\n",
           std::string(text.status().message()).c_str());
    return text.status();
  }
  return ParseProcStat(*text);
}

}  // namespace agent::sys
