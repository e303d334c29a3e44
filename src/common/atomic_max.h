// Raising a shared maximum without a lock. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent {

// Sets `max` to `v` when `v` is larger; a concurrent larger value is never
// lost (compare-and-swap loop).
inline void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load(std::memory_order_relaxed);
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace agent
