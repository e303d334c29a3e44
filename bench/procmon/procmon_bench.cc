// CPU time of one process-monitor cycle with 10 entries on the live host,
// against the floor of reading /proc/<pid>/cmdline and stat of every process
// once. Goal: the cycle within 2x of the floor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "funcs/procmon.h"
#include "toolkits/sys/proc_info.h"
#include "zorvik/log/logger.h"

namespace {

using agent::funcs::ProcessMonitor;

std::vector<telvar3::MonitorProcess> TenEntries() {
  // A mix that matches a few host processes and misses the rest.
  const std::pair<const char*, int> names[] = {
      {"bash", 1}, {"sshd", 1},     {"systemd", 1}, {"cron", 1},  {"nope-a", 1},
      {"java", 2}, {"--config", 2}, {"nope-b", 2},  {"sleep", 1}, {"python3", 1}};
  std::vector<telvar3::MonitorProcess> out;
  for (auto [n, t] : names) {
    auto& e = out.emplace_back();
    e.set_processname(n);
    e.set_processtype(t);
  }
  return out;
}

void BM_Floor(benchmark::State& state) {
  size_t procs = 0;
  for (auto _ : state) {
    auto pids = agent::sys::Pids();
    procs = pids->size();
    for (int32_t pid : *pids) {
      benchmark::DoNotOptimize(agent::sys::Cmdline(pid));
      benchmark::DoNotOptimize(agent::sys::ReadPidStat(pid));
    }
  }
  state.counters["processes"] = static_cast<double>(procs);
}
BENCHMARK(BM_Floor)->MeasureProcessCPUTime()->UseRealTime();

void BM_Cycle(benchmark::State& state) {
  ProcessMonitor mon;
  const auto list = TenEntries();
  size_t values = 0;
  for (auto _ : state) {
    auto procs = agent::funcs::ListHostProcesses();
    values = mon.Cycle(list, *procs).size();
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_Cycle)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As in the agent: no lock-order graph on every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The agent's usual level, into a scratch folder.
  char dir[] = "/tmp/procmon-bench-XXXXXX";
  if (!agent::log::InitLogger(::mkdtemp(dir), "bench_", ".log", 50, "INFO").ok()) std::abort();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
