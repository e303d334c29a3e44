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

namespace agent::funcs {

// TCP socket counts by state: always exactly "ESTAB", "TIME-WAIT" and
// "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double, std::less<>>;

// The states of the summary, in the order values are emitted.
inline constexpr std::string_view kSocketStates[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};

// The host's TCP sockets of both families by state, as "ss -tan" lists them
// (sys::TcpStates: netlink socket diagnostics, /proc/net/tcp and tcp6 where
// netlink is refused); the error when neither can be read.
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
