// Log calls per second through the agent's logger (a call formats and queues
// its line; the writer thread checks the rotation, one non-blocking read of an
// inotify descriptor per run of lines, and writes) and through spdlog's
// asynchronous rotating file logger doing the same work, from 1 and 2
// threads; prints the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "absl/synchronization/mutex.h"
#include "zorvik/log/logger.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRotateMiB = 8;

fs::path& BenchDir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "logger_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

std::shared_ptr<spdlog::logger> SpdLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    spdlog::init_thread_pool(8192, 1);
    auto l = spdlog::rotating_logger_mt<spdlog::async_factory>(
        "bench", (BenchDir() / "spdlog" / "bench.log").string(), kRotateMiB * 1048576, 3);
    l->set_pattern("[%Y-%m-%d %H:%M:%S.%f] [%l]%v");
    l->set_level(spdlog::level::info);
    return l;
  }();
  return logger;
}

void BM_AgentLog(benchmark::State& state) {
  if (state.thread_index() == 0) {
    static bool started = [] {
      if (!agent::log::InitLogger((BenchDir() / "agent").string(), "zorvik_", ".log", kRotateMiB,
                                  "INFO")
               .ok())
        std::abort();
      return true;
    }();
    (void)started;
  }
  const int t = state.thread_index();
  int i = 0;
  for (auto _ : state) {
    INFOF("[bench][run] value=%d thread=%d", i++, t);
  }
  state.SetItemsProcessed(state.iterations());
  if (t == 0) agent::log::Flush();
}

void BM_SpdlogAsync(benchmark::State& state) {
  auto logger = SpdLogger();
  const int t = state.thread_index();
  int i = 0;
  for (auto _ : state) {
    logger->info("[bench][run] value={} thread={}", i++, t);
  }
  state.SetItemsProcessed(state.iterations());
  if (t == 0) logger->flush();
}

// The file-status call the writer's rotation check makes when the kernel
// reported a change (and for every run of lines where inotify is
// unavailable).
void BM_FileStatusCall(benchmark::State& state) {
  const fs::path dir = BenchDir() / "stat";
  fs::create_directories(dir);
  std::FILE* f = std::fopen((dir / "zorvik_202612140.log").c_str(), "w");
  if (f) std::fclose(f);
  int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fstatat(dir_fd, "zorvik_202612140.log", &st, 0));
  }
  close(dir_fd);
  state.SetItemsProcessed(state.iterations());
}

// The non-blocking read of an empty inotify queue the writer makes for every
// run of lines, alone.
void BM_InotifyRead(benchmark::State& state) {
  const fs::path dir = BenchDir() / "inotify";
  fs::create_directories(dir);
  const fs::path file = dir / "zorvik_202612140.log";
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (f) std::fclose(f);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  inotify_add_watch(fd, file.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
  alignas(struct inotify_event) char buf[4096];
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(fd, buf, sizeof(buf)));
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FileStatusCall)->UseRealTime();
BENCHMARK(BM_InotifyRead)->UseRealTime();
BENCHMARK(BM_AgentLog)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SpdlogAsync)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);

// Console output plus the items per second of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // As the agent runs: no lock-order check on every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int threads : {1, 2}) {
    const std::string suffix = "/min_time:1.000/real_time/threads:" + std::to_string(threads);
    auto agent = reporter.rates.find("BM_AgentLog" + suffix);
    auto spd = reporter.rates.find("BM_SpdlogAsync" + suffix);
    if (agent == reporter.rates.end() || spd == reporter.rates.end()) continue;
    std::printf("threads=%d agent=%.0f/s spdlog=%.0f/s ratio agent/spdlog=%.2f (goal >= 0.50)\n",
                threads, agent->second, spd->second, agent->second / spd->second);
  }
  spdlog::shutdown();
  agent::log::Flush();
  fs::remove_all(BenchDir());
  return 0;
}
