/*
 * Runs the collector groups once and renders what they returned as an aligned text table.
 * RunGroupsOnce builds its own group table, takes two rounds of samples around a sleep and then
 * calls the collectors on its own thread. While one of them runs, a thread-local pointer leads
 * CaptureLogLine to a record on RunCollector's stack, and that record supplies the reason when no
 * result comes back. The samples must precede the collectors, which read the histories the
 * samplers fill. RenderOneShot works on the finished list alone.
 */
#include "cron/one_shot.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "common/json.h"
#include "cron/scheduler.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "funcs/net.h"
#include "funcs/proc_cpu.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::cron {
namespace {

// The lines logged on this thread while one of its collectors runs.
struct Captured {
  std::string last_error;
  std::string last_warn;
};
// Null except while RunCollector is inside a collector on this thread, so lines logged by other
// threads, such as the process samplers, are dropped.
thread_local Captured* capturing = nullptr;

std::string WithoutNewline(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

// The first samples of every history sampler; the process samplers measure
// over windows of their own, on threads of their own.
std::vector<std::thread> TakeFirstSamples() {
  (void)sys::KernelRelease();
  (void)funcs::UpdateCpuStat();
  (void)funcs::UpdateDiskStats();
  (void)funcs::UpdateIfStats();
  // Started last, so that their measuring windows overlap the caller's sleep instead of adding to
  // it.
  std::vector<std::thread> process_samplers;
  process_samplers.emplace_back([] { funcs::UpdateProcessStat(); });
  process_samplers.emplace_back([] { funcs::UpdateCommonProcessStat(); });
  return process_samplers;
}

void TakeSecondSamples() {
  (void)funcs::UpdateCpuStat();
  (void)funcs::UpdateDiskStats();
  (void)funcs::UpdateIfStats();
}

OneShotCollector RunCollector(int group, const NamedFunc& f) {
  OneShotCollector out;
  out.group = group;
  out.name = f.name;
  Captured captured;
  capturing = &captured;
  CollectorResult result;
  try {
    result = f.fn();
  } catch (const std::exception& e) {
    captured.last_error = std::string("failed: ") + e.what();
  } catch (...) {
    captured.last_error = "failed";
  }
  // Cleared before any return, because the record it points to dies with this call.
  capturing = nullptr;
  if (!result) {
    // An ERROR line wins even when a WARN line came after it; a thrown exception has already
    // replaced the captured ERROR text.
    out.reason = !captured.last_error.empty()  ? captured.last_error
                 : !captured.last_warn.empty() ? captured.last_warn
                                               : "could not measure";
    return out;
  }
  out.measured = true;
  for (const MetricValue& v : *result) out.values.push_back({v.metric(), v.tags(), v.value()});
  return out;
}

std::string ValueText(double v) {
  std::string s;
  if (json::AppendNumber(v, &s)) return s;
  return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

void CaptureLogLine(log::Level level, std::string_view line) {
  Captured* c = capturing;
  if (c == nullptr) return;
  if (level == log::kError) c->last_error = WithoutNewline(line);
  if (level == log::kWarn) c->last_warn = WithoutNewline(line);
}

std::vector<OneShotCollector> RunGroupsOnce(const config::GlobalConfig& cfg, int only,
                                            std::chrono::milliseconds rate_window) {
  const std::vector<FuncsAndInterval> groups = BuildGroups(cfg);
  std::vector<std::thread> process_samplers = TakeFirstSamples();
  std::this_thread::sleep_for(rate_window);
  TakeSecondSamples();
  // Joined before the collectors run, so the process samples are complete; destroying a joinable
  // std::thread would end the process.
  for (std::thread& t : process_samplers) t.join();

  std::vector<OneShotCollector> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    const int number = static_cast<int>(g) + 1;
    if (only != 0 && only != number) continue;
    for (const NamedFunc& f : groups[g].Fs) out.push_back(RunCollector(number, f));
  }
  return out;
}

std::string RenderOneShot(const std::vector<OneShotCollector>& collectors) {
  struct Row {
    std::vector<std::string> cells;
  };
  std::vector<Row> rows;
  for (const OneShotCollector& c : collectors) {
    const std::string group = std::to_string(c.group);
    if (!c.measured) {
      rows.push_back({{group, c.name, "error: " + c.reason}});
    } else if (c.values.empty()) {
      rows.push_back({{group, c.name, "(no values)"}});
    }
    for (const OneShotValue& v : c.values) {
      rows.push_back(
          {{group, c.name, v.metric, v.tags.empty() ? "-" : v.tags, ValueText(v.value)}});
    }
  }
  // Every column but the last of a row is padded to the widest cell of the
  // rows that continue after it.
  std::vector<size_t> width(4, 0);
  for (const Row& r : rows) {
    // The last cell is left out, so a long error text in the third column does not widen the
    // metric column.
    for (size_t i = 0; i + 1 < r.cells.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], r.cells[i].size());
    }
  }
  std::string text;
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.cells.size(); ++i) {
      text += r.cells[i];
      if (i + 1 == r.cells.size()) break;
      // Cannot underflow, since this cell was counted in the width. With width 8, a cell of 3
      // bytes gets 6 spaces.
      text.append(width[i] - r.cells[i].size() + 1, ' ');
    }
    text += '\n';
  }
  return text;
}

}  // namespace agent::cron
