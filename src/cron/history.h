// History samplers: the threads that keep the two-sample histories the rate
// collectors read. InitDataHistory starts them once, from the start-up
// thread; they run until the process ends. SamplerLoop is the loop each of
// them runs; its owner may stop and join it (tests do).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/steady_cond_var.h"

namespace agent::cron {

// A named thread that calls `pass`, then sleeps for what `pause` returns
// (read after every pass, so configuration changes apply from the next
// pass), until stopped. The first pass runs as soon as the thread starts.
class SamplerLoop {
 public:
  using Pass = std::function<void()>;
  using Pause = std::function<std::chrono::milliseconds()>;

  // `name` becomes the thread's name (at most 15 bytes are kept).
  SamplerLoop(std::string name, Pass pass, Pause pause);
  SamplerLoop(const SamplerLoop&) = delete;
  SamplerLoop& operator=(const SamplerLoop&) = delete;
  // Stops and joins.
  ~SamplerLoop();

  // Wakes the loop from its pause, lets a running pass finish and joins the
  // thread. Idempotent.
  void Stop();

 private:
  void Run();

  const std::string name_;
  const Pass pass_;
  const Pause pause_;
  absl::Mutex mu_;
  SteadyCondVar wake_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last member: started once the rest is set
};

// One pass of the CPU-and-disk loop: a CPU sample first, then a disk sample.
// Errors are logged by the samplers and not looked at here.
void CpuAndDiskPass();

// Starts the sampler threads and returns; later calls do nothing. Reads the
// kernel release before the CPU-and-disk loop takes its first sample.
void InitDataHistory();

}  // namespace agent::cron
