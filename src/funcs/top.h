// Top-processes collector (Top, declared in collectors.h) and its system
// layer: the "top" snapshot, the descriptor count and the name fix-up of
// each row, all run through the command runner with a 5 s limit. The
// collector runs in its group's cycles only; the rest is safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "funcs/top_parse.h"

namespace agent::funcs {

// The snapshot command.
inline constexpr std::string_view kTopCmd = "top -bn1|head -20";

// The rows of a "top -bn1" output after its "PID USER" header: at most five
// attempted rows (rows of fewer than 12 fields and rows of "top" itself are
// not attempted). For each attempted row the descriptor folder under the
// proc root is counted by a command; a row whose first field is not all
// digits, whose count fails or whose numbers do not parse is logged and
// dropped.
std::vector<TopUsage> ParseTop(std::string_view out);

// Runs kTopCmd and parses it; the runner's error when the run fails.
absl::StatusOr<std::vector<TopUsage>> TopProcesses();

// The full command name of `pid` (the Name line of its status file) when
// "top" shortened `name` (a trailing "+"); `name` itself otherwise, or when
// the lookup fails or finds nothing.
std::string postProcessName(const std::string& name, uint32_t pid);

}  // namespace agent::funcs
