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

// Serialises logger replacements. Constant-initialised, so that it is usable
// from any static initialiser, and never invalid while the process runs.
ABSL_CONST_INIT absl::Mutex g_replace_mu(absl::kConstInit);

// Glogger. Readers load it without a lock; it changes only under
// g_replace_mu. A replaced logger is closed but its record is kept for the
// life of the process, so a caller that loaded the pointer just before the
// replacement finds it closed (Append returns false) and moves on to the new
// one instead of touching freed memory. Replacements are rare (start-up and
// configuration reloads), so the kept records stay few.
std::atomic<RotateLogger*> g_logger{nullptr};

// Callers whose line found the logger closed and that wait to put it into the
// one that replaces it. A replacement first lets them through, so that a
// caller waits for one replacement at most, however often InitLogger runs.
std::atomic<int> g_waiting{0};

// Publishes `logger` as Glogger and wakes the callers waiting for it.
void Publish(RotateLogger* logger) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_replace_mu) {
  g_logger.store(logger, std::memory_order_release);
  g_logger.notify_all();
}

// Every logger ever created.
std::vector<std::unique_ptr<RotateLogger>>& Loggers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_replace_mu) {
  static auto* loggers = new std::vector<std::unique_ptr<RotateLogger>>;
  return *loggers;
}

// Clock for new loggers.
Clock& NewLoggerClock() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_replace_mu) {
  static auto* clock = new Clock;
  return *clock;
}

// Closes the current logger, creates the new one and publishes it; a failure
// ends the process with status 255.
void ReplaceLocked(std::string dir, std::string prefix, std::string suffix, int64_t size_mib,
                   const std::string& level) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_replace_mu) {
  for (int w = g_waiting.load(); w != 0; w = g_waiting.load()) g_waiting.wait(w);
  if (RotateLogger* old = g_logger.load(std::memory_order_acquire)) old->Close();
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "zorvik_";
  if (suffix.empty()) suffix = ".log";
  if (size_mib <= 0) size_mib = 50;
  const int64_t size_bytes =
      size_mib > INT64_MAX / kBytesPerMiB ? INT64_MAX : size_mib * kBytesPerMiB;
  absl::StatusOr<std::unique_ptr<RotateLogger>> logger = RotateLogger::New(
      std::move(dir), std::move(prefix), std::move(suffix), size_bytes, NewLoggerClock());
  if (!logger.ok()) {
    std::printf("Init Logger fail: %s\n", std::string(logger.status().message()).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads may still be running and logging: end the process
    // without running destructors under their feet.
    _exit(255);
  }
  (*logger)->SetLevel(ParseLevel(level.empty() ? "DEBUG" : level));
  Publish(logger->get());
  Loggers().push_back(*std::move(logger));
}

// The current logger, created with the defaults when there is none.
RotateLogger* Current() {
  if (RotateLogger* g = g_logger.load(std::memory_order_acquire)) return g;
  absl::MutexLock lock(&g_replace_mu);
  if (g_logger.load(std::memory_order_acquire) == nullptr) ReplaceLocked("", "", "", 0, "");
  return g_logger.load(std::memory_order_acquire);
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

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size_mib, const std::string& level) {
  absl::MutexLock lock(&g_replace_mu);
  ReplaceLocked(dir, prefix, suffix, size_mib, level);
}

void SetLogLevel(const std::string& level) { Current()->SetLevel(ParseLevel(level)); }

bool Enabled(Level level) {
  switch (level) {
    case kDebug: return Current()->level() == kDebug;
    case kInfo: return Current()->level() <= kInfo;
    default: return true;
  }
}

void Write(Level level, std::string_view msg) {
  RotateLogger* g = Current();
  if (g->Append(level, msg)) return;
  // The logger was closed by a replacement: wait for the one it publishes.
  // Counted among the waiters, the line goes into that one before a further
  // replacement may close it.
  g_waiting.fetch_add(1);
  bool done = false;
  for (;;) {
    g_logger.wait(g, std::memory_order_acquire);
    g = g_logger.load(std::memory_order_acquire);
    // No logger at all (ResetForTest): stop counting, so that its creation
    // below does not wait for this caller.
    if (g == nullptr) break;
    if (g->Append(level, msg)) {
      done = true;
      break;
    }
  }
  if (g_waiting.fetch_sub(1) == 1) g_waiting.notify_all();
  if (!done) Write(level, msg);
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
  if (RotateLogger* g = g_logger.load(std::memory_order_acquire)) g->Flush();
}

void StdLogf(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  StdWrite(file, line, fmt, ap);
  va_end(ap);
}

void StdFatalf(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  StdWrite(file, line, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  _exit(1);
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
  absl::MutexLock lock(&g_replace_mu);
  NewLoggerClock() = std::move(clock);
}

void ResetForTest() {
  absl::MutexLock lock(&g_replace_mu);
  if (RotateLogger* old = g_logger.load(std::memory_order_acquire)) old->Close();
  Publish(nullptr);
}

std::string CurrentFile() {
  RotateLogger* g = g_logger.load(std::memory_order_acquire);
  return g ? g->CurrentFile() : "";
}

std::string CurrentFileForTest() { return CurrentFile(); }

}  // namespace agent::log
