#include "cache/clock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "absl/time/clock.h"

namespace agent::cache {
namespace {

class SystemClock : public Clock {
 public:
  int64_t NowUnix() override { return static_cast<int64_t>(std::time(nullptr)); }
  void Sleep(absl::Duration d) override { absl::SleepFor(d); }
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

Env ProcessEnv() {
  Env env;
  const char* v = std::getenv("AGENT_NO_RANDOM_PAUSE_FOR_TEST");
  if (v != nullptr && std::strcmp(v, "1") == 0) env.rand_int = [](int64_t) { return 0; };
  return env;
}

}  // namespace agent::cache
