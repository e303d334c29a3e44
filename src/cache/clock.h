// Time and random pauses of the transport tasks, injectable so that tests
// run the retry and pause logic in fake time. RealClock is thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "absl/time/time.h"

namespace agent::cache {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix seconds.
  virtual int64_t NowUnix() = 0;
  virtual void Sleep(absl::Duration d) = 0;
};

// The system clock and real sleeps.
Clock& RealClock();

// A whole number drawn uniformly from [0, n); 0 when n <= 0. The generator
// is reseeded from the current time in nanoseconds at every draw.
int64_t RandInt(int64_t n);

// What the queue and the resend buffer take from their surroundings.
struct Env {
  Clock* clock = &RealClock();
  std::function<int64_t(int64_t)> rand_int = RandInt;
};

// The process-wide tasks' Env. When the environment variable
// AGENT_NO_RANDOM_PAUSE_FOR_TEST is "1" every random pause is 0 (used by the
// end-to-end tests of the built agent).
Env ProcessEnv();

}  // namespace agent::cache
