#include "cron/service_jobs.h"

namespace agent::cron {

// Not built yet.
void ReportVersion() {}
void UpdateHeartbeatAlive() {}
void CleanLog() {}

}  // namespace agent::cron
