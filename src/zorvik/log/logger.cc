#include "zorvik/log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "zorvik/log/rotate_logger.h"

namespace agent::log {
namespace {

constexpr int64_t kBytesPerMiB = 1048576;
constexpr const char* kDefaultDir = "log";

// Serialises logger replacements. Constant-initialised, so that it is usable
// from any static initialiser, and never invalid while the process runs.
ABSL_CONST_INIT absl::Mutex g_replace_mu(absl::kConstInit);

// Glogger. Readers take a reference with std::atomic_load; it is replaced
// under g_replace_mu. A replacement publishes the new logger before it closes
// the old one, so a caller whose line found the old logger closed (Append
// returns false) finds the new one on its next load. A replaced logger is
// freed when its last caller lets go of it.
std::shared_ptr<RotateLogger>& Glogger() {
  static auto* logger = new std::shared_ptr<RotateLogger>;
  return *logger;
}

// Level of Glogger, kept beside it so the per-call level check costs one
// atomic load; 0 while there is no logger.
std::atomic<int> g_level{0};

std::shared_ptr<RotateLogger> Load() { return std::atomic_load(&Glogger()); }

// Set once by UseLineSink, never freed; while set, no logger file is used.
struct SinkState {
  LineSink sink;
  Level level;
};
std::atomic<const SinkState*> g_sink{nullptr};

// Publishes `logger` as Glogger; returns the one it replaces, for the caller
// to close once it let go of g_replace_mu (closing waits for the old writer).
std::shared_ptr<RotateLogger> PublishLocked(std::shared_ptr<RotateLogger> logger)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_replace_mu) {
  g_level.store(logger ? logger->level() : 0, std::memory_order_relaxed);
  return std::atomic_exchange(&Glogger(), std::move(logger));
}

// Closes a replaced logger (its queued lines are written).
void CloseReplaced(const std::shared_ptr<RotateLogger>& old) {
  if (old) old->Close();
}

struct Settings {
  std::string dir, prefix, suffix;
  int64_t size_bytes;
};

// Applies the defaults to empty or non-positive arguments.
Settings WithDefaults(std::string dir, std::string prefix, std::string suffix, int64_t size_mib) {
  if (dir.empty()) dir = kDefaultDir;
  if (prefix.empty()) prefix = "zorvik_";
  if (suffix.empty()) suffix = ".log";
  if (size_mib <= 0) size_mib = 50;
  const int64_t size_bytes =
      size_mib > INT64_MAX / kBytesPerMiB ? INT64_MAX : size_mib * kBytesPerMiB;
  return {std::move(dir), std::move(prefix), std::move(suffix), size_bytes};
}

// Clock for new loggers.
Clock& NewLoggerClock() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_replace_mu) {
  static auto* clock = new Clock;
  return *clock;
}

// A new logger with `clock` (creates and opens its file on this thread).
absl::StatusOr<std::shared_ptr<RotateLogger>> MakeLogger(std::string dir, std::string prefix,
                                                         std::string suffix, int64_t size_mib,
                                                         const std::string& level, Clock clock) {
  Settings set = WithDefaults(std::move(dir), std::move(prefix), std::move(suffix), size_mib);
  absl::StatusOr<std::unique_ptr<RotateLogger>> logger =
      RotateLogger::New(std::move(set.dir), std::move(set.prefix), std::move(set.suffix),
                        set.size_bytes, std::move(clock));
  if (!logger.ok()) return logger.status();
  (*logger)->SetLevel(ParseLevel(level.empty() ? "DEBUG" : level));
  return std::shared_ptr<RotateLogger>(*std::move(logger));
}

// The current logger, created with the defaults when there is none. Its
// writer opens the file: the calling thread makes no file-system call, and
// none is made under g_replace_mu.
std::shared_ptr<RotateLogger> Current() {
  if (std::shared_ptr<RotateLogger> g = Load()) return g;
  absl::MutexLock lock(&g_replace_mu);
  if (std::shared_ptr<RotateLogger> g = Load()) return g;
  Settings set = WithDefaults("", "", "", 0);
  std::shared_ptr<RotateLogger> made =
      RotateLogger::NewDeferred(std::move(set.dir), std::move(set.prefix), std::move(set.suffix),
                                set.size_bytes, NewLoggerClock());
  made->SetLevel(kDebug);
  PublishLocked(made);  // Glogger is empty: nothing to close
  return made;
}

// Formats printf-style into `stack` when it fits, else into `heap`.
std::string_view VFormat(char* stack, size_t stack_size, std::string& heap, const char* fmt,
                         va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(stack, stack_size, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < stack_size) return std::string_view(stack, n);
  heap.resize(static_cast<size_t>(n) + 1);
  std::vsnprintf(heap.data(), heap.size(), fmt, ap);
  heap.resize(static_cast<size_t>(n));
  return heap;
}

