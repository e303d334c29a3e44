// CPU usage: the two-sample history of /proc/stat and the figures drawn from
// it. UpdateCpuStat is called by the CPU and disk history sampler only (the
// one writer, on the shared timer); CpuMetrics, the readers, CpuPrepared
// and GetProcStats may be called from any thread. Samples in the history
// are never changed once stored, so a copy of the pair taken under psLock
// stays consistent.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "message/metric_value.h"
#include "toolkits/sys/proc_stat.h"

namespace agent::funcs {

// Element 0 is the newest sample, element 1 the one before; null until
// taken.
using ProcStatHistory = std::array<std::shared_ptr<const sys::ProcStat>, 2>;

// Takes a new sample and shifts it into the history. A CPU whose Total did
// not move since the newest sample keeps its previous pair of records, so
// its figures repeat the previous interval's. On a read error the history
// is left as it was and the error returned.
absl::Status UpdateCpuStat();

// True once two samples have been taken.
bool CpuPrepared();

// A copy of the history pair, newest first.
ProcStatHistory GetProcStats();

// The pair as JSON for /api/cache?type=proc: an array of two elements,
// newest first, null for one not yet taken.
std::string ProcStatsJSON(const ProcStatHistory& history);

// Percentages of the named CPU line's jiffies over the last interval, from
// unsigned differences of the two samples: 100 * delta / delta(Total). NaN
// when a sample is missing or the line is absent from one of them, or when
// no jiffies passed. cpuIowait is 0 (and logs a WARN) when the iowait
// counter went backwards.
double cpuUsage(std::string_view cpu);
double cpuIdleUsage(std::string_view cpu);
double cpuIowait(std::string_view cpu);
double cpuIrq(std::string_view cpu);
double cpuSoftIrq(std::string_view cpu);
double cpuUser(std::string_view cpu);
double cpuNice(std::string_view cpu);
double cpuSystem(std::string_view cpu);
double cpuSteal(std::string_view cpu);
double cpuGuest(std::string_view cpu);

// CpuMetrics() is declared in funcs/collectors.h.

// Empties the history.
void ResetCpuHistoryForTest();

}  // namespace agent::funcs
