// Disk I/O statistics: the two-sample history of /proc/diskstats kept by the
// once-a-second updater, the collector IOStatsMetrics (declared in
// collectors.h) and the map handed to the HTTP interface.
// Thread-safety: one writer (the updater) and any number of readers; all
// access to the history goes through its lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "config/config.h"
#include "funcs/collectors.h"
#include "toolkits/sys/diskstats.h"

namespace agent::funcs {

// A device's newest sample (element 0) and the one before (element 1,
// null when absent). Samples are immutable once stored.
using DiskStatsRef = std::shared_ptr<const sys::DiskStats>;
using DiskStatsPair = std::array<DiskStatsRef, 2>;
using DiskStatsMap = std::map<std::string, DiskStatsPair>;

// Differences over a pair, newest minus previous. A counter that went
// backwards (device replaced, counter wrapped) counts as 0.
uint64_t IOReadSectors(const DiskStatsPair& p);
uint64_t IOReadRequests(const DiskStatsPair& p);
uint64_t IOWriteRequests(const DiskStatsPair& p);
uint64_t IOWriteSectors(const DiskStatsPair& p);
uint64_t IOMsecTotal(const DiskStatsPair& p);
uint64_t IOReadMerged(const DiskStatsPair& p);
uint64_t IOWriteMerged(const DiskStatsPair& p);
// Milliseconds per completed request over the pair; 0 when none completed.
uint64_t IOAwait(const DiskStatsPair& p);
// Whole milliseconds between the two samples on the monotonic clock.
uint64_t TS(const DiskStatsPair& p);

using DiskPairFunc = uint64_t (*)(const DiskStatsPair&);

// The per-device history. The process uses one instance; tests make their
// own.
class DiskStatsHistory {
 public:
  DiskStatsHistory() = default;
  DiskStatsHistory(const DiskStatsHistory&) = delete;
  DiskStatsHistory& operator=(const DiskStatsHistory&) = delete;

  // Takes one listing. When the number of devices differs from the map's,
  // the map is rebuilt from the listing alone and every device updated now
  // holds a pair of two equal samples. A device whose newest sample is from
  // the same wall-clock second is left as it is.
  void Update(std::vector<sys::DiskStats> listing);

  // The per-second figures of the devices the lists select, with the
  // gauges set; nullopt when no device yields values.
  CollectorResult Collect(const config::BlackWhiteList& lists);

  // A copy of the map, taken under the lock.
  DiskStatsMap Snapshot() const;

 private:
  // 0 when the device is unknown or has no previous sample.
  uint64_t IODelta(const std::string& device, DiskPairFunc f) const
      ABSL_SHARED_LOCKS_REQUIRED(dsLock);

  mutable absl::Mutex dsLock;
  DiskStatsMap diskStatsMap ABSL_GUARDED_BY(dsLock);
};

// The process-wide history.
DiskStatsHistory& DiskHistory();

// One listing of /proc/diskstats, stamped `ts`, into the process-wide
// history; a failure is logged and leaves the history as it was.
absl::Status UpdateDiskStats(sys::Stamp ts = sys::Stamp::Now());

// A copy of the process-wide map.
DiskStatsMap GetDiskStats();

// The map as JSON: an object keyed by device name whose values are
// [newest, previous] (null for an absent sample), each record's TS as an
// RFC 3339 date-time with fractional seconds and zone offset.
std::string DiskStatsJson(const DiskStatsMap& m);

}  // namespace agent::funcs
