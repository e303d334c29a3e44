// The "pgrep -f" match over a process table: which processes have a command
// line in which an extended regular expression finds a match. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "re2/re2.h"
#include "toolkits/sys/process_table.h"

namespace agent::sys {

// `text` with its control characters shown as "?", as pgrep, ps and top
// print names and arguments.
std::string Printable(std::string_view text);

// The text "pgrep -f" searches for one process: the arguments of its
// cmdline file joined by blanks (empty arguments at the end leave no blank),
// control characters shown as "?". A process
// without arguments (a kernel thread, a zombie) is "[" + comm + "]", a
// zombie's followed by " <defunct>".
std::string FullCommandLine(std::string_view cmdline, std::string_view comm, char state);

// `pattern` compiled as a POSIX extended regular expression, bytes as
// Latin-1 so that any command line can be searched.
std::unique_ptr<RE2> CompileExtendedRegexp(std::string_view pattern);

// The ids of the processes of `table` whose FullCommandLine `pattern`
// matches, in table order. `self` (the agent) and its children that are
// lookups themselves ("pgrep", or a "sh -c" line running it) are never
// counted; a process that ended after the listing is skipped.
std::vector<int32_t> MatchFullCommandLines(ProcessTable& table, const RE2& pattern, int32_t self);

}  // namespace agent::sys
