// CPU time per cycle of the socket, open-file, process-state, thread-count
// and top collectors beside their floors, counting the CPU of the commands
// they start (getrusage of this process and of its reaped children). The
// floor of a command collector runs the same command lines with popen
// ("sh -c") and reads their output; the floor of a /proc collector reads the
// same files and folders. Prints the ratio of each to its floor after the
// usual table. Goals: within 1.2x for command collectors, 2x for /proc
// readers.
#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "common/file/file.h"
#include "common/text_fields.h"
#include "funcs/collectors.h"
#include "funcs/sockets.h"
#include "funcs/top.h"

namespace agent {
namespace {

// CPU seconds used so far by this process and its reaped children.
double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u;
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Runs `body` once per iteration and reports the CPU time it used,
// children included, as the iteration time.
template <typename F>
void MeasureCpu(benchmark::State& state, F body) {
  for (auto _ : state) {
    double before = CpuSeconds();
    body();
    state.SetIterationTime(CpuSeconds() - before);
  }
}

std::string Popen(const std::string& line) {
  std::string out;
  if (FILE* f = ::popen(line.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

void ReadWhole(const std::string& path) {
  auto text = file::ToString(path);
  benchmark::DoNotOptimize(text);
}

template <typename F>
void ForEachDigitEntry(const std::string& dir, F f) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') f(e->d_name);
    }
    ::closedir(d);
  }
}

void BM_FloorSocketStat(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(Popen(std::string(funcs::kSocketStatCmd))); });
}
BENCHMARK(BM_FloorSocketStat)->UseManualTime()->Iterations(100);

void BM_SocketStatSummaryMetrics(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(funcs::SocketStatSummaryMetrics()); });
}
BENCHMARK(BM_SocketStatSummaryMetrics)->UseManualTime()->Iterations(100);

// The same command lines the collector runs: "top", then for each of the
// first five rows after the header (not "top" itself) its descriptor count,
// and the name look-up for a shortened name.
void BM_FloorTop(benchmark::State& state) {
  MeasureCpu(state, [] {
    std::string out = Popen(std::string(funcs::kTopCmd));
    file::LineReader lines(out);
    bool header = false;
    int attempts = 0;
    std::vector<std::string_view> f;
    while (auto line = lines.ReadLine()) {
      if (!header) {
        header = line->find("PID USER") != std::string_view::npos;
        continue;
      }
      if (attempts >= 5) break;
      common::SplitFields(*line, f);
      if (f.size() < 12 || f[11] == "top") continue;
      ++attempts;
      const std::string pid(f[0]);
      benchmark::DoNotOptimize(Popen("ls -f /proc/" + pid + "/fd/|wc -l"));
      if (f[11].back() == '+') {
        benchmark::DoNotOptimize(Popen("grep 'Name:' /proc/" + pid + "/status |awk '{print $2}'"));
      }
    }
  });
}
BENCHMARK(BM_FloorTop)->UseManualTime()->Iterations(20);

void BM_Top(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(funcs::Top()); });
}
BENCHMARK(BM_Top)->UseManualTime()->Iterations(20);

void BM_FloorProcessStatus(benchmark::State& state) {
  MeasureCpu(state, [] {
    ForEachDigitEntry("/proc",
                      [](const char* pid) { ReadWhole(std::string("/proc/") + pid + "/stat"); });
  });
}
BENCHMARK(BM_FloorProcessStatus)->UseManualTime()->Iterations(2000);

void BM_ProcessStatus(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(funcs::ProcessStatus()); });
}
BENCHMARK(BM_ProcessStatus)->UseManualTime()->Iterations(2000);

void BM_FloorProcessPercent(benchmark::State& state) {
  MeasureCpu(state, [] {
    ReadWhole("/proc/sys/kernel/pid_max");
    int64_t threads = 0;
    ForEachDigitEntry("/proc", [&](const char* pid) {
      ForEachDigitEntry(std::string("/proc/") + pid + "/task/", [&](const char*) { ++threads; });
    });
    benchmark::DoNotOptimize(threads);
  });
}
BENCHMARK(BM_FloorProcessPercent)->UseManualTime()->Iterations(2000);

void BM_ProcessPercent(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(funcs::ProcessPercent()); });
}
BENCHMARK(BM_ProcessPercent)->UseManualTime()->Iterations(2000);

void BM_FloorOpenFileNum(benchmark::State& state) {
  MeasureCpu(state, [] {
    ReadWhole("/proc/sys/fs/file-nr");
    ReadWhole("/proc/sys/fs/file-max");
    ReadWhole("/etc/security/limits.conf");
  });
}
BENCHMARK(BM_FloorOpenFileNum)->UseManualTime()->Iterations(20000);

void BM_OpenFileNum(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(funcs::OpenFileNum()); });
}
BENCHMARK(BM_OpenFileNum)->UseManualTime()->Iterations(20000);

// Collects the CPU time per cycle of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Pair {
      const char* call;
      const char* floor;
      double goal;
    };
    const Pair pairs[] = {
        {"BM_SocketStatSummaryMetrics", "BM_FloorSocketStat", 1.2},
        {"BM_Top", "BM_FloorTop", 1.2},
        {"BM_ProcessStatus", "BM_FloorProcessStatus", 2},
        {"BM_ProcessPercent", "BM_FloorProcessPercent", 2},
        {"BM_OpenFileNum", "BM_FloorOpenFileNum", 2},
    };
    std::printf("\n%-28s %14s %14s %8s %6s\n", "collector", "cpu ns/cycle", "floor ns", "ratio",
                "goal");
    for (const auto& p : pairs) {
      auto call = ns_.find(std::string(p.call) + "/iterations:" + Iter(p.call) + "/manual_time");
      auto floor = ns_.find(std::string(p.floor) + "/iterations:" + Iter(p.call) + "/manual_time");
      if (call == ns_.end() || floor == ns_.end() || floor->second <= 0) continue;
      std::printf("%-28s %14.0f %14.0f %8.2f %6.1f\n", p.call, call->second, floor->second,
                  call->second / floor->second, p.goal);
    }
  }

 private:
  std::string Iter(const std::string& call) {
    for (const auto& [name, ns] : ns_) {
      if (name.rfind(call + "/iterations:", 0) == 0) {
        size_t b = call.size() + 12;
        return name.substr(b, name.find('/', b) - b);
      }
    }
    return "";
  }
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  agent::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
