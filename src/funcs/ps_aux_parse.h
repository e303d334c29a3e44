// The parse of "ps aux" output for the process CPU cache (proc_cpu.h runs
// the command and measures the ids). Pure but for the log line of a bad
// id; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "telvar3.pb.h"

namespace agent::funcs {

// The lines of `out` that contain `name` anywhere, in order.
std::vector<std::string_view> getProcessBytes(std::string_view out, std::string_view name);

// The process ids of the "ps aux" lines that contain one of the entries'
// names, in order of entries then lines, each id once. Lines of fewer than
// 4 fields are skipped; a second field that is not an integer logs
// "[funcs][ProcessMetrics] strconv.Atoi failed:" at ERROR and skips the line.
std::vector<int32_t> SelectPsAuxPids(std::string_view ps_out,
                                     const std::vector<telvar3::MonitorProcess>& entries);

}  // namespace agent::funcs
