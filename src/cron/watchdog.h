// The service manager's watchdog and status line. A check runs every
// `period` on a thread of the timer's worker pool, so it runs only while the
// timer beats; it sends "WATCHDOG=1" (when pinging is on) only while the
// receive queue's consumer makes progress (it took values since the last
// check, or none wait) and no collector group is stuck, and sends
// "STATUS=<line>" whenever the status line changed. A check that withholds
// the ping logs why, once per change of the reason. Start and Stop from the
// owner's thread; Check from any thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "common/timer.h"
#include "cron/scheduler.h"

namespace agent::cron {

class Watchdog {
 public:
  struct Options {
    // Between checks: half the watchdog period.
    std::chrono::nanoseconds period = std::chrono::seconds(30);
    // False: only the status line is sent (no watchdog period was given).
    bool ping = true;
    Timer* timer = &SharedTimer();
    // The consumer's values taken so far and values waiting now.
    std::function<int64_t()> consumer_taken;
    std::function<size_t()> consumer_waiting;
    // The collector groups' figures (empty when none is scheduled).
    std::function<std::vector<GroupFigures>()> groups;
    // The "STATUS=" text; empty: none is sent.
    std::function<std::string()> status_line;
    // Sends one notification.
    std::function<absl::Status(std::string_view)> notify;
    // Values may wait this long with none taken before the consumer counts
    // as stalled: longer than the consumer's start delay (up to 9 s).
    std::chrono::nanoseconds consumer_grace = std::chrono::seconds(10);
  };

  explicit Watchdog(Options options);
  ~Watchdog();  // Stop()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The first check follows one period from now.
  void Start();
  void Stop();

  // One check: sends the status line if it changed and, when everything
  // makes progress, the ping. Returns why the ping was withheld ("" when it
  // was sent, or pinging is off).
  std::string Check();

  // Pings sent so far.
  int64_t pings() const;

 private:
  const Options options_;
  std::unique_ptr<PeriodicTask> task_;
  mutable absl::Mutex mu_;
  int64_t last_taken_ ABSL_GUARDED_BY(mu_) = -1;
  // Steady-clock time the consumer last showed progress.
  std::chrono::steady_clock::time_point progress_at_ ABSL_GUARDED_BY(mu_);
  std::string last_status_ ABSL_GUARDED_BY(mu_);
  std::string last_reason_ ABSL_GUARDED_BY(mu_);
  int64_t pings_ ABSL_GUARDED_BY(mu_) = 0;
};

// Starts the process-wide watchdog on the receive queue and the collector
// groups, when the service manager gave a socket: pinging every half
// `watchdog_period` when that is positive, else only the status line every
// 30 s. `status_line` gives the "STATUS=" text. Never stopped.
void StartWatchdog(std::chrono::microseconds watchdog_period,
                   std::function<std::string()> status_line);

}  // namespace agent::cron
