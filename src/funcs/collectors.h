// The collector functions of the scheduler's table. Each is called only in
// its own group's cycles, one cycle at a time, on a collector-pool thread.
#pragma once

#include "message/metric_value.h"

namespace agent::funcs {

CollectorResult PortMetrics();
CollectorResult ProcessMetricsSafe();
CollectorResult ProcessStatus();
CollectorResult IOStatsMetrics();
CollectorResult Top();
CollectorResult SocketStatSummaryMetrics();
CollectorResult LoadAvgMetrics();
CollectorResult MemMetrics();
CollectorResult CpuMetrics();
CollectorResult NetMetrics();
CollectorResult DfMetrics();
CollectorResult AgentMetrics();
CollectorResult ProcessPercent();
CollectorResult AgentAddrResolution();
CollectorResult AgentRetry();
CollectorResult FilledDataMetrics();
CollectorResult KernelLog();
CollectorResult OpenFileNum();

}  // namespace agent::funcs