// Keeps the lines of StdWrite whole.
ABSL_CONST_INIT absl::Mutex g_stderr_mu(absl::kConstInit);

// "YYYY/MM/DD HH:MM:SS file.cc:123: " + text + "\n" on standard error.
void StdWrite(const char* file, int line, const char* fmt, va_list ap) {
  char stack[1024];
  std::string heap;
  std::string_view text = VFormat(stack, sizeof(stack), heap, fmt, ap);
  const char* slash = std::strrchr(file, '/');
  const char* base = slash ? slash + 1 : file;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char head[64];
  int n = std::snprintf(head, sizeof(head), "%d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out;
  out.reserve(n + std::strlen(base) + text.size() + 16);
  out.append(head, n).append(base).append(":").append(std::to_string(line)).append(": ");
  out.append(text);
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  absl::MutexLock lock(&g_stderr_mu);
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace

int ParseLevel(std::string_view word) {
  if (word == "DEBUG" || word == "debug") return kDebug;
  if (word == "INFO" || word == "info") return kInfo;
  if (word == "WARN" || word == "warn") return kWarn;
  if (word == "ERROR" || word == "error") return kError;
  return kInfo;
}

absl::StatusOr<std::shared_ptr<RotateLogger>> NewLogger(const std::string& dir,
                                                        const std::string& prefix,
                                                        const std::string& suffix, int64_t size_mib,
                                                        const std::string& level) {
  Clock clock;
  {
    absl::MutexLock lock(&g_replace_mu);
    clock = NewLoggerClock();
  }
  absl::StatusOr<std::shared_ptr<RotateLogger>> made =
      MakeLogger(dir, prefix, suffix, size_mib, level, std::move(clock));
  if (!made.ok())
    return absl::Status(made.status().code(),
                        "Init Logger fail: " + std::string(made.status().message()));
  return made;
}

void InstallLogger(std::shared_ptr<RotateLogger> logger) {
  std::shared_ptr<RotateLogger> old;
  {
    absl::MutexLock lock(&g_replace_mu);
    old = PublishLocked(std::move(logger));
  }
  CloseReplaced(old);
}

absl::Status InitLogger(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, int64_t size_mib, const std::string& level) {
  absl::StatusOr<std::shared_ptr<RotateLogger>> made =
      NewLogger(dir, prefix, suffix, size_mib, level);
  if (!made.ok()) return made.status();
  InstallLogger(*std::move(made));
  return absl::OkStatus();
}

void SetLogLevel(const std::string& level) {
  absl::MutexLock lock(&g_replace_mu);
  std::shared_ptr<RotateLogger> g = Load();
  if (!g) return;
  g->SetLevel(ParseLevel(level));
  g_level.store(g->level(), std::memory_order_relaxed);
}

bool Enabled(Level level) {
  if (const SinkState* s = g_sink.load(std::memory_order_acquire)) return level >= s->level;
  int current = g_level.load(std::memory_order_relaxed);
  if (current == 0) {
    std::shared_ptr<RotateLogger> g = Current();
    if (!g) return false;
    current = g->level();
  }
  switch (level) {
    case kDebug:
      return current == kDebug;
    case kInfo:
      return current <= kInfo;
    default:
      return true;
  }
}

void Write(Level level, std::string_view msg) {
  if (const SinkState* s = g_sink.load(std::memory_order_acquire)) {
    if (level >= s->level) s->sink(level, msg);
    return;
  }
  // A closed logger has already been replaced (see PublishLocked): load again.
  for (;;) {
    std::shared_ptr<RotateLogger> g = Current();
    if (!g || g->Append(level, msg)) return;
  }
}

void Logf(Level level, const char* fmt, ...) {
  char stack[512];
  std::string heap;
  va_list ap;
  va_start(ap, fmt);
  std::string_view msg = VFormat(stack, sizeof(stack), heap, fmt, ap);
  va_end(ap);
  Write(level, msg);
}

void Flush() {
  if (std::shared_ptr<RotateLogger> g = Load()) g->Flush();
}

void UseLineSink(LineSink sink, Level level) {
  g_sink.store(new SinkState{std::move(sink), level}, std::memory_order_release);
}

void StdLogf(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  StdWrite(file, line, fmt, ap);
  va_end(ap);
}

void SetClockForTest(common::WallClock clock) {
  absl::MutexLock lock(&g_replace_mu);
  NewLoggerClock() = std::move(clock);
}

void ResetForTest() {
  std::shared_ptr<RotateLogger> old;
  {
    absl::MutexLock lock(&g_replace_mu);
    old = PublishLocked(nullptr);
  }
  CloseReplaced(old);
}

std::string CurrentFile() {
  std::shared_ptr<RotateLogger> g = Load();
  return g ? g->CurrentFile() : "";
}

std::string CurrentFileForTest() { return CurrentFile(); }

}  // namespace agent::log
