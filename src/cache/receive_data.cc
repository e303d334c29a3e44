#include "cache/receive_data.h"

#include <atomic>

namespace agent::cache {
namespace {
std::atomic<int64_t> drained{0};
}  // namespace

// Until batching lands the queue's consumer only counts what it drains.
void InitReceiveData(int64_t, int64_t) {}

void PutMetricValue(std::unique_ptr<MetricValue> value) {
  if (value) drained.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace agent::cache
