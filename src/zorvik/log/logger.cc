// Placeholder implementation: synchronous lines on standard error.
#include "zorvik/log/logger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace agent::log {

void InitLogger(const std::string&, const std::string&, const std::string&, int64_t,
                const std::string&) {}
void SetLogLevel(const std::string&) {}
bool Enabled(Level) { return true; }
void Flush() {}

void Write(Level level, std::string_view msg) {
  static const char* kLabels[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"};
  std::fprintf(stderr, "%s%.*s", kLabels[level], static_cast<int>(msg.size()), msg.data());
}

void Logf(Level level, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  Write(level, buf);
}

void StdLogf(const char* file, int line, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s:%d: %s\n", file, line, buf);
}

}  // namespace agent::log
