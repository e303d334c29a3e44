// The agent's self metrics (AgentMetrics, AgentAddrResolution, AgentRetry,
// FilledDataMetrics, declared in collectors.h) and their helpers. Each
// collector runs in its group's cycles, one at a time; the helpers are safe
// from any thread.
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace agent::funcs {

// The text the updater's command line contains.
inline constexpr char kUpdaterPattern[] = "agent-update/bin/agent-update";

// The shell line that lists the updater's pid ("pgrep -f" with the
// pattern; exec'd, so no shell carrying the pattern is alive to match).
std::string PgrepUpdaterCmd();

// The updater's pid text from PgrepUpdaterCmd, run through the command
// runner within `limit` (its exit status is not looked at): "process not
// exist" when nothing matched or pgrep could not run, "multiple process"
// when more than one matched, "pgrep timeout, killed" (DeadlineExceeded)
// when the limit passed.
absl::StatusOr<std::string> getPid(absl::Duration limit = absl::Seconds(3));

// True when an HTTP(S) GET of `url` got a response of any status within
// `limit` (connection, request and response headers together); false on any
// failure. The body is not read. HTTPS servers count whatever their
// certificate: the question is reachability, not trust.
bool CheckAddr(const std::string& url, absl::Duration limit = absl::Seconds(5));

// The shell line that prints the size of `dir` in whole MiB ("du -b" and
// awk; the directory quoted as one word).
std::string FilledDataCmd(const std::string& dir);

}  // namespace agent::funcs
