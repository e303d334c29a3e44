// The process table of the current collection cycle (toolkits/sys/
// process_table.h): one listing of the proc root serves every collector and
// sampler of a cycle, whatever their phase within it. Safe from any thread.
#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "toolkits/sys/process_table.h"

namespace agent::funcs {

// How long a table serves: `transfer.interval` seconds (the period of the
// process, thread-count and top collectors and of the monitored-process
// sampler); with `agent` set also no longer than `interval.agent` (the
// period of the updater lookups). A period of 0 or less, before the
// samplers wrote back their fallbacks, leaves it at sys::kCycleTableAge.
absl::Duration CycleTableAge(bool agent = false);

// sys::CurrentProcessTable(CycleTableAge(agent)): the collectors' table; the
// updater lookups share it unless interval.agent is the shorter period,
// when they keep a table of their own.
absl::StatusOr<std::shared_ptr<sys::ProcessTable>> CycleProcessTable(bool agent = false);

}  // namespace agent::funcs
