// A collector's figures as a table: each row pairs the catalogue constant of
// define/, the gauge the exposition shows (none when null) and how the value
// is taken from the collector's parsed record. Constant data; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "define/metrics.h"
#include "message/metric_value.h"
#include "prom/registry.h"

namespace agent::funcs {

template <typename Sample, typename GaugeT = prom::GaugeVec>
struct Figure {
  const define::Metric* metric;
  GaugeT& (*gauge)();
  double (*value)(const Sample&);
};

// Appends one "gauge" value per row, in row order, tagged `tags`.
template <typename Sample, typename GaugeT>
void AppendFigures(std::span<const Figure<Sample, GaugeT>> rows, const Sample& s,
                   const std::vector<std::string>& tags, std::vector<MetricValue>* out) {
  for (const auto& row : rows) {
    out->push_back(NewMetricValue(std::string(row.metric->Name), "gauge", tags, row.value(s)));
  }
}

// Sets the gauge of every row that has one to its value, under `labels`.
template <typename Sample>
void SetGauges(std::span<const Figure<Sample>> rows, const Sample& s,
               std::span<const std::string_view> labels) {
  for (const auto& row : rows) {
    if (row.gauge != nullptr) row.gauge().WithLabelValues(labels).Set(row.value(s));
  }
}

}  // namespace agent::funcs
