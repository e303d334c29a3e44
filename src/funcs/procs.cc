#include "funcs/procs.h"

#include <string>

#include "define/metrics.h"
#include "funcs/collectors.h"
#include "funcs/cycle_table.h"
#include "message/metric_value.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

// ProcessStatusMetricMap: the reported state letters.
struct StateFigure {
  char letter;
  const define::Metric* metric;
};
constexpr StateFigure kProcessStatusMetricMap[] = {
    {'R', &define::ProcCountStatusR},
    {'D', &define::ProcCountStatusD},
    {'S', &define::ProcCountStatusS},
    {'Z', &define::ProcCountStatusZ},
};

struct ThreadFigure {
  const define::Metric* metric;
  double sys::Process::*value;
};
constexpr ThreadFigure kThreadFigures[] = {
    {&define::ProcCountUsedPercent, &sys::Process::UsedPercent},
    {&define::ProcTotalCount, &sys::Process::Count},
};

// The children of kthreadd are the kernel's own threads.
constexpr int32_t kKthreaddPid = 2;

}  // namespace

absl::StatusOr<std::map<char, double>> CountProcessStates() {
  auto table = CycleProcessTable();
  if (!table.ok()) {
    ERRORF("[ProcessStatus] get all process info failed, err: %s",
           std::string(table.status().message()).c_str());
    return table.status();
  }
  const auto& stats = (*table)->Stats();
  std::map<char, double> counts;
  for (size_t i = 0; i < stats.size(); ++i) {
    const int32_t pid = (*table)->Pids()[i];
    const auto& stat = stats[i];
    if (stat.ok() && stat->Ppid == kKthreaddPid) {
      DEBUGF("[processStatus] kernel process {\"pid\":%d}", pid);
      continue;
    }
    if (!stat.ok() || stat->State == 0) {
      ERRORF("[processStatus] get process status failed, err: %s",
             stat.ok() ? "empty state" : std::string(stat.status().message()).c_str());
      continue;
    }
    counts[stat->State] += 1;
  }
  return counts;
}

CollectorResult ProcessStatus() {
  auto counts = CountProcessStates();
  if (!counts.ok()) return std::nullopt;
  std::vector<MetricValue> out;
  out.reserve(std::size(kProcessStatusMetricMap));
  for (const auto& f : kProcessStatusMetricMap) {
    auto it = counts->find(f.letter);
    out.push_back(NewMetricValue(std::string(f.metric->Name), "gauge", {},
                                 it == counts->end() ? 0 : it->second));
  }
  return out;
}

CollectorResult ProcessPercent() {
  auto table = CycleProcessTable();
  if (!table.ok()) ERRORF("[sys][ProcessPercentThread] read file /proc/ error");
  auto p = table.ok() ? sys::ProcessPercentThread(**table)
                      : absl::StatusOr<sys::Process>(table.status());
  if (!p.ok()) {
    ERROR("[funcs][ProcessPercent] get process percent failed:", p.status());
    return std::nullopt;
  }
  std::vector<MetricValue> out;
  out.reserve(std::size(kThreadFigures));
  for (const auto& f : kThreadFigures) {
    out.push_back(NewMetricValue(std::string(f.metric->Name), "gauge", {}, (*p).*f.value));
  }
  return out;
}

}  // namespace agent::funcs
