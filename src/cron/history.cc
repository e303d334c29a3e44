#include "cron/history.h"

#include <algorithm>
#include <memory>
#include <mutex>  // std::call_once
#include <vector>

#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "funcs/klog.h"
#include "funcs/net.h"
#include "funcs/proc_cpu.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::cron {

SamplerLoop::SamplerLoop(std::string name, Pass pass, Pause pause, RunOn where, Pacing pacing,
                         Timer* timer)
    : task_(
          timer, std::move(name), where, [this, pass = std::move(pass)] { pass(task_.RunStamp()); },
          [pause = std::move(pause)]() -> std::chrono::nanoseconds { return pause(); }, pacing) {
  task_.Start();
}

SamplerLoop::~SamplerLoop() { Stop(); }

void SamplerLoop::Stop() { task_.Stop(); }

void CpuAndDiskPass(SamplerLoop::Stamp stamp) {
  (void)funcs::UpdateCpuStat();
  (void)funcs::UpdateDiskStats(sys::Stamp::At(stamp));
}

std::chrono::milliseconds CommonProcessPauseFor(int64_t transfer_interval) {
  // A pass measures for about a second per process and runs commands: with
  // no pause at all (transfer.interval 1) it would never rest.
  return std::chrono::seconds(std::max<int64_t>(transfer_interval / 2, 1));
}

namespace {

// The loops InitDataHistory starts. Never destroyed: they run until the
// process ends.
std::vector<std::unique_ptr<SamplerLoop>>& Loops() {
  static auto* loops = new std::vector<std::unique_ptr<SamplerLoop>>;
  return *loops;
}

// The seconds in the field `get` reaches in the current configuration;
// `fallback` when not positive, then also written back.
int64_t SecondsOrFallback(int64_t& (*get)(config::GlobalConfig&), int64_t fallback) {
  config::GlobalConfig snapshot = *config::Config();
  int64_t secs = get(snapshot);
  if (secs > 0) return secs;
  config::UpdateConfig([get, fallback](config::GlobalConfig& c) {
    if (get(c) <= 0) get(c) = fallback;
  });
  return fallback;
}

// interval.net (60 when not positive).
std::chrono::milliseconds NetPause() {
  return std::chrono::seconds(
      SecondsOrFallback([](config::GlobalConfig& c) -> int64_t& { return c.Interval.Net; }, 60));
}

// interval.agent (10 when not positive).
std::chrono::milliseconds AgentPause() {
  return std::chrono::seconds(
      SecondsOrFallback([](config::GlobalConfig& c) -> int64_t& { return c.Interval.Agent; }, 10));
}

// transfer.interval / 2, truncated, at least 1 s (transfer.interval 60
// when not positive).
std::chrono::milliseconds CommonProcessPause() {
  return CommonProcessPauseFor(SecondsOrFallback(
      [](config::GlobalConfig& c) -> int64_t& { return c.Transfer.Interval; }, 60));
}

}  // namespace

void InitDataHistory() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The samplers, in their start order:
    //   1. network interfaces (UpdateIfStats), every interval.net s (60 when
    //      not positive, written back);
    //   2. the agent's own process (UpdateProcessStat), every interval.agent
    //      s (10 when not positive, written back);
    //   3. the monitored processes (UpdateCommonProcessStat), every
    //      transfer.interval / 2 s, at least 1 s (transfer.interval 60 when
    //      not positive, written back);
    //   4. the kernel-log follower (CollectKernelLog) on log.logdir;
    //   5. CPU and disk, once a second, CPU first.
    // Loops 2 to 4 join here with their collectors. 1 and 5 read a few
    // kernel files and run on the timer; 2 and 3 run commands and measure
    // over a one-second window, on threads of their own.
    // The network and disk rates are divided by the time between two
    // stamps: those loops are paced on beats. The process samplers measure
    // over windows of their own.
    using RunOn = SamplerLoop::RunOn;
    using Pacing = SamplerLoop::Pacing;
    Loops().push_back(std::make_unique<SamplerLoop>(
        "hist_net",
        [](SamplerLoop::Stamp stamp) { (void)funcs::UpdateIfStats(sys::Stamp::At(stamp)); },
        NetPause, RunOn::kTimer, Pacing::kOnBeats));
    Loops().push_back(std::make_unique<SamplerLoop>(
        "hist_agent_proc", [](SamplerLoop::Stamp) { funcs::UpdateProcessStat(); }, AgentPause,
        RunOn::kOwnThread, Pacing::kAfterRun));
    Loops().push_back(std::make_unique<SamplerLoop>(
        "hist_common_proc", [](SamplerLoop::Stamp) { funcs::UpdateCommonProcessStat(); },
        CommonProcessPause, RunOn::kOwnThread, Pacing::kAfterRun));

    // The kernel-log follower on log.logdir as it is now; never destroyed.
    {
      auto cfg = config::Config();
      std::string path = cfg->Klog.Path.empty() ? funcs::kDefaultMessagesPath : cfg->Klog.Path;
      auto* klog = new funcs::KernelLogFollower({cfg->Log.Logdir, path});
      klog->Start();
    }

    // The disk sampler reads the release for every listing: determine it
    // before its first pass so that read never races the write.
    (void)sys::KernelRelease();
    Loops().push_back(std::make_unique<SamplerLoop>(
        "hist_cpu_disk", CpuAndDiskPass, [] { return std::chrono::milliseconds(1000); },
        RunOn::kTimer, Pacing::kOnBeats));
  });
}

}  // namespace agent::cron
