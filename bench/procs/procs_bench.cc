// CPU time per cycle of the process and socket figures read in-process
// beside the commands they replace, counting the CPU of the commands
// (getrusage of this process and of its reaped children). A command pair
// runs the replaced command lines with popen ("sh -c") and reads their
// output; the in-process side reads a fresh process table each iteration,
// as a cycle does. Prints the ratio of each to the command after the usual
// table (goal: below 1, in-process cheaper), and the open-file collector
// against its floor (goal 2x).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "common/file/file.h"
#include "common/text_fields.h"
#include "funcs/agent_self.h"
#include "funcs/collectors.h"
#include "funcs/sockets.h"
#include "funcs/top.h"
#include "toolkits/sys/process_table.h"
#include "toolkits/sys/ps_fields.h"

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

// A table listed now, which the collectors then share.
void FreshTable() { benchmark::DoNotOptimize(sys::CurrentProcessTable(absl::ZeroDuration())); }

void BM_CmdSocketStat(benchmark::State& state) {
  MeasureCpu(state, [] {
    benchmark::DoNotOptimize(Popen("ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'"));
  });
}
BENCHMARK(BM_CmdSocketStat)->UseManualTime()->Iterations(100);

void BM_SocketStatSummaryMetrics(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(funcs::SocketStatSummaryMetrics()); });
}
BENCHMARK(BM_SocketStatSummaryMetrics)->UseManualTime()->Iterations(100);

// The command lines the Top collector ran: "top", then for each of the first
// five rows after the header (not "top" itself) its descriptor count, and
// the name look-up for a shortened name.
void BM_CmdTop(benchmark::State& state) {
  MeasureCpu(state, [] {
    std::string out = Popen("top -bn1|head -20");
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
BENCHMARK(BM_CmdTop)->UseManualTime()->Iterations(20);

// The rows of a fresh table with no window (the pause costs no CPU).
void BM_Top(benchmark::State& state) {
  MeasureCpu(state, [] {
    auto table = sys::ProcessTable::Read();
    benchmark::DoNotOptimize(funcs::TopRows(**table, absl::ZeroDuration(), 0, funcs::kTopRows));
  });
}
BENCHMARK(BM_Top)->UseManualTime()->Iterations(20);

void BM_CmdPgrep(benchmark::State& state) {
  MeasureCpu(state, [] {
    benchmark::DoNotOptimize(Popen("exec pgrep -f agent-update/bin/agent-update"));
  });
}
BENCHMARK(BM_CmdPgrep)->UseManualTime()->Iterations(100);

void BM_GetPid(benchmark::State& state) {
  MeasureCpu(state, [] {
    FreshTable();
    benchmark::DoNotOptimize(funcs::getPid());
  });
}
BENCHMARK(BM_GetPid)->UseManualTime()->Iterations(100);

void BM_CmdPsAux(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(Popen("ps aux")); });
}
BENCHMARK(BM_CmdPsAux)->UseManualTime()->Iterations(50);

void BM_PsAuxRows(benchmark::State& state) {
  MeasureCpu(state, [] {
    auto table = sys::ProcessTable::Read();
    benchmark::DoNotOptimize(sys::PsAuxRows(**table));
  });
}
BENCHMARK(BM_PsAuxRows)->UseManualTime()->Iterations(50);

// A folder of 200 files in 4 subfolders, removed at exit.
struct TempTree {
  std::string path;
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& SizedDir() {
  static const TempTree tree = [] {
    char tmpl[] = "/tmp/procs-bench-XXXXXX";
    TempTree t{::mkdtemp(tmpl)};
    const std::string* d = &t.path;
    for (int i = 0; i < 200; ++i) {
      const std::string sub = *d + "/d" + std::to_string(i % 4);
      ::mkdir(sub.c_str(), 0755);
      std::FILE* f = std::fopen((sub + "/f" + std::to_string(i)).c_str(), "w");
      std::fputs("resend line\n", f);
      std::fclose(f);
    }
    return t;
  }();
  return tree.path;
}

void BM_CmdDu(benchmark::State& state) {
  MeasureCpu(state, [] {
    benchmark::DoNotOptimize(
        Popen("du -b '" + SizedDir() + "' | awk '{printf \"%d\\n\", $1/1024/1024}'"));
  });
}
BENCHMARK(BM_CmdDu)->UseManualTime()->Iterations(100);

void BM_FilledDataText(benchmark::State& state) {
  MeasureCpu(state, [] { benchmark::DoNotOptimize(funcs::FilledDataText(SizedDir())); });
}
BENCHMARK(BM_FilledDataText)->UseManualTime()->Iterations(100);

// What the replaced collectors read of /proc themselves, besides the
// commands: the states and the thread count, each over a fresh table.
void BM_ProcessStatus(benchmark::State& state) {
  MeasureCpu(state, [] {
    FreshTable();
    benchmark::DoNotOptimize(funcs::ProcessStatus());
  });
}
BENCHMARK(BM_ProcessStatus)->UseManualTime()->Iterations(500);

void BM_ProcessPercent(benchmark::State& state) {
  MeasureCpu(state, [] {
    FreshTable();
    benchmark::DoNotOptimize(funcs::ProcessPercent());
  });
}
BENCHMARK(BM_ProcessPercent)->UseManualTime()->Iterations(500);

// One cycle as the agent now makes it: one table shared by the states, the
// thread count, two updater lookups and the top rows.
void BM_SharedCycle(benchmark::State& state) {
  MeasureCpu(state, [] {
    FreshTable();
    benchmark::DoNotOptimize(funcs::ProcessStatus());
    benchmark::DoNotOptimize(funcs::ProcessPercent());
    benchmark::DoNotOptimize(funcs::getPid());
    benchmark::DoNotOptimize(funcs::getPid());
    auto table = sys::CurrentProcessTable();
    benchmark::DoNotOptimize(funcs::TopRows(**table, absl::ZeroDuration(), 0, funcs::kTopRows));
  });
}
BENCHMARK(BM_SharedCycle)->UseManualTime()->Iterations(200);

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
        {"BM_SocketStatSummaryMetrics", "BM_CmdSocketStat", 1},
        {"BM_Top", "BM_CmdTop", 1},
        {"BM_GetPid", "BM_CmdPgrep", 1},
        {"BM_PsAuxRows", "BM_CmdPsAux", 1},
        {"BM_FilledDataText", "BM_CmdDu", 1},
        {"BM_OpenFileNum", "BM_FloorOpenFileNum", 2},
    };
    std::printf("\n%-28s %14s %14s %8s %6s\n", "in-process", "cpu ns/cycle", "command ns", "ratio",
                "goal");
    for (const auto& p : pairs) {
      auto call = ns_.find(std::string(p.call) + "/iterations:" + Iter(p.call) + "/manual_time");
      auto floor = ns_.find(std::string(p.floor) + "/iterations:" + Iter(p.floor) + "/manual_time");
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
