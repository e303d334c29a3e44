// Stand-ins for collectors not built yet: they measure nothing.
#include "funcs/collectors.h"

namespace agent::funcs {

CollectorResult PortMetrics() { return std::vector<MetricValue>{}; }
CollectorResult ProcessMetricsSafe() { return std::vector<MetricValue>{}; }
CollectorResult ProcessStatus() { return std::vector<MetricValue>{}; }
CollectorResult Top() { return std::vector<MetricValue>{}; }
CollectorResult SocketStatSummaryMetrics() { return std::vector<MetricValue>{}; }
CollectorResult AgentMetrics() { return std::vector<MetricValue>{}; }
CollectorResult ProcessPercent() { return std::vector<MetricValue>{}; }
CollectorResult AgentAddrResolution() { return std::vector<MetricValue>{}; }
CollectorResult AgentRetry() { return std::vector<MetricValue>{}; }
CollectorResult FilledDataMetrics() { return std::vector<MetricValue>{}; }
CollectorResult KernelLog() { return std::vector<MetricValue>{}; }
CollectorResult OpenFileNum() { return std::vector<MetricValue>{}; }

}  // namespace agent::funcs
