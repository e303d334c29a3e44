// Periodic service jobs: the alive heartbeat, the version report (three
// successes, then it ends) and the clean-up of the agent's own old log files.
// The start functions schedule their job on the shared timer and return;
// each run (a call, a directory pass) happens on a thread of the timer's
// worker pool. The Run* loops drive the same steps with the pauses of a
// JobEnv so that tests run them in short time. Every function is safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "telvar3.pb.h"

namespace agent::cron {

// Heartbeats before the alive count starts again at 1: one a minute for a
// year.
inline constexpr int64_t kAliveCountLimit = 518400;
// Pause after a successful version report, and between clean-up passes.
inline constexpr absl::Duration kVersionReportPause = absl::Seconds(600);
inline constexpr absl::Duration kCleanLogPeriod = absl::Seconds(600);

// What the loops take from their surroundings.
struct JobEnv {
  // Sleeps `d`; false when the job must end (tests).
  std::function<bool(absl::Duration)> sleep;
  // A monotonic clock for the version report's 1 s ticker.
  std::function<absl::Time()> now;
};
JobEnv RealJobEnv();

// UpdateHeartbeatAlive's loop: every `period` the next count (1, 2, ...,
// `limit`, then 1 again) is sent with the current ip through `call`.
struct AliveJob {
  absl::Duration period = absl::Seconds(60);
  int64_t limit = kAliveCountLimit;
  std::function<absl::StatusOr<telvar3::HeartbeatAliveResponse>(int64_t, const std::string&)> call;
};
void RunHeartbeatAlive(const AliveJob& job, const JobEnv& env);
// One beat: the count after `count` (1 again past job.limit) is sent;
// returns the count sent.
int64_t SendHeartbeatAlive(const AliveJob& job, int64_t count);

// The version job's loop: a 1 s ticker without queued ticks; each success
// is followed by `pause`; ends after the third success.
struct VersionJob {
  absl::Duration tick = absl::Seconds(1);
  absl::Duration pause = kVersionReportPause;
  std::function<absl::Status(const std::string& ip, const std::string& version)> call;
};
void RunReportVersion(const VersionJob& job, const JobEnv& env);

// The version job's state between its tries.
class VersionReporter {
 public:
  // `now` reads a monotonic clock; the first tick is one tick after this.
  VersionReporter(VersionJob job, std::function<absl::Time()> now);
  // The wait before the first try.
  absl::Duration FirstWait() const { return job_.tick; }
  // Called when the wait it returned last (or FirstWait) is over: a report
  // at the pending tick; the wait before the next call, or nullopt once the
  // job ended.
  std::optional<absl::Duration> Try();

 private:
  const VersionJob job_;
  const std::function<absl::Time()> now_;
  absl::Time next_tick_;
  int successes_ = 0;
  bool pausing_ = false;  // after a success: its pause is over
};

// One clean-up pass over log.logdir with the current configuration.
// `current_file` is the file the logger writes (never deleted); `now` is
// compared with the files' modification times.
void cleanLog(const std::string& current_file, std::chrono::system_clock::time_point now);
// The pass as the job runs it: the logger's current file, the system clock.
void cleanLog();

// Schedule the three jobs on the shared timer (in startup order:
// ReportVersion, UpdateHeartbeatAlive, CleanLog); they run until the process
// ends.
void ReportVersion();
void UpdateHeartbeatAlive();
void CleanLog();

}  // namespace agent::cron
