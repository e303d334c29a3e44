/*
 * Builds the long timestamp from plain numbers in FormatLongTime(), while NowLongTime() gathers
 * those numbers from the system. The date comes from the wall clock and the elapsed part from the
 * steady clock, so setting the system time does not disturb the latter.
 */
#include "common/go_time.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace agent::timefmt {
namespace {

// Captured during static initialisation, close enough to the process start.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Rounds towards minus infinity where "/" rounds towards zero. For -1 ns this gives second -1 with
// a fraction of 999999999, so the fraction is not negative for instants before 1970.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string FormatLongTime(int64_t unix_ns, int64_t gmtoff_s, const std::string& zone,
                           int64_t since_start_ns) {
  int64_t secs = FloorDiv(unix_ns, 1000000000);
  int64_t frac = unix_ns - secs * 1000000000;
  // Shifting the seconds by the offset lets gmtime_r yield local fields without consulting the
  // process's time zone.
  time_t local = static_cast<time_t>(secs + gmtoff_s);
  struct tm tm {};
  gmtime_r(&local, &tm);

  char buf[160];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    std::snprintf(buf, sizeof(buf), ".%09lld", static_cast<long long>(frac));
    // For 120000000 the text ".120000000" becomes ".12". A nonzero fraction has a nonzero digit,
    // so the trimming stops before the point.
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  int64_t off = gmtoff_s;
  char sign = off < 0 ? '-' : '+';
  // The sign is printed apart, so the divisions work on a positive number: -12600 gives "-0330".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof(buf), " %c%02lld%02lld ", sign, static_cast<long long>(off / 3600),
                static_cast<long long>(off % 3600 / 60));
  out += buf;
  out += zone;
  if (since_start_ns < 0) since_start_ns = 0;
  std::snprintf(buf, sizeof(buf), " m=+%lld.%09lld",
                static_cast<long long>(since_start_ns / 1000000000),
                static_cast<long long>(since_start_ns % 1000000000));
  out += buf;
  return out;
}

std::string NowLongTime() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - kProcessStart)
                      .count();
  struct tm tm {};
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  std::string zone = tm.tm_zone ? tm.tm_zone : "";
  return FormatLongTime(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec, tm.tm_gmtoff,
                        zone, since);
}

}  // namespace agent::timefmt
