/*
 * Supplies the real clock as a callable that reads the system time afresh on each call.
 */
#include "common/clock.h"

namespace agent::common {

WallClock SystemWallClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace agent::common
