// The process-wide random source of start delays and retry pauses. Only
// uniformity matters here, not unpredictability. Safe from any thread.
#pragma once

#include <cstdint>

namespace agent {

// A whole number drawn uniformly from [0, n); 0 when n <= 0.
int64_t RandInt(int64_t n);

// Reseeds the process-wide source (the collector groups do so from the
// current time as they start).
void SeedRandom(uint64_t seed);

}  // namespace agent
