// Reader of /proc/loadavg (under the proc root of paths.h). Safe from any
// thread.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three words as numbers; a word that does not parse, or fewer
// than three words, is an error.
absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text);

// Reads and parses <proc>/loadavg.
absl::StatusOr<Loadavg> LoadAvg();

}  // namespace agent::sys
