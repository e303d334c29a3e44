#include "funcs/load.h"

#include "cron/metric_value.h"
#include "funcs/gauges.h"
#include "toolkits/sys/loadavg.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {

CollectorResult LoadAvgMetrics() {
  auto load = sys::LoadAvg();
  if (!load.ok()) {
    ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.status().message());
    return std::nullopt;
  }
  LoadAvg1MinGauge().Set(load->Avg1min);
  LoadAvg5MinGauge().Set(load->Avg5min);
  LoadAvg15MinGauge().Set(load->Avg15min);

  const std::vector<std::string> no_tags;
  std::vector<MetricValue> out;
  out.reserve(3);
  out.push_back(NewMetricValue("sys.host.loadavg1min", "gauge", no_tags, load->Avg1min));
  out.push_back(NewMetricValue("sys.host.loadavg5min", "gauge", no_tags, load->Avg5min));
  out.push_back(NewMetricValue("sys.host.loadavg15min", "gauge", no_tags, load->Avg15min));
  return out;
}

}  // namespace agent::funcs
