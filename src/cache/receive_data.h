// The receive queue: the only hand-over from collectors to the transport.
#pragma once

#include <cstdint>
#include <memory>

#include "cron/metric_value.h"

namespace agent::cache {

// Creates the queue with `queuelen` places and starts its consumer and the
// packaging timer of `frequency` seconds.
void InitReceiveData(int64_t queuelen, int64_t frequency);

// Puts one value into the queue, blocking while it is full.
void PutMetricValue(std::unique_ptr<MetricValue> value);

}  // namespace agent::cache
