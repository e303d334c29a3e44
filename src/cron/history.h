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
// so configuration changes apply from the next pass), until stopped. The
// first pass runs at once. A pass of a few reads runs on the timer thread
// (RunOn::kTimer); a pass that can block (a command, a measurement window)
// runs on a thread of the timer's worker pool, named `name` meanwhile
// (RunOn::kOwnThread), so that it delays no other task.
class SamplerLoop {
 public:
  using Pass = std::function<void()>;
  using Pause = std::function<std::chrono::milliseconds()>;
  using RunOn = PeriodicTask::RunOn;

  // `name` names the worker thread during a pass (at most 15 bytes kept).
  SamplerLoop(std::string name, Pass pass, Pause pause, RunOn where, Timer* timer = &SharedTimer());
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

// One pass of the CPU-and-disk loop: a CPU sample first, then a disk sample.
// Errors are logged by the samplers and not looked at here.
void CpuAndDiskPass();

// Schedules the samplers and returns; later calls do nothing. Reads the
// kernel release before the CPU-and-disk loop takes its first sample.
void InitDataHistory();

}  // namespace agent::cron
