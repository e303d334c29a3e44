/*
 * Supplies the real clock, the process-wide Env built on it, and the step from one pause window to
 * the next.
 */
#include "cache/clock.h"

#include <ctime>

#include "absl/time/clock.h"

namespace agent::cache {
namespace {

class SystemClock : public Clock {
 public:
  int64_t NowUnix() override { return static_cast<int64_t>(std::time(nullptr)); }
  void Sleep(absl::Duration d) override { absl::SleepFor(d); }
  bool SleepUnless(absl::Duration d, absl::Notification& stop) override {
    // The wait returns true once notified, hence the negation.
    return !stop.WaitForNotificationWithTimeout(d);
  }
};

}  // namespace

Clock& RealClock() {
  // Never deleted, so threads still running at exit can use it.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

Env ProcessEnv(bool no_pause) {
  static const auto* paths = new std::shared_ptr<SendPaths>(std::make_shared<SendPaths>());
  Env env;
  // Replaces the fresh SendPaths from Env's own initializer, which no other call would share.
  env.paths = *paths;
  if (no_pause) {
    env.rand_int = [](int64_t) { return int64_t{0}; };
    env.window_unit = 3;
  }
  return env;
}

int64_t NextSleepTime(int64_t cur) {
  switch (cur) {
    case 0:
      return 30;
    case 30:
      return 60;
    case 60:
      return 120;
    case 120:
      return 300;
    case 300:
      return 300;
    default:
      return cur;
  }
}

}  // namespace agent::cache
