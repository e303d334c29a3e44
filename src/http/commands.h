// The one-shot commands of the command line that start no daemon: the
// configuration check (agent -t), one run of the collector groups (agent
// -test) and the question to the running agent (agent -status). Each
// writes its answer on standard output and its errors on standard error,
// creates and writes no file (log lines go to memory, not to a log file)
// and returns the exit status for main. Called from main's thread, once.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace agent::http {

// Exit statuses of the commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // refused file; a degraded agent
inline constexpr int kExitUsage = 2;   // a command line that cannot be parsed
inline constexpr int kExitNoAgent = 3;

// Loads and validates `path` as start-up and a reload do
// (config::ReadConfigFile): "configuration ok: <path>" and kExitOk, or the
// loader's message on standard error and kExitFailed. An empty
// transfer.token is warned about as at start.
int CheckConfigCommand(const std::string& path);

// The value of -group: 0 when empty (every group), else 1 to 15.
absl::StatusOr<int> ParseGroupFlag(const std::string& text);

// Loads `path` as -t does, then runs group `group` (0: every group) once
// with cron::RunGroupsOnce and prints cron::RenderOneShot; kExitOk, or
// kExitFailed when the file is refused.
int TestGroupsCommand(const std::string& path, int group);

// Asks the agent running with `path` (its http.listen_port, on 127.0.0.1)
// for GET /api/status and prints the document: for a person
// (RenderStatusText), or as it came with `json`. kExitOk when the agent is
// healthy, kExitFailed when it is degraded, kExitNoAgent when no agent
// answers (or `path` is refused, or has no HTTP interface, so that none
// can be asked).
int StatusCommand(const std::string& path, bool json);

}  // namespace agent::http
