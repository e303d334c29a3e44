// One run of the collector groups for `agent -test`: the samplers' first
// samples, a wait for the second ones that rates need, then every collector
// of the chosen groups once, in table order, on the calling thread. Nothing
// is stamped, queued, stored or sent, and no task is scheduled. Run from one
// thread at a time; CaptureLogLine may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "zorvik/log/logger.h"

namespace agent::cron {

// How long the run waits between the first and the second samples of the
// rates (CPU, disk and interface figures).
inline constexpr std::chrono::milliseconds kRateWindow{1000};

// One value as the agent would send it.
struct OneShotValue {
  std::string metric;
  std::string tags;
  double value = 0;
};

// What one collector did.
struct OneShotCollector {
  int group = 0;  // 1 to 15, as in the collector table
  std::string name;
  bool measured = false;  // false: it could not measure (`reason` says why)
  std::string reason;
  std::vector<OneShotValue> values;
};

// Runs group `only` (1 to 15) of the table `cfg` gives, or every group when
// `only` is 0, after the samplers' first samples and `rate_window` for their
// second ones. A collector that returns no result (or throws) is reported
// with the last ERROR (else WARN) line it logged, through CaptureLogLine,
// on this thread.
std::vector<OneShotCollector> RunGroupsOnce(const config::GlobalConfig& cfg, int only,
                                            std::chrono::milliseconds rate_window = kRateWindow);

// The log sink of a one-shot run (log::UseLineSink): keeps the ERROR and
// WARN lines logged on the thread that runs a collector, as its reason;
// drops every other line.
void CaptureLogLine(log::Level level, std::string_view line);

// The lines `agent -test` prints, columns aligned: group, collector,
// metric, tags ("-" when none) and value for each value; "(no values)" for
// a collector that measured nothing; "error: <reason>" for one that could
// not measure.
std::string RenderOneShot(const std::vector<OneShotCollector>& collectors);

}  // namespace agent::cron
