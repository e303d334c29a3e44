// The parse of system-log lines for the kernel-log keyword alarms (klog.h
// follows the file): which lines are kernel lines and what their message
// is. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::funcs {

// The message of a classic syslog kernel line, or nullopt for any other
// line.
std::optional<std::string> analysisKlogString(std::string_view line);
// Whether "<month> <day> <time>" is a syslog time stamp ("Jan _2 15:04:05").
bool formatTime(std::string_view month, std::string_view day, std::string_view time);

}  // namespace agent::funcs
