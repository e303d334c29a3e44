// Kernel lines examined per second by the follower (parse, 50 keywords,
// record rewrite), against the floor: reading the same file line by line and
// rewriting the record once per kernel line the same way. Items = lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/file/follower.h"
#include "config/config.h"
#include "funcs/klog.h"

namespace agent::funcs {
namespace {

// A fixture file of kernel lines feeds both benchmarks. BM_Follower appends its whole text to a
// fresh file and times how long KernelLogFollower takes to get through it, while
// BM_FloorReadAndRecord reads the fixture directly through file::Follower. Both use the same
// record path in the fixture directory, and the keyword list is global, so it is set before the
// follower starts.
constexpr int kLines = 20000;

struct Fixture {
  std::string dir;
  std::string messages;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klogbench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    messages = dir + "/messages";
    std::ofstream out(messages);
    for (int i = 0; i < kLines; ++i) {
      // Every hundredth line carries the text that matches a keyword: 200 of the 20000.
      out << "Jan  2 03:04:05 host kernel: [" << i << ".123456] usb 1-1: device descriptor read "
          << (i % 100 == 0 ? "EXT4-fs error" : "ok") << " number " << i << "\n";
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared() {
  // Built on first use and then kept, so the file is written once even though the library calls a
  // benchmark function several times.
  static auto* f = new Fixture;
  return *f;
}

void SetFiftyKeywords() {
  std::vector<KlogConf> k;
  for (int i = 0; i < 49; ++i) {
    k.push_back({i, "never seen keyword " + std::to_string(i) + R"( \d+ \w+)", "",
                 "k" + std::to_string(i)});
  }
  k.push_back({49, "EXT4-fs error", "", "ext4"});
  KlogConfPointer().Replace(std::move(k));
  // Set after the list is in place, so the flag is not up while the list is still missing.
  KlogConfInited.store(true);
}

void BM_Follower(benchmark::State& state) {
  Fixture& f = Shared();
  config::SetConfig(std::make_shared<config::GlobalConfig>());
  SetFiftyKeywords();
  for (auto _ : state) {
    // The lines are appended after the follower opened a one-line file,
    // so none is skipped.
    state.PauseTiming();
    std::string grown = f.dir + "/grown";
    std::filesystem::remove(grown);
    std::filesystem::remove(f.dir + "/kernel.record");
    {
      std::ofstream first(grown);
      first << "Jan  2 03:04:05 host kernel: [0.1] start\n";
    }
    (void)readOrWriteData("none", 1, f.dir + "/kernel.record");
    KernelLogFollower follower({f.dir, grown, std::chrono::milliseconds(1)});
    follower.Start();
    if (!follower.WaitForLinesForTest(1, absl::Seconds(10))) state.SkipWithError("no start");
    // Loaded while the timer is paused, so the timed part holds the append and the follower's
    // work, not this read.
    std::ifstream in(f.messages);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    state.ResumeTiming();
    {
      // The inner scope closes the stream, which flushes its last buffered lines; otherwise the
      // wait below could miss them.
      std::ofstream out(grown, std::ios::app);
      out << all;
    }
    // The start line counts too, so the target is 20001.
    if (!follower.WaitForLinesForTest(kLines + 1, absl::Seconds(60))) state.SkipWithError("slow");
    state.PauseTiming();
    follower.Stop();
    (void)KernelLog();
    // The timer has to be running again when the next round pauses it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_FloorReadAndRecord(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string record = f.dir + "/kernel.record";
  // With 0 the record is not written, so the gap between the two runs is the cost of rewriting it.
  const bool write = state.range(0) != 0;
  for (auto _ : state) {
    file::Follower follower(f.messages);
    (void)follower.Start();
    for (int i = 0; i < kLines; ++i) {
      std::optional<file::Follower::Line> line = follower.Next();
      benchmark::DoNotOptimize(line);
      if (write) (void)readOrWriteData(line->text, 1, record);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_Follower)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorReadAndRecord)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace agent::funcs

BENCHMARK_MAIN();
