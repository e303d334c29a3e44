// Collector table and collection scheduler.
#pragma once

namespace agent::cron {

// Builds the fifteen collector groups from the current configuration.
void BuildMappers();

// Sleeps 1 s, then starts one thread per collector group (none when
// transfer.enabled is false).
void Collect();

}  // namespace agent::cron
