// The process-wide leveled, rotating file logger and the synchronous
// standard-error log. Every function here may be called from any thread;
// InitLogger and InstallLogger may replace the logger while other threads
// log: each line then goes to either the old or the new file, exactly once,
// and no caller waits for the replacement. Log calls only format and queue
// the line and make no file-system call; each logger's writer thread checks
// the rotation, switches files and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "zorvik/log/rotate_logger.h"

namespace agent::log {

enum Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// Creates a logger without installing it, so that a caller can build
// everything it needs before it changes anything. Empty or non-positive
// arguments take the defaults ("log", "zorvik_", ".log", 50 MiB, "DEBUG").
// The error message reads "Init Logger fail: <err>".
absl::StatusOr<std::shared_ptr<RotateLogger>> NewLogger(const std::string& dir,
                                                        const std::string& prefix,
                                                        const std::string& suffix, int64_t size_mib,
                                                        const std::string& level);

// Makes `logger` the process-wide logger; the one it replaces is closed (its
// lines are written: this waits for its writer) and freed once no caller
// uses it.
void InstallLogger(std::shared_ptr<RotateLogger> logger);

// NewLogger, then InstallLogger. On failure the running logger stays.
absl::Status InitLogger(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, int64_t size_mib, const std::string& level);

// Sets the level of the process-wide logger (created with defaults if absent).
void SetLogLevel(const std::string& level);

// Early check of the DEBUG and INFO calls: DEBUG passes only at level DEBUG,
// INFO at DEBUG or INFO; WARN and ERROR always pass.
bool Enabled(Level level);

// Hands one formatted message to the logger at `level` (dropped when below
// the logger's level, or when its queue is full while its writer is stuck in
// the file system); a newline is added when it has none.
void Write(Level level, std::string_view msg);

// printf-style entry used by the *F macros.
void Logf(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Blocks until every line handed over so far is written (used at stop).
void Flush();

// Receives each line of the log calls instead of a file.
using LineSink = std::function<void(Level level, std::string_view line)>;

// From now on every line at `level` or above goes to `sink` and no logger
// file is created or written: the one-shot commands of the command line
// (agent -t, -test, -status) write no file. `sink` may be called from any
// thread. For the rest of the process; call once, before other threads log.
void UseLineSink(LineSink sink, Level level);

// Path of the file the process-wide logger writes ("" when there is none);
// the log clean-up never deletes it.
std::string CurrentFile();

// Level number of a level word: "DEBUG"/"debug" 1, "INFO"/"info" 2,
// "WARN"/"warn" 3, "ERROR"/"error" 4; any other word 2.
int ParseLevel(std::string_view word);

namespace internal {
// Default text form of one value: booleans as true/false, an error as its
// message, everything else as operator<< writes it.
template <typename T>
void AppendValue(std::ostringstream& os, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    os << (v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, absl::Status>) {
    os << v.message();
  } else {
    os << v;
  }
}
}  // namespace internal

// Print-line style: values in their default text form separated by blanks.
template <typename... Args>
void Logln(Level level, const Args&... args) {
  std::ostringstream os;
  int i = 0;
  ((os << (i++ ? " " : ""), internal::AppendValue(os, args)), ...);
  os << '\n';
  Write(level, os.str());
}

// Standard-error log: "YYYY/MM/DD HH:MM:SS file.cc:123: text\n", synchronous.
// `file` is shortened to its last path element.
void StdLogf(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Test hooks.
// Clock of the loggers created after the call (InitLogger, lazy creation);
// an empty function restores the system clock.
void SetClockForTest(common::WallClock clock);
// Closes the process-wide logger (its lines are written) and forgets it, so
// the next log call creates one with the defaults.
void ResetForTest();
// Path of the file the process-wide logger writes ("" when there is none).
std::string CurrentFileForTest();

}  // namespace agent::log

#define DEBUGF(...)                                          \
  do {                                                       \
    if (::agent::log::Enabled(::agent::log::kDebug))         \
      ::agent::log::Logf(::agent::log::kDebug, __VA_ARGS__); \
  } while (0)
#define INFOF(...)                                          \
  do {                                                      \
    if (::agent::log::Enabled(::agent::log::kInfo))         \
      ::agent::log::Logf(::agent::log::kInfo, __VA_ARGS__); \
  } while (0)
#define WARNF(...) ::agent::log::Logf(::agent::log::kWarn, __VA_ARGS__)
#define ERRORF(...) ::agent::log::Logf(::agent::log::kError, __VA_ARGS__)

#define DEBUG(...)                                            \
  do {                                                        \
    if (::agent::log::Enabled(::agent::log::kDebug))          \
      ::agent::log::Logln(::agent::log::kDebug, __VA_ARGS__); \
  } while (0)
#define INFO(...)                                            \
  do {                                                       \
    if (::agent::log::Enabled(::agent::log::kInfo))          \
      ::agent::log::Logln(::agent::log::kInfo, __VA_ARGS__); \
  } while (0)
#define WARN(...) ::agent::log::Logln(::agent::log::kWarn, __VA_ARGS__)
#define ERROR(...) ::agent::log::Logln(::agent::log::kError, __VA_ARGS__)

// Standard-error log line with the caller's file and line.
#define STDLOGF(...) ::agent::log::StdLogf(__FILE__, __LINE__, __VA_ARGS__)
