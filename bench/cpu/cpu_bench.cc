// Cost of the CPU sampler and collector beside the floor (reading /proc/stat
// into memory and nothing else), and of rendering the exposition registry.
// Prints the ratios to the floor at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "common/file/file.h"
#include "funcs/collectors.h"
#include "funcs/cpu.h"
#include "prom/gauges.h"
#include "prom/registry.h"
#include "toolkits/sys/paths.h"

namespace {

using namespace agent;

void BM_ReadProcStatFloor(benchmark::State& state) {
  const std::string path = sys::ProcPath("stat");
  for (auto _ : state) {
    auto text = file::ToString(path);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReadProcStatFloor);

void BM_UpdateCpuStat(benchmark::State& state) {
  for (auto _ : state) {
    auto s = funcs::UpdateCpuStat();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_UpdateCpuStat);

// Two live samples at least one jiffy apart, so no CPU is skipped.
void PrepareHistory() {
  funcs::ResetCpuHistoryForTest();
  (void)funcs::UpdateCpuStat();
  uint64_t first = funcs::GetProcStats()[0]->Cpus.at("cpu")->Total;
  for (int i = 0; i < 1000000; ++i) {
    (void)funcs::UpdateCpuStat();
    if (funcs::GetProcStats()[0]->Cpus.at("cpu")->Total != first) break;
  }
}

void BM_CpuMetrics(benchmark::State& state) {
  PrepareHistory();
  for (auto _ : state) {
    auto r = funcs::CpuMetrics();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CpuMetrics);

// The registry as this host fills it: CPU gauges from a real collection and
// plausible disk, file-system, network, load and memory series.
void BM_RenderRegistry(benchmark::State& state) {
  prom::RegisterGauges();
  prom::RegisterMemoryGauges();
  PrepareHistory();
  (void)funcs::CpuMetrics();
  for (const char* dev : {"sda", "sdb"}) {
    prom::DiskIoReadRequestsGauge().WithLabelValues({dev}).Set(12.5);
    prom::DiskIoWriteRequestsGauge().WithLabelValues({dev}).Set(3);
    prom::DiskIoUtilGauge().WithLabelValues({dev}).Set(0.75);
    prom::DiskIoReadBytesGauge().WithLabelValues({dev}).Set(123456);
    prom::DiskIoWriteBytesGauge().WithLabelValues({dev}).Set(654321);
  }
  for (auto [dev, mount] : {std::pair{"/dev/sda1", "/"}, std::pair{"/dev/sda2", "/home"},
                            std::pair{"/dev/sdb1", "/data"}}) {
    for (prom::GaugeVec* g :
         {&prom::DiskDfFreeGauge(), &prom::DiskDfUsedGauge(), &prom::DiskDfFreePercentGauge(),
          &prom::DiskDfUsedPercentGauge(), &prom::DiskInodesFreeGauge(),
          &prom::DiskInodesUsedGauge(), &prom::DiskInodesFreePercentGauge(),
          &prom::DiskInodesUsedPercentGauge()}) {
      g->WithLabelValues({dev, mount}).Set(42.42);
    }
  }
  for (const char* iface : {"eth0", "eth1"}) {
    prom::NetInBytesGauge().WithLabelValues({iface}).Set(1e6);
    prom::NetOutBytesGauge().WithLabelValues({iface}).Set(2e6);
    prom::NetInPercentGauge().WithLabelValues({iface}).Set(0.1);
    prom::NetOutPercentGauge().WithLabelValues({iface}).Set(0.2);
  }
  prom::LoadAvg1MinGauge().Set(0.5);
  prom::LoadAvg5MinGauge().Set(0.4);
  prom::LoadAvg15MinGauge().Set(0.3);
  prom::MemoryUsedGauge().Set(1024);
  prom::TransferConnectionsCreateGauge().WithLabelValues({"TransferCreate"}).Set(2);
  prom::HeartbeatConnectionsCreateGauge().WithLabelValues({"HbsCreate"}).Set(1);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = prom::Render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderRegistry)->Unit(benchmark::kMicrosecond);

// Remembers the CPU time per iteration of every run for the ratios (CPU
// time, because the machine is shared and wall time is noisy).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0)
        ns_[r.benchmark_name()] =
            r.GetAdjustedCPUTime() * (r.time_unit == benchmark::kMicrosecond ? 1000.0 : 1.0);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.ns_;
  double floor = ns["BM_ReadProcStatFloor"];
  if (floor > 0) {
    std::printf("\nCPU time per call\nfloor (read /proc/stat): %.1f us\n", floor / 1000);
    std::printf("UpdateCpuStat / floor:   %.2fx (goal <= 2x)\n", ns["BM_UpdateCpuStat"] / floor);
    std::printf("CpuMetrics / floor:      %.2fx\n", ns["BM_CpuMetrics"] / floor);
  }
  if (ns.count("BM_RenderRegistry")) {
    std::printf("registry render:         %.1f us per render\n", ns["BM_RenderRegistry"] / 1000);
  }
  benchmark::Shutdown();
  return 0;
}
