// Memory and swap collector (MemMetrics, declared in collectors.h) and its
// arithmetic. Called in the memory group's cycles only.
#pragma once

#include "toolkits/sys/meminfo.h"

namespace agent::funcs {

// The figures MemMetrics reports, in kB and percent. The percentages are
// already rounded to one decimal; the absolute figures are not.
struct MemUsage {
  double Used = 0;
  double Free = 0;
  double UsedPercent = 0;
  double FreePercent = 0;
  double SwapUsed = 0;
  double SwapFree = 0;
  double SwapUsedPercent = 0;
  double SwapFreePercent = 0;
};

// Free is MemAvailable, or MemFree + Buffers + Cached on kernels without it
// (or when it reads 0). Used never drops below 0. Percentages are 0 when the
// total is 0.
MemUsage ComputeMemUsage(const sys::Mem& m);

}  // namespace agent::funcs
