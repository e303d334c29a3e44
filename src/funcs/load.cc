/*
 * Reads the three load averages once, sets their gauges and returns the same values as metrics.
 * Both outputs walk one table, kLoad, so a row added there reaches the gauges and the metric list
 * alike; a failed read returns nullopt before a gauge is touched.
 */
#include "funcs/load.h"

#include "funcs/figure.h"
#include "message/metric_value.h"
#include "prom/gauges.h"
#include "toolkits/sys/loadavg.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

constexpr Figure<sys::Loadavg, prom::Gauge> kLoad[] = {
    {&define::LoadAvg1Min, prom::LoadAvg1MinGauge, [](const sys::Loadavg& l) { return l.Avg1min; }},
    {&define::LoadAvg5Min, prom::LoadAvg5MinGauge, [](const sys::Loadavg& l) { return l.Avg5min; }},
    {&define::LoadAvg15Min, prom::LoadAvg15MinGauge,
     [](const sys::Loadavg& l) { return l.Avg15min; }},
};

}  // namespace

CollectorResult LoadAvgMetrics() {
  auto load = sys::LoadAvg();
  if (!load.ok()) {
    ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.status().message());
    return std::nullopt;
  }
  for (const auto& row : kLoad) row.gauge().Set(row.value(*load));

  std::vector<MetricValue> out;
  out.reserve(std::size(kLoad));
  AppendFigures<sys::Loadavg, prom::Gauge>(kLoad, *load, {}, &out);
  return out;
}

}  // namespace agent::funcs
