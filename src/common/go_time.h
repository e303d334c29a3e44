// The agent's long time format, as written to fatal.log:
//   "2026-12-15 08:17:46.123456789 +0000 UTC m=+3.004511112"
// date, time with up to nine fraction digits (trailing zeros dropped, no
// fraction when zero), zone offset, zone abbreviation and the seconds since
// the process started. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace agent::timefmt {

// `unix_ns`: the instant; `gmtoff_s` and `zone`: the local zone at that
// instant; `since_start_ns`: time elapsed since the process started.
std::string FormatLongTime(int64_t unix_ns, int64_t gmtoff_s, const std::string& zone,
                           int64_t since_start_ns);

// The current local time in the long format.
std::string NowLongTime();

}  // namespace agent::timefmt
