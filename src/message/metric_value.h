// The metric value record and the constructor every collector uses.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "telvar3.pb.h"

namespace agent {

using MetricValue = telvar3::TransferRequest_MetricValue;

// A collector's result: nullopt when it could not measure, otherwise the
// values (possibly none).
using CollectorResult = std::optional<std::vector<MetricValue>>;
using CollectorFunc = CollectorResult (*)();

// Value rounded through "%.1f" (exact binary value, ties to even), tags
// joined with ",". Endpoint, Timestamp and Frequency are left empty.
MetricValue NewMetricValue(const std::string& metric, const std::string& metric_type,
                           const std::vector<std::string>& tags, double value);

// The "%.1f" rounding alone.
double RoundOneDecimal(double value);

}  // namespace agent
