#include "funcs/top.h"

#include <algorithm>
#include <optional>

#include "common/file/file.h"
#include "cron/metric_value.h"
#include "define/metrics.h"
#include "funcs/collectors.h"
#include "funcs/strconv.h"
#include "plugins/cmd.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/text_fields.h"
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

constexpr absl::Duration kTopLimit = absl::Seconds(5);
constexpr int kTopRows = 5;
// Field positions (0-based) of a "top -b" row.
constexpr size_t kPidField = 0, kUserField = 1, kCpuField = 8, kMemField = 9, kCommandField = 11;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void LogParseError(const absl::Status& err) { ERROR("[sys][top] strconv.ParseFloat failed:", err); }

// The path under the proc root, shell-quoted only when the root needs it.
std::string ProcArg(std::string_view rel) { return plugins::ShellQuote(sys::ProcPath(rel)); }

// One attempted row, or nothing when it is dropped.
std::optional<TopUsage> TopRow(const std::vector<std::string_view>& f) {
  const std::string pid_text(f[kPidField]);
  // The pid goes into a shell line: nothing but digits may pass.
  if (!AllDigits(pid_text)) {
    LogParseError(absl::InvalidArgumentError("strconv.ParseFloat: parsing \"" + pid_text +
                                             "\": invalid syntax"));
    return std::nullopt;
  }
  auto count = plugins::RunCmdKeepOutput("ls -f " + ProcArg(pid_text + "/fd/") + "|wc -l",
                                         kTopLimit, "[sys][Top]");
  if (!count.ok()) return std::nullopt;
  auto file = ParseFloat(sys::TrimSpace(*count));
  auto pid = ParseFloat(pid_text);
  auto cpu = ParseFloat(f[kCpuField]);
  auto mem = ParseFloat(f[kMemField]);
  for (const auto* v : {&file, &pid, &cpu, &mem}) {
    if (!v->ok()) {
      LogParseError(v->status());
      return std::nullopt;
    }
  }
  TopUsage row;
  row.Pid = static_cast<uint32_t>(*pid);
  row.User = std::string(f[kUserField]);
  row.Cpu = *cpu;
  row.Mem = *mem;
  row.File = *file;
  row.Process = postProcessName(std::string(f[kCommandField]), row.Pid);
  return row;
}

}  // namespace

std::vector<TopUsage> ParseTop(std::string_view out) {
  std::vector<TopUsage> rows;
  file::LineReader lines(out);
  bool header = false;
  int attempts = 0;
  std::vector<std::string_view> f;
  while (auto line = lines.ReadLine()) {
    if (!header) {
      header = line->find("PID USER") != std::string_view::npos;
      continue;
    }
    if (attempts >= kTopRows) break;
    sys::SplitFields(*line, f);
    if (f.size() < 12 || f[kCommandField] == "top") continue;
    ++attempts;
    if (auto row = TopRow(f)) rows.push_back(std::move(*row));
  }
  return rows;
}

absl::StatusOr<std::vector<TopUsage>> TopProcesses() {
  auto out = plugins::RunCmdKeepOutput(std::string(kTopCmd), kTopLimit, "[sys][Top]");
  if (!out.ok()) return out.status();
  return ParseTop(*out);
}

std::string postProcessName(const std::string& name, uint32_t pid) {
  if (name.empty() || name.back() != '+') return name;
  const std::string line = "grep 'Name:' " + ProcArg(std::to_string(pid) + "/status") +
                           " |awk '{print $2}'";
  auto out = plugins::RunCmdKeepOutput(line, kTopLimit, "[sys][postProcessName]");
  if (!out.ok()) return name;
  std::string full = *out;
  full.erase(std::remove(full.begin(), full.end(), '\n'), full.end());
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
    const std::vector<std::string> tags = {"pid=" + std::to_string(row.Pid) +
                                           ",process=" + row.Process + ",user=" + row.User};
    for (const auto& fig : kTopFigures) {
      out.push_back(NewMetricValue(std::string(fig.metric->Name), "gauge", tags, row.*fig.value));
    }
  }
  return out;
}

}  // namespace agent::funcs
