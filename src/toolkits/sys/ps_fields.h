// The columns "ps aux" and "top" print for a process, made from the process
// table: the user name cut to its column, the command as its arguments or
// "[name]", top's command column. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkits/sys/process_table.h"

namespace agent::sys {

// The name of user `uid` (the system's user data base, getpwuid_r), or the
// id in decimal when it has none.
std::string UserName(uint32_t uid);

// `text` in a column of `width`: as it is when it fits, else its first
// width - 1 bytes and "+" (as ps and top cut a user name or a command).
std::string CutToColumn(std::string_view text, size_t width);

// The width of the user columns of "ps aux" and "top".
inline constexpr size_t kUserColumn = 8;

// top's command column at its default width of 80: 15 less the width of
// its PID column (the digits of pid_max, at least 5).
size_t TopCommandColumn(uint64_t pid_max);

// The fields of a "ps aux" line a process name can match.
struct PsAuxRow {
  int32_t Pid = 0;
  std::string User;     // the USER column
  std::string Command;  // the COMMAND column: FullCommandLine (proc_match.h)
};

// The rows "ps aux" prints for the processes of `table`, in table order; a
// process that ended after the listing has none.
std::vector<PsAuxRow> PsAuxRows(ProcessTable& table);

}  // namespace agent::sys
