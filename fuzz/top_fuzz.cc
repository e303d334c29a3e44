// Fuzz target for the parse of "top -bn1" output (SelectTopRows,
// CheckTopPid, TopRowFigures): only the pure part of the Top collector, no
// command runs and no process is looked at. Each input is a snapshot; the
// rows tried must be those a line and word split of this file's own finds
// after the "PID USER" header, and the figures of each row must be its
// words read as numbers, given a descriptor count that parses, one taken
// from the row and an empty one.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_fields.h"
#include "funcs/top_parse.h"
#include "fuzz_support.h"

namespace agent::funcs {
namespace {

using fuzz::Hex;

constexpr std::string_view kSpace = " \t\n\r\v\f";

bool SameDouble(double a, double b) { return a == b || (a != a && b != b); }

using fuzz::Lines;

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t e = line.find_first_of(kSpace, i);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(i, e - i));
    i = e;
  }
  return out;
}

bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<TopRowText> WantRows(std::string_view text) {
  std::vector<TopRowText> rows;
  bool header = false;
  for (std::string_view line : Lines(text)) {
    if (!header) {
      header = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    if (rows.size() == static_cast<size_t>(kTopRows)) break;
    std::vector<std::string_view> w = Words(line);
    if (w.size() < 12 || w[11] == "top") continue;
    rows.push_back(TopRowText{w[0], w[1], w[8], w[9], w[11]});
  }
  return rows;
}

void CheckFigures(const TopRowText& row, std::string_view count, std::string_view text) {
  absl::StatusOr<TopUsage> got = TopRowFigures(row, count);
  std::optional<double> file = common::ParseDouble(common::TrimSpace(count));
  std::optional<double> pid = common::ParseDouble(row.Pid);
  std::optional<double> cpu = common::ParseDouble(row.Cpu);
  std::optional<double> mem = common::ParseDouble(row.Mem);
  const bool parses = file && pid && cpu && mem;
  if (!parses) {
    FUZZ_CHECK(!got.ok(), Hex(text));
    std::string_view bad = !file  ? common::TrimSpace(count)
                           : !pid ? row.Pid
                           : !cpu ? row.Cpu
                                  : row.Mem;
    FUZZ_CHECK(got.status().message() ==
                   "strconv.ParseFloat: parsing \"" + std::string(bad) + "\": invalid syntax",
               std::string(got.status().message()));
    return;
  }
  // The pid must lie in the range of a process id.
  const bool pid_fits = *pid >= 0 && *pid <= std::numeric_limits<uint32_t>::max();
  FUZZ_CHECK(got.ok() == pid_fits, Hex(text));
  if (!got.ok()) return;
  FUZZ_CHECK(got->Pid == static_cast<uint32_t>(*pid), Hex(row.Pid));
  FUZZ_CHECK(got->Process == row.Command && got->User == row.User, Hex(text));
  FUZZ_CHECK(
      SameDouble(got->Cpu, *cpu) && SameDouble(got->Mem, *mem) && SameDouble(got->File, *file),
      Hex(text));
}

}  // namespace
}  // namespace agent::funcs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::funcs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<TopRowText> got = SelectTopRows(text);
  std::vector<TopRowText> want = WantRows(text);
  FUZZ_CHECK(got.size() <= static_cast<size_t>(kTopRows), Hex(text));
  FUZZ_CHECK(got.size() == want.size(), Hex(text));
  for (size_t i = 0; i < got.size(); ++i) {
    const TopRowText& g = got[i];
    const TopRowText& w = want[i];
    for (std::string_view f : {g.Pid, g.User, g.Cpu, g.Mem, g.Command}) {
      FUZZ_CHECK(Within(f, text) && !f.empty(), Hex(text));
    }
    FUZZ_CHECK(g.Pid == w.Pid && g.User == w.User && g.Cpu == w.Cpu && g.Mem == w.Mem &&
                   g.Command == w.Command && g.Command != "top",
               Hex(text));
    // Only digits may reach the shell line of the descriptor count.
    absl::Status pid_ok = CheckTopPid(g.Pid);
    FUZZ_CHECK(pid_ok.ok() == AllDigits(g.Pid), Hex(g.Pid));
    if (!pid_ok.ok()) {
      FUZZ_CHECK(pid_ok.message() ==
                     "strconv.ParseFloat: parsing \"" + std::string(g.Pid) + "\": invalid syntax",
                 std::string(pid_ok.message()));
    }
    CheckFigures(g, "3\n", text);
    CheckFigures(g, g.Mem, text);
    CheckFigures(g, "", text);
  }
  return 0;
}
