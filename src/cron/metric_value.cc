#include "cron/metric_value.h"

#include <cstdio>
#include <cstdlib>

namespace agent {

double RoundOneDecimal(double value) {
  // printf rounds the exact binary value, ties to even; strtod reads it back.
  char buf[400];
  std::snprintf(buf, sizeof(buf), "%.1f", value);
  return std::strtod(buf, nullptr);
}

MetricValue NewMetricValue(const std::string& metric, const std::string& metric_type,
                           const std::vector<std::string>& tags, double value) {
  MetricValue mv;
  mv.set_metric(metric);
  mv.set_metrictype(metric_type);
  mv.set_value(RoundOneDecimal(value));
  if (!tags.empty()) {
    std::string joined;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) joined += ',';
      joined += tags[i];
    }
    mv.set_tags(std::move(joined));
  }
  return mv;
}

}  // namespace agent
