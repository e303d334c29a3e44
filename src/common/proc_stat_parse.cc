/*
 * Extracts process fields and the boot time from the text of kernel files. ParsePidStat cuts out
 * the command name first, then splits the rest into words and reads them by position. ReadBootTime
 * loads a file and hands its text to ParseBootTime.
 */
#include "common/proc_stat_parse.h"

#include <vector>

#include "absl/status/status.h"
#include "common/file/file.h"
#include "common/status_macros.h"
#include "common/text_fields.h"

namespace agent::common {

absl::StatusOr<PidStat> ParsePidStat(std::string_view text) {
  // The name may itself hold blanks and parentheses, so splitting the whole line would shift the
  // fields: "7 (a) b) S 1" gives the name "a) b" and the state S.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return absl::InvalidArgumentError("stat without a command name in parentheses");
  }
  PidStat s;
  auto pid = ParseI64(TrimSpace(text.substr(0, open)));
  if (!pid) return absl::InvalidArgumentError("stat without a process id");
  s.Pid = static_cast<int32_t>(*pid);
  s.Comm = std::string(text.substr(open + 1, close - open - 1));
  // Called for every process of every table: the fields' vector is kept.
  thread_local std::vector<std::string_view> f;
  SplitFields(text.substr(close + 1), f);
  // f[i] is field i + 3 of proc(5): state, ppid, pgrp, ... rss is field 24.
  if (f.size() < 22 || f[0].size() != 1) {
    // The 2 stands for the pid and the name taken out above: 21 words are reported as 23 fields.
    return absl::InvalidArgumentError("stat has " + std::to_string(f.size() + 2) +
                                      " fields, want at least 24");
  }
  s.State = f[0][0];
  auto ppid = ParseI64(f[1]);
  auto pgrp = ParseI64(f[2]);
  auto utime = ParseU64(f[11]);
  auto stime = ParseU64(f[12]);
  auto threads = ParseI64(f[17]);
  auto start = ParseU64(f[19]);
  auto rss = ParseI64(f[21]);
  if (!ppid || !pgrp || !utime || !stime || !threads || !start || !rss) {
    return absl::InvalidArgumentError("stat field that is not a number");
  }
  s.Ppid = static_cast<int32_t>(*ppid);
  s.Pgrp = static_cast<int32_t>(*pgrp);
  // Unlike the fields checked above, a word here that does not parse becomes 0 and the process is
  // still returned.
  s.Flags = static_cast<uint32_t>(ParseU64(f[6]).value_or(0));
  s.Utime = *utime;
  s.Stime = *stime;
  s.NumThreads = *threads;
  s.StartTime = *start;
  s.Vsize = ParseU64(f[20]).value_or(0);
  s.Rss = *rss;
  return s;
}

absl::StatusOr<uint64_t> ParseBootTime(std::string_view proc_stat) {
  file::LineReader lines(proc_stat);
  std::vector<std::string_view> words;
  while (auto line = lines.ReadLine()) {
    SplitFields(*line, words);
    if (words.size() == 2 && words[0] == "btime") {
      // A value that does not parse does not end the search; a later btime line can still match.
      if (auto v = ParseU64(words[1])) return *v;
    }
  }
  return absl::NotFoundError("no btime line");
}

absl::StatusOr<uint64_t> ReadBootTime(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, file::ToString(path));
  auto btime = ParseBootTime(text);
  // Replaces the parser's error with one that names the file.
  if (!btime.ok()) return absl::NotFoundError("no btime line in " + path);
  return btime;
}

}  // namespace agent::common
