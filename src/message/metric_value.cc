#include "message/metric_value.h"

#include <cstdio>
#include <cstdlib>

#include "common/utf8.h"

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
  // Names read from the host (mount points, devices, interfaces) may hold
  // bytes of a legacy encoding; the wire and the resend files take UTF-8.
  mv.set_metric(metric);
  utf8::Repair(mv.mutable_metric());
  mv.set_metrictype(metric_type);
  mv.set_value(RoundOneDecimal(value));
  if (!tags.empty()) {
    std::string joined;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) joined += ',';
      joined += tags[i];
    }
    utf8::Repair(&joined);
    mv.set_tags(std::move(joined));
  }
  return mv;
}

}  // namespace agent
