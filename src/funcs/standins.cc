// Stand-ins for collectors not built yet: they measure nothing.
#include "funcs/collectors.h"

namespace agent::funcs {

CollectorResult ProcessMetricsSafe() { return std::vector<MetricValue>{}; }
CollectorResult AgentMetrics() { return std::vector<MetricValue>{}; }
CollectorResult AgentAddrResolution() { return std::vector<MetricValue>{}; }
CollectorResult AgentRetry() { return std::vector<MetricValue>{}; }
CollectorResult FilledDataMetrics() { return std::vector<MetricValue>{}; }
CollectorResult KernelLog() { return std::vector<MetricValue>{}; }

}  // namespace agent::funcs
