// Collector table and collection scheduler. BuildMappers builds the fifteen
// collector groups once; Collect starts one thread per group, each running
// `collect`: a random start delay, then a ticker that never bursts, calling
// the group's collectors in order and queueing their stamped values.
// The counters are process-wide atomics, safe to read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "cron/metric_value.h"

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

// Values produced by all groups since start.
extern std::atomic<int64_t> BuiltInProcesNum;
// Milliseconds from the start of the latest cycle to the end of its collection.
extern std::atomic<int64_t> BuiltInCurrentLatency;
// Largest BuiltInCurrentLatency seen.
extern std::atomic<int64_t> BuiltInMaxLatency;
// Unix second at which a cycle last finished queueing at least one value.
extern std::atomic<int64_t> LastUploadTime;

// The fifteen groups for `cfg`: interval.* periods of 0 or less become 60;
// a transfer.interval of 0 or less is logged once and replaced by 60.
std::vector<FuncsAndInterval> BuildGroups(const config::GlobalConfig& cfg);

// Builds the process-wide table from the current configuration. Call once,
// before Collect.
void BuildMappers();

// The table built by BuildMappers.
const std::vector<FuncsAndInterval>& Mappers();

// Sleeps 1 s, then starts one thread per group, or logs a warning and starts
// none when transfer.enabled is false. Returns after starting them.
void Collect();

// What one group loop needs from its surroundings; tests replace all of it.
struct CollectEnv {
  // Wall clock in Unix nanoseconds (cycle time, latency, LastUploadTime).
  std::function<int64_t()> now_ns;
  // Monotonic clock in nanoseconds for the ticker.
  std::function<int64_t()> mono_ns;
  // Sleeps `ns` nanoseconds; false when the loop should end instead.
  std::function<bool(int64_t ns)> sleep_ns;
  // Receives each stamped value; may block while the queue is full.
  std::function<void(std::unique_ptr<MetricValue>)> put;
  // Endpoint stamped on each value.
  std::function<std::string()> endpoint;
};

// The environment Collect uses: real clocks, the receive queue, Config()->Ip.
CollectEnv DefaultCollectEnv();

// The loop of one group with period `period_s` seconds. Returns only when
// env.sleep_ns returns false.
void collect(int64_t period_s, const std::vector<NamedFunc>& fs, const CollectEnv& env);

// Records the latency of a cycle that started at `start_ns` and ended at
// `now_ns` (Unix nanoseconds).
void updateBuildInLatency(int64_t start_ns, int64_t now_ns);

// Ends the group threads started by Collect: a cycle under way completes and
// puts its values first. Waits at most `budget`; false when a group was still
// in a cycle then (its thread is left to end with the process).
bool StopCollect(std::chrono::milliseconds budget);

// StopCollect without a practical limit.
void StopCollectForTest();

}  // namespace agent::cron
