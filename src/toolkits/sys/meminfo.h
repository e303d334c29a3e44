// Reader of /proc/meminfo (under the proc root of paths.h). Pure parse plus
// one file read; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::sys {

// One reading of /proc/meminfo in the kernel's unit (kB).
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;  // 0 on kernels without the line
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree, never below 0
  uint64_t SwapFree = 0;
};

// Takes only the wanted keys (colon included) on lines of exactly three
// words whose number parses; everything else leaves its field at 0.
Mem ParseMemInfo(std::string_view text);

// Reads and parses <proc>/meminfo.
absl::StatusOr<Mem> MemInfo();

}  // namespace agent::sys
