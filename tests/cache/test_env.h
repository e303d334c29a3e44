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
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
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

// A FakeClock whose interruptible pauses longer than 0 last until they are
// interrupted (20 s of real time at most, counted in timed_out); each is
// kept, so that a test can wait until one is under way.
class BlockingClock : public FakeClock {
 public:
  explicit BlockingClock(int64_t now) : FakeClock(now) {}
  bool SleepUnless(absl::Duration d, absl::Notification& wake) override {
    if (d <= absl::ZeroDuration()) return !wake.HasBeenNotified();
    {
      absl::MutexLock lock(&mu_);
      pauses_.push_back(d);
    }
    if (!wake.WaitForNotificationWithTimeout(absl::Seconds(20))) timed_out_.fetch_add(1);
    return !wake.HasBeenNotified();
  }
  // Pauses that ended by the 20 s of real time, not interrupted.
  int timed_out() const { return timed_out_.load(); }
  // Waits (20 s at most) until `n` pauses have begun.
  bool WaitForPauses(size_t n) {
    absl::MutexLock lock(&mu_);
    auto begun = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pauses_.size() >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&begun), absl::Seconds(20));
  }
  std::vector<absl::Duration> pauses() {
    absl::MutexLock lock(&mu_);
    return pauses_;
  }

 private:
  absl::Mutex mu_;
  std::vector<absl::Duration> pauses_ ABSL_GUARDED_BY(mu_);
  std::atomic<int> timed_out_{0};
};

inline cache::Env FakeEnv(FakeClock* clock) {
  cache::Env env;
  env.clock = clock;
  env.rand_int = [](int64_t) { return int64_t{0}; };
  // The persistent replay waits out each window, as the fake clock shows.
  env.jitter = [](int64_t n) { return n > 0 ? n - 1 : int64_t{0}; };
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
