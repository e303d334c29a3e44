// Collector table and collection scheduler. BuildMappers builds the fifteen
// collector groups once; Collect schedules them. Each group keeps its own
// ticks (a random start delay, then a ticker that never bursts) on the
// shared timer; at a tick its cycle (the group's collectors in order, their
// values stamped and queued) goes to the collector pool. The pool keeps a
// couple of threads and starts one more whenever all of them are busy, so a
// slow collector (a hung ss, top or address check) delays only its own
// group. The scheduler's counters (BuiltIn*, LastUploadTime) live in
// define/counters.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/bounded_wait.h"
#include "common/steady_cond_var.h"
#include "common/timer.h"
#include "common/worker_pool.h"
#include "config/config.h"
#include "message/metric_value.h"

namespace agent::cron {

// A collector with the name used in log lines.
struct NamedFunc {
  std::string name;
  std::function<CollectorResult()> fn;
};

// One collector group.
struct FuncsAndInterval {
  std::vector<NamedFunc> Fs;
  int64_t Interval = 0;  // seconds, always positive
};

// The fifteen groups for `cfg`: interval.* periods of 0 or less become 60;
// a transfer.interval of 0 or less is logged once and replaced by 60.
std::vector<FuncsAndInterval> BuildGroups(const config::GlobalConfig& cfg);

// Builds the process-wide table from the current configuration. Call once,
// before Collect.
void BuildMappers();

// The table built by BuildMappers.
const std::vector<FuncsAndInterval>& Mappers();

// Sleeps 1 s, then schedules every group, or logs a warning and schedules
// none when transfer.enabled is false. Returns after scheduling them.
void Collect();

// What a cycle needs from its surroundings; tests replace all of it.
struct CollectEnv {
  // Wall clock in Unix nanoseconds (cycle time, latency, LastUploadTime).
  std::function<int64_t()> now_ns;
  // Receives a cycle's stamped values in order; may block while the queue
  // is full.
  std::function<void(std::vector<std::unique_ptr<MetricValue>>)> put;
  // Endpoint stamped on each value.
  std::function<std::string()> endpoint;
};

// The environment Collect uses: the wall clock, the receive queue,
// Config()->Ip.
CollectEnv DefaultCollectEnv();

// What a cycle produced.
struct CycleReport {
  int64_t values = 0;
  // The last collector that could not measure: "<name>: could not measure",
  // or "<name>: <what it threw>"; empty when all measured.
  std::string error;
};

// One cycle of a group with period `period_s` seconds: calls the collectors
// in order (one that fails or throws is logged and skipped), counts the
// values, records the latency, stamps and queues them.
CycleReport RunCycle(int64_t period_s, const std::vector<NamedFunc>& fs, const CollectEnv& env);

// Records the latency of a cycle that started at `start_ns` and ended at
// `now_ns` (Unix nanoseconds).
void updateBuildInLatency(int64_t start_ns, int64_t now_ns);

// When the cycles of one group start. Ticks fall on first + k * period (a
// monotonic clock in nanoseconds). A tick that comes while a cycle runs is
// kept: the next cycle starts as soon as that one ends. Any further ticks
// meanwhile are dropped. Not thread-safe: its owner locks.
class GroupTicker {
 public:
  GroupTicker(int64_t first_tick_ns, int64_t period_ns);

  // The next tick not yet seen.
  int64_t next_tick() const { return next_tick_; }

  // Called at or after next_tick(): true when a cycle starts now; otherwise
  // the tick is kept for the cycle under way (or dropped when one is kept
  // already). Before next_tick() nothing changes and the result is false.
  bool Tick(int64_t now_ns);

  // The cycle under way ended: true when a kept tick starts the next one
  // now.
  bool CycleEnded();

 private:
  int64_t next_tick_;
  const int64_t period_;
  bool running_ = false;
  bool kept_ = false;
};

// What one group has done since the schedule started, for the status
// document and the watchdog.
struct GroupFigures {
  int64_t period_s = 0;
  std::vector<std::string> collectors;
  int64_t cycles = 0;            // cycles completed
  int64_t last_start = 0;        // Unix seconds of the latest cycle's start; 0: none yet
  int64_t last_duration_ms = 0;  // of the latest completed cycle
  int64_t last_values = 0;       // values of the latest completed cycle
  // Ticks that came while a cycle was under way or passed unseen: each
  // delayed or dropped a cycle.
  int64_t overruns = 0;
  int64_t last_error_time = 0;  // Unix seconds; 0: never
  std::string last_error;       // CycleReport::error of that cycle
  bool running = false;         // a cycle is under way ...
  int64_t running_ms = 0;       // ... since this long
  // The cycle under way has gone more than kStuckPeriods periods, and at
  // least Options::stuck_floor, without progress: no bounded wait of its
  // thread (a command under its limit) ended meanwhile and none is under way
  // within its limit now.
  bool stuck = false;
};

// Periods a cycle may go without progress before it counts as stuck.
inline constexpr int64_t kStuckPeriods = 3;

// The groups' schedule: one timer task per group keeps its ticks, the pool
// runs its cycles. Safe from any thread.
class CollectorScheduler {
 public:
  struct Options {
    Timer* timer = &SharedTimer();
    int core_threads = 2;
    // How long a pool thread beyond the core waits for work before it ends.
    std::chrono::nanoseconds linger = std::chrono::seconds(10);
    // How long one second of a group's period lasts; tests shorten it.
    std::chrono::nanoseconds second = std::chrono::seconds(1);
    // The least time without progress that counts as stuck, whatever the
    // period: a collector's waits with a limit of their own that are not
    // marked as bounded (a statfs, the address check: 5 s each) are not
    // stuck.
    std::chrono::nanoseconds stuck_floor = std::chrono::seconds(30);
    CollectEnv env = DefaultCollectEnv();
  };

  // `groups` outlives the scheduler.
  CollectorScheduler(const std::vector<FuncsAndInterval>* groups, Options options);
  // Stop() without a limit.
  ~CollectorScheduler();
  CollectorScheduler(const CollectorScheduler&) = delete;
  CollectorScheduler& operator=(const CollectorScheduler&) = delete;

  // Schedules every group: its first cycle comes after a random whole
  // number of seconds below its period, then one period, counted from the
  // next whole second of the timer's clock.
  void Start();

  // No cycle starts any more; a cycle under way completes and puts its
  // values. Waits at most `budget`; false when a group was still in a cycle
  // then (its thread is left to end with the process).
  bool Stop(std::chrono::milliseconds budget);

  // Threads of the pool alive now.
  int pool_threads() { return pool_.threads(); }

  // The figures of every group, in table order; empty before Start().
  std::vector<GroupFigures> Figures();

 private:
  struct Group;

  void OnTick(Group* g);
  std::chrono::nanoseconds UntilNextTick(Group* g);
  void Cycle(Group* g);

  const std::vector<FuncsAndInterval>* groups_;
  const Options options_;
  absl::Mutex mu_;
  SteadyCondVar idle_;                            // a cycle ended
  std::vector<std::unique_ptr<Group>> schedule_;  // fixed by Start()
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  int running_ ABSL_GUARDED_BY(mu_) = 0;  // cycles handed to the pool and not ended
  WorkerPool pool_;                       // the cycles, on threads named "collector"
};

// The figures of the schedule Collect started; empty when it started none
// (before Collect, or with transfer.enabled false).
std::vector<GroupFigures> CollectFigures();

// Ends the schedule started by Collect (CollectorScheduler::Stop).
bool StopCollect(std::chrono::milliseconds budget);

// StopCollect without a practical limit.
void StopCollectForTest();

}  // namespace agent::cron
