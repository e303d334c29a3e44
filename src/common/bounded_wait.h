// A wait with a known limit that the calling thread is in (a command under
// its time limit, a call with a deadline), readable from other threads: the
// collection scheduler tells a cycle that waits within a limit from a stuck
// one. Times are steady-clock nanoseconds. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace agent::common {

struct BoundedWait {
  // The latest the wait under way can end; 0 between waits.
  std::atomic<int64_t> until_ns{0};
  // When the thread's last such wait ended; 0 before the first.
  std::atomic<int64_t> ended_ns{0};
};

// The calling thread's record; it lives as long as the thread.
BoundedWait* ThisThreadBoundedWait();

// Steady-clock nanoseconds now.
int64_t SteadyNanos();

// Marks the calling thread as waiting for at most `limit` while it lives.
// Not nested: an inner mark ends the outer one's record.
class BoundedWaitMark {
 public:
  explicit BoundedWaitMark(std::chrono::nanoseconds limit);
  ~BoundedWaitMark();
  BoundedWaitMark(const BoundedWaitMark&) = delete;
  BoundedWaitMark& operator=(const BoundedWaitMark&) = delete;

 private:
  BoundedWait* const wait_;
};

}  // namespace agent::common
