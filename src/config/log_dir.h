// The directory the agent's log files go to, and with them the files kept
// beside the log (the kernel-log record) and the clean-up's scan: log.logdir,
// or "log" (relative to the working directory) when it is empty. Pure; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace agent::config {

// The log directory used when log.logdir is empty.
inline constexpr std::string_view kDefaultLogDir = "log";

// `logdir` (a configured log.logdir) as the logger uses it.
inline std::string EffectiveLogDir(std::string_view logdir) {
  return std::string(logdir.empty() ? kDefaultLogDir : logdir);
}

}  // namespace agent::config
