// The agent's self metrics (AgentMetrics, AgentAddrResolution, AgentRetry,
// FilledDataMetrics, declared in collectors.h) and their helpers. Each
// collector runs in its group's cycles, one at a time; the helpers are safe
// from any thread.
#pragma once

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace agent::funcs {

// The text the updater's command line contains.
inline constexpr char kUpdaterPattern[] = "agent-update/bin/agent-update";

// The updater's pid text, from the process table of the current cycle
// (cycle_table.h, no older than interval.agent; the "pgrep -f" match of
// kUpdaterPattern, the agent's own process left out): "process not exist" when nothing matched,
// "multiple process" when more than one did.
absl::StatusOr<std::string> getPid();

// True when an HTTP(S) GET of `url` got a response of any status within
// `limit` (connection, request and response headers together); false on any
// failure. The body is not read. HTTPS servers count whatever their
// certificate: the question is reachability, not trust.
bool CheckAddr(const std::string& url, absl::Duration limit = absl::Seconds(5));

// What "du -b dir | awk '{printf "%d\n", $1/1024/1024}'" prints: the
// apparent size of each folder of the tree in whole MiB, one line each
// (sys::DirectoryTotals), measured on a thread of its own; nothing when the
// walk takes longer than `limit` or an earlier walk is still running.
std::optional<std::string> FilledDataText(const std::string& dir,
                                          absl::Duration limit = absl::Seconds(3));

}  // namespace agent::funcs
