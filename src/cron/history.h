// History samplers: the threads that keep the two-sample histories the rate
// collectors read.
#pragma once

namespace agent::cron {

// Starts the sampler threads and returns.
void InitDataHistory();

}  // namespace agent::cron
