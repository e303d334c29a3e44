/*
 * Turns one memory reading into used, free and percentage figures for RAM and swap, then publishes
 * them. The arithmetic is kept apart from the reading, so it depends on nothing but its argument;
 * the collector feeds it, sets gauges for the RAM figures alone and returns RAM and swap as
 * metrics. A failed read yields nullopt and leaves the gauges at their last values.
 */
#include "funcs/mem.h"

#include "funcs/collectors.h"
#include "message/metric_value.h"
#include "prom/gauges.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {

MemUsage ComputeMemUsage(const sys::Mem& m) {
  // With MemTotal 16000 and MemAvailable 4000, free is 4000 and used 12000, which gives 25.0 and
  // 75.0 percent further down.
  uint64_t free = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  // The fallback sum can exceed the total on some kernels; a negative used
  // figure would wrap to an absurd value.
  uint64_t used = m.MemTotal > free ? m.MemTotal - free : 0;
  MemUsage u;
  u.Free = static_cast<double>(free);
  u.Used = static_cast<double>(used);
  // With a zero total the percentages stay at their initial 0; the guard keeps the division from
  // producing NaN or infinity.
  if (m.MemTotal != 0) {
    double total = static_cast<double>(m.MemTotal);
    u.FreePercent = RoundOneDecimal(100 * u.Free / total);
    u.UsedPercent = RoundOneDecimal(100 * u.Used / total);
  }
  u.SwapUsed = static_cast<double>(m.SwapUsed);
  u.SwapFree = static_cast<double>(m.SwapFree);
  if (m.SwapTotal != 0) {
    double total = static_cast<double>(m.SwapTotal);
    u.SwapFreePercent = RoundOneDecimal(100 * u.SwapFree / total);
    u.SwapUsedPercent = RoundOneDecimal(100 * u.SwapUsed / total);
  }
  return u;
}

CollectorResult MemMetrics() {
  auto mem = sys::MemInfo();
  if (!mem.ok()) {
    ERROR("[funcs][MemMetrics] get memory info failed:", mem.status().message());
    return std::nullopt;
  }
  MemUsage u = ComputeMemUsage(*mem);

  prom::MemoryUsedGauge().Set(u.Used);
  prom::MemoryFreeGauge().Set(u.Free);
  prom::MemoryUsedPercentGauge().Set(u.UsedPercent);
  prom::MemoryFreePercentGauge().Set(u.FreePercent);
  prom::RegisterMemoryGauges();

  const std::vector<std::string> no_tags;
  std::vector<MetricValue> out;
  out.reserve(8);
  out.push_back(NewMetricValue("sys.host.memory.used", "gauge", no_tags, u.Used));
  out.push_back(NewMetricValue("sys.host.memory.free", "gauge", no_tags, u.Free));
  out.push_back(NewMetricValue("sys.host.memory.swap.used", "gauge", no_tags, u.SwapUsed));
  out.push_back(NewMetricValue("sys.host.memory.swap.free", "gauge", no_tags, u.SwapFree));
  out.push_back(NewMetricValue("sys.host.memory.free.percent", "gauge", no_tags, u.FreePercent));
  out.push_back(NewMetricValue("sys.host.memory.used.percent", "gauge", no_tags, u.UsedPercent));
  out.push_back(
      NewMetricValue("sys.host.memory.swap.free.percent", "gauge", no_tags, u.SwapFreePercent));
  out.push_back(
      NewMetricValue("sys.host.memory.swap.used.percent", "gauge", no_tags, u.SwapUsedPercent));
  return out;
}

}  // namespace agent::funcs
