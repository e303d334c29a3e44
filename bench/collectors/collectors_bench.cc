// Cost per call of each collector and history sampler beside its floor: the
// bare reads of the kernel files (and statfs calls) it cannot avoid. Prints
// the ratio of each to its floor after the usual table. Goal: within 2x.
#include <sys/statfs.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "common/file/file.h"
#include "common/text_fields.h"
#include "config/config.h"
#include "funcs/collectors.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/net.h"
#include "toolkits/sys/paths.h"

namespace agent {
namespace {

// The benchmarks come in pairs, a floor and a call measured against it, and only their names link
// the two. The floors go through ReadWhole or statfs, the calls through funcs; the two history
// benchmarks build their samples before the timed loop, so only Collect is measured. Configuration
// must be set before the run, because the mount list depends on it. RatioReporter stores the CPU
// time of each run by name while the library reports it, then divides the pairs once all runs are
// over.
void ReadWhole(const std::string& path) {
  // The status is not checked: a read that fails still counts with the time it took.
  auto text = file::ToString(path);
  benchmark::DoNotOptimize(text);
}

void BM_FloorMeminfo(benchmark::State& state) {
  for (auto _ : state) ReadWhole("/proc/meminfo");
}
BENCHMARK(BM_FloorMeminfo);

void BM_MemMetrics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(funcs::MemMetrics());
}
BENCHMARK(BM_MemMetrics);

void BM_FloorLoadavg(benchmark::State& state) {
  for (auto _ : state) ReadWhole("/proc/loadavg");
}
BENCHMARK(BM_FloorLoadavg);

void BM_LoadAvgMetrics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(funcs::LoadAvgMetrics());
}
BENCHMARK(BM_LoadAvgMetrics);

// The mounts the benchmark configuration selects, found once.
std::vector<std::string> SelectedMountPoints() {
  std::vector<std::string> out;
  auto mounts = funcs::ListMountPoint();
  if (mounts.ok()) {
    for (const auto& m : *mounts) out.push_back(m.MountPoint);
  }
  return out;
}

void BM_FloorDf(benchmark::State& state) {
  // Found before the loop, so the cost of listing mounts stays out of the floor.
  const auto points = SelectedMountPoints();
  for (auto _ : state) {
    ReadWhole("/proc/mounts");
    for (const auto& p : points) {
      struct statfs st;
      benchmark::DoNotOptimize(::statfs(p.c_str(), &st));
    }
  }
}
BENCHMARK(BM_FloorDf);

void BM_DfMetrics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(funcs::DfMetrics());
}
BENCHMARK(BM_DfMetrics);

void BM_FloorDiskstats(benchmark::State& state) {
  for (auto _ : state) ReadWhole("/proc/diskstats");
}
BENCHMARK(BM_FloorDiskstats);

void BM_UpdateDiskStats(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(funcs::UpdateDiskStats());
}
BENCHMARK(BM_UpdateDiskStats);

void BM_IOStatsMetrics(benchmark::State& state) {
  // Two samples a little over a second apart so every device reports.
  funcs::DiskStatsHistory h;
  // Reads the live file and moves both clocks of every device by the shift. A failed read or parse
  // gives an empty list instead of stopping the run.
  auto listing = [](std::chrono::milliseconds shift) {
    auto text = file::ToString("/proc/diskstats");
    auto l = sys::ParseDiskStats(text.ok() ? *text : "", "5.10", sys::Stamp::Now());
    std::vector<sys::DiskStats> out = l.ok() ? *l : std::vector<sys::DiskStats>{};
    for (auto& d : out) {
      d.TS.wall += shift;
      d.TS.mono += shift;
    }
    return out;
  };
  h.Update(listing(std::chrono::milliseconds(0)));
  // The shift stands in for a sleep: the stamps end up 1100 ms apart plus the short time between
  // the two reads.
  h.Update(listing(std::chrono::milliseconds(1100)));
  const config::BlackWhiteList all{{"."}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(h.Collect(all));
}
BENCHMARK(BM_IOStatsMetrics);

void BM_FloorNetDev(benchmark::State& state) {
  // /proc/net/dev plus the speed file of every interface with traffic.
  std::vector<std::string> speed_files;
  auto sample = sys::NetIfs({});
  if (sample.ok()) {
    // The paths are built here so that the loop pays for reads, not for finding interfaces.
    for (const auto& n : *sample) speed_files.push_back("/sys/class/net/" + n.Iface + "/speed");
  }
  for (auto _ : state) {
    ReadWhole("/proc/net/dev");
    for (const auto& f : speed_files) ReadWhole(f);
  }
}
BENCHMARK(BM_FloorNetDev);

void BM_UpdateIfStats(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(funcs::UpdateIfStats());
}
BENCHMARK(BM_UpdateIfStats);

void BM_NetMetrics(benchmark::State& state) {
  funcs::NetIfHistory h;
  auto sample = sys::NetIfs({});
  std::vector<sys::NetIf> first = sample.ok() ? *sample : std::vector<sys::NetIf>{};
  std::vector<sys::NetIf> second = first;
  // The second sample is a copy with only the monotonic stamp moved, so the elapsed time is
  // exactly 60 s and every counter difference is zero.
  for (auto& n : second) n.TS.mono += std::chrono::seconds(60);
  h.Update(first);
  h.Update(second);
  for (auto _ : state) benchmark::DoNotOptimize(h.Collect());
}
BENCHMARK(BM_NetMetrics);

// Collects the CPU time per iteration of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // A later run under the same name replaces the earlier one. No benchmark here sets a time
      // unit, so by default the figure is in nanoseconds, as the table header says.
      if (r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The strings must equal the registered names exactly. Adding an argument or a minimum time to
    // a benchmark adds a suffix to its name, and its row would then drop out of the table without
    // a message. One floor may serve two calls.
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_MemMetrics", "BM_FloorMeminfo"},
        {"BM_LoadAvgMetrics", "BM_FloorLoadavg"},
        {"BM_DfMetrics", "BM_FloorDf"},
        {"BM_UpdateDiskStats", "BM_FloorDiskstats"},
        {"BM_IOStatsMetrics", "BM_FloorDiskstats"},
        {"BM_UpdateIfStats", "BM_FloorNetDev"},
        {"BM_NetMetrics", "BM_FloorNetDev"},
    };
    std::printf("\n%-22s %12s %12s %8s\n", "call", "ns/call", "floor ns", "ratio");
    for (const auto& [call, floor] : pairs) {
      // A name filter on the command line can leave out half of a pair, so such rows are skipped,
      // as is a floor of zero, which cannot divide. With 3000 ns for the call and 2000 ns for the
      // floor the ratio prints as 1.50.
      if (!ns_.count(call) || !ns_.count(floor) || ns_[floor] <= 0) continue;
      std::printf("%-22s %12.0f %12.0f %8.2f\n", call, ns_[call], ns_[floor],
                  ns_[call] / ns_[floor]);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  using namespace agent;
  config::UpdateConfig([](config::GlobalConfig& c) {
    c.Collector.FileSys.MountDevice.WhiteList = {"^/dev/"};
    c.Collector.HasFileSys = true;
    c.Collector.DiskStats.DeviceName.WhiteList = {"."};
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter replaces the default one; the usual table still appears because both
  // overrides call the base class first.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
