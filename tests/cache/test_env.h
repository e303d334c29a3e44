// Fake time and configuration for the cache tests (TempDir comes from
// support/temp_dir.h).
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cache/clock.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace agent::testing {

// Unix time that moves only when told to or when something sleeps.
class FakeClock : public cache::Clock {
 public:
  explicit FakeClock(int64_t now) : now_(now) {}
  int64_t NowUnix() override { return now_.load(); }
  // Returns at once and moves two counters in different units. now_ gains whole seconds with the
  // fraction dropped, while slept_ keeps milliseconds: a 1500 ms sleep adds 1 to now_ and 1500 to
  // slept_, and a 900 ms sleep leaves now_ unchanged.
  void Sleep(absl::Duration d) override {
    now_ += absl::ToInt64Seconds(d);
    slept_ += absl::ToInt64Milliseconds(d);
  }
  void Advance(int64_t seconds) { now_ += seconds; }
  void Set(int64_t now) { now_ = now; }
  int64_t slept_ms() const { return slept_.load(); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> slept_{0};
};

// The Env holds the bare pointer, so the clock must outlive it.
inline cache::Env FakeEnv(FakeClock* clock) {
  cache::Env env;
  env.clock = clock;
  // Ignores its bound, so each draw is 0 and results are repeatable.
  env.rand_int = [](int64_t) { return int64_t{0}; };
  return env;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Counts newline characters, so an unterminated last line is left out: "a\nb" gives 1.
inline size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace agent::testing
