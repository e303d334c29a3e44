// Process-state and thread-count collectors (ProcessStatus and
// ProcessPercent, declared in collectors.h). Each runs in its group's
// cycles only.
#pragma once

#include <map>

#include "toolkits/sys/process_table.h"

namespace agent::funcs {

// Counts by state letter of the processes of the cycle's process table
// (process_table.h), kernel threads
// (parent id 2) left out; letters outside the reported table are counted
// too. A process whose files cannot be read is logged and skipped.
absl::StatusOr<std::map<char, double>> CountProcessStates();

}  // namespace agent::funcs
