#include "cron/sync_job.h"

#include "common/timer.h"
#include "config/config.h"
#include "funcs/procmon.h"
#include "rpc/heartbeat.h"
#include "zorvik/log/logger.h"

namespace agent::cron {
namespace {

// Step 1: the monitored processes. A failure (logged by the call) keeps the
// list of the last success.
bool SyncMonitorProcesses(const SyncJob& job, const std::string& ip) {
  auto resp = job.plugins(ip);
  if (!resp.ok()) return false;
  const size_t kept = funcs::SetHeartbeatMonitorProcesses(resp->monitorprocesses());
  INFOF("[cron][SyncJob] monitored processes from hbs: %zu of %d", kept,
        resp->monitorprocesses_size());
  return true;
}

}  // namespace

absl::Duration SyncPeriod() {
  const int64_t secs = config::Config()->Heartbeat.SyncInterval;
  return absl::Seconds(secs > 0 ? secs : kDefaultSyncIntervalSeconds);
}

bool SyncOnce(const SyncJob& job) {
  // Every step of a pass asks with the same ip.
  const std::string ip = config::Config()->Ip;
  bool ok = SyncMonitorProcesses(job, ip);
  // Step 2: the kernel-log keywords; a failure (logged by the call) keeps
  // the previous list.
  if (job.klog_keywords) ok = job.klog_keywords(ip).ok() && ok;
  return ok;
}

void RunSync(const SyncJob& job, const JobEnv& env) {
  do {
    (void)SyncOnce(job);
  } while (env.sleep(SyncPeriod()));
}

void StartSyncJob() {
  SyncJob job;
  job.plugins = rpc::MinePlugins;
  job.klog_keywords = rpc::LoadKernelLogKeywords;
  // Never destroyed: the job lives as long as the process.
  auto* task = new PeriodicTask(
      &SharedTimer(), "SyncJob", PeriodicTask::RunOn::kOwnThread, [job] { (void)SyncOnce(job); },
      [] { return absl::ToChronoNanoseconds(SyncPeriod()); });
  task->Start();
}

}  // namespace agent::cron
