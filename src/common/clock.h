// The injectable wall clock: a function that returns the time now. Code that
// reads the time takes one so that tests hand in a clock they set. A clock
// is called from whichever thread owns the object it was given to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace agent::common {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// std::chrono::system_clock::now().
WallClock SystemWallClock();

// Whole seconds since the Unix epoch, rounded down.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace agent::common
