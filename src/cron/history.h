// History samplers: the periodic passes that keep the two-sample histories
// the rate collectors read. InitDataHistory schedules them once, from the
// start-up thread, on the shared timer; they run until the process ends.
// SamplerLoop is the schedule of one of them; its owner may stop it (tests
// do).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/timer.h"

namespace agent::cron {

// Calls `pass`, then waits for what `pause` returns (read after every pass,
// so configuration changes apply from the next pass), until stopped. A pass
// of a few reads runs on the timer thread (RunOn::kTimer); a pass that can
// block (a command, a measurement window) runs on a thread of the timer's
// worker pool, named `name` meanwhile (RunOn::kOwnThread), so that it delays
// no other task.
// A sampler whose samples are divided by the time between them is paced on
// the timer's beats (Pacing::kOnBeats): the first pass runs on the first
// beat, every pass gets the beat it ran on as its stamp, and two stamps are
// a whole number of beats, at least the pause, apart. Other samplers
// (Pacing::kAfterRun) pass first at once and sleep the pause after each
// pass; their stamp is the start of the pass.
class SamplerLoop {
 public:
  using Stamp = Timer::Clock::time_point;
  using Pass = std::function<void(Stamp stamp)>;
  using Pause = std::function<std::chrono::milliseconds()>;
  using RunOn = PeriodicTask::RunOn;
  using Pacing = PeriodicTask::Pacing;

  // `name` names the worker thread during a pass (at most 15 bytes kept).
  SamplerLoop(std::string name, Pass pass, Pause pause, RunOn where, Pacing pacing,
              Timer* timer = &SharedTimer());
  SamplerLoop(const SamplerLoop&) = delete;
  SamplerLoop& operator=(const SamplerLoop&) = delete;
  // Stop().
  ~SamplerLoop();

  // Ends the schedule: a pass under way finishes first, none follows.
  // Idempotent.
  void Stop();

 private:
  PeriodicTask task_;
};

// One pass of the CPU-and-disk loop: a CPU sample first, then a disk sample
// stamped `stamp`. Errors are logged by the samplers and not looked at here.
void CpuAndDiskPass(SamplerLoop::Stamp stamp);

// The pause of the monitored-process sampler for a transfer.interval of
// `transfer_interval` seconds: half of it, truncated, and at least 1 s.
std::chrono::milliseconds CommonProcessPauseFor(int64_t transfer_interval);

// Schedules the samplers and returns; later calls do nothing. Reads the
// kernel release before the CPU-and-disk loop takes its first sample.
void InitDataHistory();

}  // namespace agent::cron
