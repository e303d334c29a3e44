/*
 * Turns the resend buffer's totals into metric families by walking one fixed table, in which a row
 * pairs a metric's texts with the function that picks its figure. Describe and Collect both loop
 * over that table, so a new row appears in the two of them without further change. Collect first
 * takes one set of totals per directory and then renders the rows from it, so the buffer is asked
 * once per directory and not once per metric.
 */
#include "cache/resend_metrics.h"

#include <optional>
#include <span>
#include <string_view>

#include "config/config.h"

namespace agent::cache {
namespace {

struct Info {
  std::string_view name;
  std::string_view help;
  std::string_view type;
  // A lambda without captures converts to this plain pointer, which lets the table stay constexpr.
  double (*value)(const ResendTotals&);
};

// In the agent's own namespace and subsystem, as the host gauges.
constexpr Info kInfos[] = {
    {"sys_host_resend_files", "resend files in the directory", "gauge",
     [](const ResendTotals& t) { return static_cast<double>(t.files); }},
    {"sys_host_resend_bytes", "bytes of the resend files in the directory", "gauge",
     [](const ResendTotals& t) { return static_cast<double>(t.bytes); }},
    {"sys_host_resend_oldest_value_age_seconds",
     "seconds since the time stamp of the oldest value in the directory, 0 when it holds none",
     "gauge", [](const ResendTotals& t) { return static_cast<double>(t.oldest_age); }},
    {"sys_host_resend_values_stored_total", "values appended to the directory since start",
     "counter", [](const ResendTotals& t) { return static_cast<double>(t.stored); }},
    {"sys_host_resend_values_replayed_total",
     "values of the directory delivered by replay since start", "counter",
     [](const ResendTotals& t) { return static_cast<double>(t.replayed); }},
    {"sys_host_resend_values_lost_total",
     "values of the directory given up since start: expired unread, undecodable, removed by "
     "someone else, or refused by the disk",
     "counter", [](const ResendTotals& t) { return static_cast<double>(t.lost); }},
    {"sys_host_resend_replay_running",
     "1 while the replay loop of the directory is working through its files, else 0", "gauge",
     [](const ResendTotals& t) { return t.replaying ? 1.0 : 0.0; }},
};

// Label text already in its rendered form; the value inside the quotes must match main_key_, and
// that of kGrayLabels must match gray_key_.
constexpr std::string_view kMainLabels = "{dir=\"main\"}";
constexpr std::string_view kGrayLabels = "{dir=\"gray\"}";

}  // namespace

void ResendCollector::Describe(std::vector<std::string>* names) const {
  for (const Info& i : kInfos) names->emplace_back(i.name);
}

void ResendCollector::Collect(std::vector<prom::Family>* out) const {
  // An empty optional means that the directory is not configured or that the buffer returned no
  // totals for it, which differs from totals of zero.
  std::optional<ResendTotals> main, gray;
  for (const auto& [label, path] : ResendDirs(*config::Config())) {
    (label == "gray" ? gray : main) = buffer_->Totals(path);
  }
  // Without this return, families with no series would be added.
  if (!main && !gray) return;
  for (const Info& i : kInfos) {
    prom::Family f{i.name, i.help, i.type, {}};
    // Both directories go into the same family, so its name, help and type are given once per
    // metric.
    if (main) f.series.push_back(prom::Series{kMainLabels, main_key_, i.value(*main)});
    if (gray) f.series.push_back(prom::Series{kGrayLabels, gray_key_, i.value(*gray)});
    out->push_back(std::move(f));
  }
}

}  // namespace agent::cache
