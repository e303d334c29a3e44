/*
 * Turns the configured intervals into a maximum table age and fetches a process table under it.
 */
#include "funcs/cycle_table.h"

#include <algorithm>

#include "config/config.h"

namespace agent::funcs {

absl::Duration CycleTableAge(bool agent) {
  auto cfg = config::Config();
  int64_t seconds = cfg->Transfer.Interval;
  if (agent && cfg->Interval.Agent > 0) {
    seconds = seconds > 0 ? std::min(seconds, cfg->Interval.Agent) : cfg->Interval.Agent;
  }
  if (seconds <= 0) return sys::kCycleTableAge;
  return std::max(sys::kCycleTableAge, absl::Seconds(seconds));
}

absl::StatusOr<std::shared_ptr<sys::ProcessTable>> CycleProcessTable(bool agent) {
  const absl::Duration age = CycleTableAge(agent);
  // Both ages are floored at kCycleTableAge, so two short intervals can come out equal and then
  // share table 0.
  const bool own = agent && age < CycleTableAge(false);
  return sys::CurrentProcessTable(age, own ? 1 : 0);
}

}  // namespace agent::funcs
