#include "funcs/top.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/file/file.h"
#include "common/text_fields.h"
#include "define/metrics.h"
#include "funcs/collectors.h"
#include "funcs/cycle_table.h"
#include "message/metric_value.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/proc_info.h"
#include "toolkits/sys/proc_match.h"
#include "toolkits/sys/ps_fields.h"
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

// A process's CPU ticks over the window.
struct Busy {
  size_t index;
  uint64_t ticks;
  int64_t rss_pages;
  std::string comm;
};

}  // namespace

double TopRound(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  return common::ParseDouble(buf).value_or(0);
}

std::vector<TopUsage> TopRowsOf(sys::ProcessTable& table,
                                const std::vector<absl::StatusOr<sys::PidStat>>& first,
                                const std::vector<absl::StatusOr<sys::PidStat>>& later,
                                absl::Duration elapsed, int32_t self, size_t limit) {
  std::vector<Busy> busy;
  busy.reserve(table.size());
  for (size_t i = 0; i < table.size() && i < first.size() && i < later.size(); ++i) {
    const int32_t pid = table.Pids()[i];
    if (pid == self || !first[i].ok() || !later[i].ok()) continue;
    if (later[i]->StartTime != first[i]->StartTime) continue;  // another process now
    const uint64_t before = first[i]->Utime + first[i]->Stime;
    const uint64_t after = later[i]->Utime + later[i]->Stime;
    busy.push_back(Busy{i, after > before ? after - before : 0, later[i]->Rss, later[i]->Comm});
  }
  std::stable_sort(busy.begin(), busy.end(),
                   [](const Busy& a, const Busy& b) { return a.ticks > b.ticks; });
  if (busy.size() > limit) busy.resize(limit);

  auto mem = sys::MemInfo();
  const double mem_total_bytes = mem.ok() ? static_cast<double>(mem->MemTotal) * 1024 : 0;
  const double seconds = absl::ToDoubleSeconds(elapsed);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  uint64_t pid_max = 32768;
  if (auto t = file::ToTrimString(sys::ProcPath("sys/kernel/pid_max")); t.ok()) {
    pid_max = common::ParseU64(*t).value_or(pid_max);
  }
  const size_t command_width = sys::TopCommandColumn(pid_max);
  std::vector<TopUsage> rows;
  rows.reserve(busy.size());
  for (const Busy& b : busy) {
    const int32_t pid = table.Pids()[b.index];
    auto status = table.StatusOf(b.index);
    if (!status.ok()) continue;  // ended since
    TopUsage row;
    row.Pid = static_cast<uint32_t>(pid);
    row.User = sys::CutToColumn(sys::UserName(status->Uid), sys::kUserColumn);
    row.Process = postProcessName(sys::CutToColumn(sys::Printable(b.comm), command_width), row.Pid);
    row.Cpu = seconds > 0 ? TopRound(static_cast<double>(b.ticks) * 100 / hz / seconds) : 0;
    row.Mem = mem_total_bytes > 0
                  ? TopRound(static_cast<double>(std::max<int64_t>(b.rss_pages, 0)) * page * 100 /
                             mem_total_bytes)
                  : 0;
    // "ls -f" lists "." and ".." too; a folder it cannot list counts 0.
    auto fds = sys::NumFDs(pid);
    row.File = fds.ok() ? static_cast<double>(*fds + 2) : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TopUsage> TopRows(sys::ProcessTable& table, absl::Duration window, int32_t self,
                              size_t limit) {
  const absl::Time t1 = table.StatsReadAt();
  absl::SleepFor(t1 + window - absl::Now());
  const absl::Time start = absl::Now();
  std::vector<absl::StatusOr<sys::PidStat>> later;
  later.reserve(table.size());
  for (int32_t pid : table.Pids()) {
    if (pid == self) {
      later.push_back(absl::NotFoundError("left out"));
      continue;
    }
    later.push_back(sys::ReadPidStat(pid));
  }
  const absl::Time t2 = start + (absl::Now() - start) / 2;
  return TopRowsOf(table, table.Stats(), later, t2 - t1, self, limit);
}

std::vector<TopUsage> TopCycle(sys::ProcessTable& table, std::optional<TopSample>* previous,
                               int32_t self, size_t limit) {
  const auto& now = table.Stats();
  const absl::Time at = table.StatsReadAt();
  std::vector<TopUsage> rows;
  if (previous->has_value() && at - (*previous)->At >= kTopWindow) {
    std::vector<absl::StatusOr<sys::PidStat>> first;
    first.reserve(table.size());
    for (int32_t pid : table.Pids()) {
      auto it = (*previous)->Stats.find(pid);
      if (it == (*previous)->Stats.end()) {
        first.push_back(absl::NotFoundError("not in the last cycle"));
        continue;
      }
      sys::PidStat s;
      s.StartTime = it->second.StartTime;
      s.Utime = it->second.Cpu;
      first.push_back(std::move(s));
    }
    rows = TopRowsOf(table, first, now, at - (*previous)->At, self, limit);
  } else {
    rows = TopRows(table, kTopWindow, self, limit);
  }
  TopSample sample;
  sample.At = at;
  for (size_t i = 0; i < table.size(); ++i) {
    if (now[i].ok()) {
      sample.Stats.emplace(table.Pids()[i],
                           TopSample::Ticks{now[i]->StartTime, now[i]->Utime + now[i]->Stime});
    }
  }
  *previous = std::move(sample);
  return rows;
}

absl::StatusOr<std::vector<TopUsage>> TopProcesses() {
  static auto* previous = new std::optional<TopSample>;
  auto table = CycleProcessTable();
  if (!table.ok()) return table.status();
  return TopCycle(**table, previous, static_cast<int32_t>(::getpid()), kTopRows);
}

std::string postProcessName(const std::string& name, uint32_t pid) {
  if (name.empty() || name.back() != '+') return name;
  auto text = file::ToString(sys::ProcPath(std::to_string(pid) + "/status"));
  if (!text.ok()) return name;
  file::LineReader lines(*text);
  while (auto line = lines.ReadLine()) {
    if (line->find("Name:") == std::string_view::npos) continue;
    std::vector<std::string_view> words;
    common::SplitFields(*line, words);
    return words.size() >= 2 ? std::string(words[1]) : name;
  }
  return name;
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
