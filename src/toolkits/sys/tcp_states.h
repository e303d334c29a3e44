// Counts of the host's TCP sockets (both families) in the states
// established, time-wait and close-wait, as "ss -tan" lists them: from the
// kernel's socket diagnostics over netlink, or from <proc>/net/tcp and tcp6
// where netlink is refused. Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::sys {

struct TcpStateCounts {
  uint64_t Established = 0;
  uint64_t TimeWait = 0;
  uint64_t CloseWait = 0;

  bool operator==(const TcpStateCounts&) const = default;
};

// One dump per family (NETLINK_SOCK_DIAG, only the three states asked
// for), each answer awaited at most 3 s.
absl::StatusOr<TcpStateCounts> TcpStatesByNetlink();

// <proc>/net/tcp and <proc>/net/tcp6 (a missing tcp6: a host without IPv6).
absl::StatusOr<TcpStateCounts> TcpStatesFromProc();

// Adds the sockets of the text of one <proc>/net/tcp file: the fourth word
// of each line after the header is the state in hexadecimal (01
// established, 06 time-wait, 08 close-wait).
void ParseProcNetTcp(std::string_view text, TcpStateCounts* counts);

// TcpStatesByNetlink, or TcpStatesFromProc when netlink fails.
absl::StatusOr<TcpStateCounts> TcpStates();

}  // namespace agent::sys
