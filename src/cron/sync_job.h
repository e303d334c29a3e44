// The sync job: fetches from the heartbeat service, with the agent's own ip,
// what the agent is told to watch, at start and then every
// heartbeat.sync_interval seconds (300 when not positive): the
// monitored-process list (MinePlugins' MonitorProcesses), which replaces the
// heartbeat part of the list, and the kernel-log keywords
// (MineKernelLogKeywords). A failed call keeps that step's previous list.
// StartSyncJob schedules the passes on the shared timer, each on a thread of
// its worker pool; RunSync and SyncOnce run on the caller's thread so
// tests can drive them.
#pragma once

#include <functional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cron/service_jobs.h"
#include "telvar3.pb.h"

namespace agent::cron {

inline constexpr int64_t kDefaultSyncIntervalSeconds = 300;

struct SyncJob {
  // MinePlugins.
  std::function<absl::StatusOr<telvar3::MonitorItemsResponse>(const std::string& ip)> plugins;
  // Loads the kernel-log keywords; empty: no such step.
  std::function<absl::Status(const std::string& ip)> klog_keywords;
};

// The pause before the next pass: heartbeat.sync_interval of the current
// configuration, 300 s when not positive.
absl::Duration SyncPeriod();

// One pass with the current ip. True when every step succeeded.
bool SyncOnce(const SyncJob& job);

// SyncOnce, then the pause, until env.sleep says stop.
void RunSync(const SyncJob& job, const JobEnv& env);

// Schedules the job with the real calls; it runs until the process ends.
void StartSyncJob();

}  // namespace agent::cron
