// Fuzz target for the parse of system-log lines (analysisKlogString,
// formatTime) and the keyword match of kernel messages (errorKeywordMatch,
// with a keyword list set once). Each input is a piece of a system log; every
// line goes through the parse, its first words through formatTime, and
// each message and line through the match. The parse and formatTime are
// compared with a reading of this file's own (RE2 patterns for the time
// stamp); a match must name a keyword of the list, and a message holding a
// plain keyword must match.
#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/klog_keywords.h"
#include "funcs/klog_parse.h"
#include "fuzz_support.h"

namespace agent::funcs {
namespace {

using fuzz::Hex;

// Plain keywords first (a message holding one must match it or one before
// it), then patterns, one of them not compiling.
const std::vector<KlogConf>& Keywords() {
  static const auto* k = new std::vector<KlogConf>{
      {1, "Out of memory", "", "oom"},     {2, "EXT4-fs error", "", "ext4"},
      {3, "soft lockup", "", "lockup"},    {4, R"(I/O error, dev \w+, sector \d+)", "", "io"},
      {5, "(?i)hardware error", "", "hw"}, {6, "segfault at [0-9a-f]+ ip", "", "segv"},
      {7, "(unclosed", "", "bad"},         {8, "^Kernel panic", "", "panic"},
      {9, "\\x{fffd}", "", "replacement"},
  };
  return *k;
}
constexpr size_t kPlainKeywords = 3;

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// formatTime as patterns and ranges.
bool WantFormatTime(std::string_view month, std::string_view day, std::string_view time) {
  static const RE2* months = new RE2("(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)");
  static const RE2* days = new RE2("([0-9]{1,2})");
  static const RE2* times = new RE2("([0-9]{1,2}):([0-9]{2}):([0-9]{2})(?:[.,][0-9]+)?");
  static constexpr const char* kNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Upper case is ASCII only: no other letter may stand for one of a month.
  std::string m(month);
  for (char& c : m) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  int d = 0, h = 0, mi = 0, s = 0;
  if (!RE2::FullMatch(m, *months)) return false;
  if (!RE2::FullMatch(day, *days, &d)) return false;
  if (!RE2::FullMatch(time, *times, &h, &mi, &s)) return false;
  int index = 0;
  while (m != kNames[index]) ++index;
  return d >= 1 && d <= kDays[index] && h <= 23 && mi <= 59 && s <= 59;
}

// "[<digits>.<digits>]" anywhere in `field`.
bool HasMachineTime(std::string_view field) {
  for (size_t open = field.find('['); open != std::string_view::npos;
       open = field.find('[', open + 1)) {
    size_t i = open + 1, a = i;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') ++i;
    if (i == a || i >= field.size() || field[i] != '.') continue;
    size_t b = ++i;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') ++i;
    if (i > b && i < field.size() && field[i] == ']') return true;
  }
  return false;
}

std::optional<std::string> WantMessage(std::string_view line) {
  std::vector<std::string_view> f = Split(line, ' ');
  if (f.size() < 6) return std::nullopt;
  size_t day = 1;
  if (f[1].empty()) day = 2;
  const size_t facility = day + 3, machine = day + 4;
  if (f.size() <= machine) return std::nullopt;
  if (f[facility].substr(0, f[facility].find(':')) != "kernel") return std::nullopt;
  if (!WantFormatTime(f[0], f[day], f[day + 1])) return std::nullopt;
  const size_t from = HasMachineTime(f[machine]) ? machine + 1 : machine;
  std::string message;
  for (size_t i = from; i < f.size(); ++i) {
    if (i > from) message.push_back(' ');
    message.append(f[i]);
  }
  return message;
}

void CheckMatch(std::string_view message) {
  std::optional<std::string> got = errorKeywordMatch(message);
  size_t at = Keywords().size();
  if (got) {
    at = 0;
    while (at < Keywords().size() && Keywords()[at].Name != *got) ++at;
    FUZZ_CHECK(at < Keywords().size(), *got);
    FUZZ_CHECK(Keywords()[at].Name != "(unclosed", Hex(message));
  }
  for (size_t i = 0; i < kPlainKeywords; ++i) {
    if (message.find(Keywords()[i].Name) != std::string_view::npos) {
      FUZZ_CHECK(at <= i, Keywords()[i].Name + " in " + Hex(message));
      break;
    }
  }
}

}  // namespace
}  // namespace agent::funcs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  agent::funcs::KlogConfPointer().Replace(agent::funcs::Keywords());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::funcs;
  agent::fuzz::TrimLogs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : Split(text, '\n')) {
    std::optional<std::string> got = analysisKlogString(line);
    FUZZ_CHECK(got == WantMessage(line), Hex(line));
    if (got) {
      // The message is the line's tail, its spaces kept.
      FUZZ_CHECK(line.size() >= got->size() && line.substr(line.size() - got->size()) == *got,
                 Hex(line));
      CheckMatch(*got);
    }
    std::vector<std::string_view> w = Split(line, ' ');
    for (size_t day = 1; day <= 2 && day + 1 < w.size(); ++day) {
      FUZZ_CHECK(formatTime(w[0], w[day], w[day + 1]) == WantFormatTime(w[0], w[day], w[day + 1]),
                 Hex(line));
    }
    CheckMatch(line);
  }
  return 0;
}
