// Pieces the fuzz targets share: a log directory of their own that is kept
// small, the check that turns a broken property into a crash libFuzzer
// records, and a UTF-8 check. Each target calls these from its one thread.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "zorvik/log/logger.h"

// Ends the run when `cond` is false; libFuzzer saves the input as a crash.
#define FUZZ_CHECK(cond, msg)                                                          \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, __LINE__, #cond, \
                   std::string(msg).c_str());                                          \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace agent::fuzz {

inline std::string& LogDir() {
  static auto* dir = new std::string;
  return *dir;
}

inline void RemoveLogFiles() {
  if (LogDir().empty()) return;
  if (DIR* d = opendir(LogDir().c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") unlink((LogDir() + "/" + name).c_str());
    }
    closedir(d);
  }
}

// Points the process-wide logger at a fresh directory under /tmp at level
// ERROR, so the code under test logs as it does in the agent without
// filling the working directory; the directory goes at exit.
inline void QuietLogs() {
  char tmpl[] = "/tmp/agent-fuzz-log-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  LogDir() = tmpl;
  log::InitLogger(LogDir(), "fuzz_", ".log", 1, "ERROR");
  std::atexit([] {
    RemoveLogFiles();
    rmdir(LogDir().c_str());
  });
}

// Call once per input: every few thousand inputs the log files are removed
// (the logger opens a new one), so a long run does not fill the disk.
inline void TrimLogs() {
  static unsigned calls = 0;
  if (++calls % 4096 == 0) RemoveLogFiles();
}

// The lines of `text` as the agent's readers see them: split at '\n', a
// '\r' before it dropped, no empty line after a final line feed.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

inline std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace agent::fuzz
