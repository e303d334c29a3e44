// Socket-state, listening-port and open-file collectors
// (SocketStatSummaryMetrics, PortMetrics, OpenFileNum, declared in
// collectors.h) and their system-layer readers. Each collector runs in its
// group's cycles only; the readers are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "funcs/socket_stat_parse.h"

namespace agent::funcs {

// The pipeline counting TCP sockets by state.
inline constexpr std::string_view kSocketStatCmd =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

// Runs kSocketStatCmd with a 3 s limit. After a time-out whose kill
// succeeded, what the pipeline printed is used; when it printed nothing the
// result is a DeadlineExceeded error, not a summary of zeros.
absl::StatusOr<SocketSummary> SocketStatSummary();

// The listening ports PortMetrics checks; nothing fills it.
const std::vector<uint32_t>& Ports();

// The error of a limits file without a "* hard nofile <n>" line. Compare
// with ==: only this object carries its payload, so another error with the
// same text is not equal to it.
const absl::Status& LimitUnable();

// Mode 0: the words of the file's first line. Mode 1: the words of the first
// line of exactly four words "*", "hard", "nofile", <n>; LimitUnable()
// without one. Any other mode: the error "bad mode". Read errors are
// returned as they are.
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

}  // namespace agent::funcs
