#include "common/bounded_wait.h"

namespace agent::common {

BoundedWait* ThisThreadBoundedWait() {
  thread_local BoundedWait wait;
  return &wait;
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

BoundedWaitMark::BoundedWaitMark(std::chrono::nanoseconds limit) : wait_(ThisThreadBoundedWait()) {
  wait_->until_ns.store(SteadyNanos() + limit.count());
}

BoundedWaitMark::~BoundedWaitMark() {
  wait_->ended_ns.store(SteadyNanos());
  wait_->until_ns.store(0);
}

}  // namespace agent::common
