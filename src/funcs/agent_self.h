// The agent's self metrics (AgentMetrics, AgentAddrResolution, AgentRetry,
// FilledDataMetrics, declared in collectors.h) and their helpers. Each
// collector runs on its group's thread; the helpers are safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace agent::funcs {

// The text the updater's command line contains.
inline constexpr char kUpdaterPattern[] = "agent-update/bin/agent-update";

// Runs `argv` directly (no shell, no time limit) and returns its standard
// output; the exit status is not looked at. An error only when the program
// could not be started.
absl::StatusOr<std::string> RunProgramOutput(const std::vector<std::string>& argv);

// The updater's pid text from "pgrep -f agent-update/bin/agent-update":
// "process not exist" when nothing matched, "multiple process" when more
// than one did.
absl::StatusOr<std::string> getPid();

// True when an HTTP(S) GET of `url` got a response of any status within
// `limit` (connection, request and response headers together); false on any
// failure. The body is not read. HTTPS servers count whatever their
// certificate: the question is reachability, not trust.
bool CheckAddr(const std::string& url, absl::Duration limit = absl::Seconds(5));

// The shell line that prints the size of `dir` in whole MiB ("du -b" and
// awk; the directory quoted as one word).
std::string FilledDataCmd(const std::string& dir);

}  // namespace agent::funcs
