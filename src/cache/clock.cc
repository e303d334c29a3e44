#include "cache/clock.h"

#include <chrono>
#include <ctime>
#include <random>

#include "absl/time/clock.h"

namespace agent::cache {
namespace {

class SystemClock : public Clock {
 public:
  int64_t NowUnix() override { return static_cast<int64_t>(std::time(nullptr)); }
  void Sleep(absl::Duration d) override { absl::SleepFor(d); }
  bool SleepUnless(absl::Duration d, absl::Notification& stop) override {
    return !stop.WaitForNotificationWithTimeout(d);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  auto seed = std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

Env ProcessEnv(bool no_pause) {
  Env env;
  if (no_pause) {
    env.rand_int = [](int64_t) { return int64_t{0}; };
    env.window_unit = 1;
  }
  return env;
}

int64_t NextSleepTime(int64_t cur) {
  switch (cur) {
    case 0: return 30;
    case 30: return 60;
    case 60: return 120;
    case 120: return 300;
    case 300: return 300;
    default: return cur;
  }
}

}  // namespace agent::cache
