#include "cron/history.h"

#include <pthread.h>

#include <memory>
#include <mutex>  // std::call_once
#include <vector>

#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "funcs/net.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::cron {

SamplerLoop::SamplerLoop(std::string name, Pass pass, Pause pause)
    : name_(std::move(name)),
      pass_(std::move(pass)),
      pause_(std::move(pause)),
      thread_([this] { Run(); }) {}

SamplerLoop::~SamplerLoop() { Stop(); }

void SamplerLoop::Stop() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SamplerLoop::Run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    {
      absl::MutexLock lock(&mu_);
      if (stopping_) return;
    }
    pass_();
    std::chrono::milliseconds pause = pause_();
    absl::MutexLock lock(&mu_);
    const bool stopped = wake_.WaitFor(
        &mu_, pause, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_; });
    if (stopped) return;
  }
}

void CpuAndDiskPass() {
  (void)funcs::UpdateCpuStat();
  (void)funcs::UpdateDiskStats();
}

namespace {

// The loops InitDataHistory starts. Never destroyed: they run until the
// process ends.
std::vector<std::unique_ptr<SamplerLoop>>& Loops() {
  static auto* loops = new std::vector<std::unique_ptr<SamplerLoop>>;
  return *loops;
}

// interval.net, with 60 written back into the configuration when it is not
// positive.
std::chrono::milliseconds NetPause() {
  int64_t secs = config::Config()->Interval.Net;
  if (secs <= 0) {
    secs = 60;
    config::UpdateConfig([](config::GlobalConfig& c) {
      if (c.Interval.Net <= 0) c.Interval.Net = 60;
    });
  }
  return std::chrono::seconds(secs);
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
    //      transfer.interval / 2 s (transfer.interval 60 when not positive,
    //      written back);
    //   4. the kernel-log follower (CollectKernelLog) on log.logdir;
    //   5. CPU and disk, once a second, CPU first.
    // Loops 2 to 4 join here with their collectors.
    Loops().push_back(std::make_unique<SamplerLoop>(
        "hist_net", [] { (void)funcs::UpdateIfStats(); }, NetPause));

    // The disk sampler reads the release for every listing: determine it
    // before its first pass so that read never races the write.
    (void)sys::KernelRelease();
    Loops().push_back(std::make_unique<SamplerLoop>(
        "hist_cpu_disk", CpuAndDiskPass, [] { return std::chrono::milliseconds(1000); }));
  });
}

}  // namespace agent::cron
