/*
 * Reports CPU, memory and open-file gauges for the busiest processes by running shell commands.
 * TopProcesses takes the "top" snapshot, and ParseTop passes each selected row to TopRow, which
 * counts descriptors, converts the figures and repairs a shortened name. Top then emits the rows
 * kept, each with its own tag. A bad row is dropped alone; only a failed snapshot makes the
 * collector return nullopt.
 */
#include "funcs/top.h"

#include <algorithm>
#include <optional>

#include "define/metrics.h"
#include "funcs/collectors.h"
#include "message/metric_value.h"
#include "plugins/cmd.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

constexpr define::Metric kTopCpu{"sys.host.topprocess.cpu.usage", "TOP进程cpu使用率",
                                 "top process cpu usage"};
constexpr define::Metric kTopMem{"sys.host.topprocess.memory.usage", "TOP进程内存使用率",
                                 "top process memory usage"};
constexpr define::Metric kTopFile{"sys.host.topprocess.open.file", "TOP进程打开文件数",
                                  "top process open file"};

struct TopFigure {
  const define::Metric* metric;
  double TopUsage::*value;
};
constexpr TopFigure kTopFigures[] = {
    {&kTopCpu, &TopUsage::Cpu},
    {&kTopMem, &TopUsage::Mem},
    {&kTopFile, &TopUsage::File},
};

// Applies to each command separately. One snapshot plus two commands for each of five rows is 11
// commands, so the limits can add up to 55 s.
constexpr absl::Duration kTopLimit = absl::Seconds(5);

void LogParseError(const absl::Status& err) { ERROR("[sys][top] strconv.ParseFloat failed:", err); }

// The path under the proc root, shell-quoted only when the root needs it.
std::string ProcArg(std::string_view rel) { return plugins::ShellQuote(sys::ProcPath(rel)); }

// One attempted row, or nothing when it is dropped.
std::optional<TopUsage> TopRow(const TopRowText& r) {
  // The pid goes into a shell line: nothing but digits may pass.
  if (absl::Status st = CheckTopPid(r.Pid); !st.ok()) {
    LogParseError(st);
    return std::nullopt;
  }
  auto count = plugins::RunCmdKeepOutput("ls -f " + ProcArg(std::string(r.Pid) + "/fd/") + "|wc -l",
                                         kTopLimit, "[sys][Top]");
  if (!count.ok()) return std::nullopt;
  auto row = TopRowFigures(r, *count);
  if (!row.ok()) {
    LogParseError(row.status());
    return std::nullopt;
  }
  // Done last, so that the extra lookup is not spent on a row whose numbers do not parse.
  row->Process = postProcessName(row->Process, row->Pid);
  return *std::move(row);
}

}  // namespace

std::vector<TopUsage> ParseTop(std::string_view out) {
  std::vector<TopUsage> rows;
  for (const TopRowText& r : SelectTopRows(out)) {
    if (auto row = TopRow(r)) rows.push_back(std::move(*row));
  }
  return rows;
}

absl::StatusOr<std::vector<TopUsage>> TopProcesses() {
  auto out = plugins::RunCmdKeepOutput(std::string(kTopCmd), kTopLimit, "[sys][Top]");
  if (!out.ok()) return out.status();
  return ParseTop(*out);
}

std::string postProcessName(const std::string& name, uint32_t pid) {
  // Only a trailing "+" costs a command; a name such as "nginx" returns at once.
  if (name.empty() || name.back() != '+') return name;
  const std::string line =
      "grep 'Name:' " + ProcArg(std::to_string(pid) + "/status") + " |awk '{print $2}'";
  auto out = plugins::RunCmdKeepOutput(line, kTopLimit, "[sys][postProcessName]");
  if (!out.ok()) return name;
  std::string full = *out;
  // awk ends its output with a newline, which would otherwise end up inside the process tag.
  full.erase(std::remove(full.begin(), full.end(), '\n'), full.end());
  // A process that ended since the snapshot leaves no Name line, so the shortened name is kept.
  return full.empty() ? name : full;
}

CollectorResult Top() {
  auto rows = TopProcesses();
  if (!rows.ok()) {
    ERROR("[funcs][Top] get top5 info failed:", rows.status());
    return std::nullopt;
  }
  std::vector<MetricValue> out;
  out.reserve(rows->size() * std::size(kTopFigures));
  for (const TopUsage& row : *rows) {
    // One string holds all three pairs, such as "pid=812,process=nginx,user=root", and the row's
    // three values share it.
    const std::vector<std::string> tags = {"pid=" + std::to_string(row.Pid) +
                                           ",process=" + row.Process + ",user=" + row.User};
    for (const auto& fig : kTopFigures) {
      out.push_back(NewMetricValue(std::string(fig.metric->Name), "gauge", tags, row.*fig.value));
    }
  }
  return out;
}

}  // namespace agent::funcs
