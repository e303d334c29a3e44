// Periodic service jobs: version report, alive heartbeat, log clean-up.
// Each starts its own thread and returns.
#pragma once

namespace agent::cron {

void ReportVersion();
void UpdateHeartbeatAlive();
void CleanLog();

}  // namespace agent::cron
