// Network interfaces: the two-sample history of /proc/net/dev kept by the
// interface sampler and the collector NetMetrics (declared in
// collectors.h). Thread-safety: one writer (the sampler) and any number of
// readers; all access to the history goes through its lock.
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
#include "funcs/collectors.h"
#include "toolkits/sys/netdev.h"

namespace agent::funcs {

// An interface's newest sample (element 0) and the one before (element 1,
// null for an interface seen once). Samples are immutable once stored.
using NetIfRef = std::shared_ptr<const sys::NetIf>;
using NetIfPair = std::array<NetIfRef, 2>;
using NetIfMap = std::map<std::string, NetIfPair>;

// Differences over a pair, newest minus previous. A counter that went
// backwards (interface recreated) counts as 0.
int64_t NetInBytes(const NetIfPair& p);
int64_t NetOutBytes(const NetIfPair& p);
int64_t NetInPackages(const NetIfPair& p);
int64_t NetOutPackages(const NetIfPair& p);
int64_t NetInDropped(const NetIfPair& p);
int64_t NetOutDropped(const NetIfPair& p);
int64_t NetInErrors(const NetIfPair& p);
int64_t NetOutErrors(const NetIfPair& p);
// Whole seconds between the two samples on the monotonic clock.
int64_t NetTS(const NetIfPair& p);

using NetPairFunc = int64_t (*)(const NetIfPair&);

// The per-interface history. The process uses one instance; tests make
// their own.
class NetIfHistory {
 public:
  NetIfHistory() = default;
  NetIfHistory(const NetIfHistory&) = delete;
  NetIfHistory& operator=(const NetIfHistory&) = delete;

  // Shifts each sampled interface's pair; interfaces not sampled keep
  // theirs.
  void Update(std::vector<sys::NetIf> sample);

  // Rates of every interface with two samples, with the gauges set;
  // nullopt when none has two.
  CollectorResult Collect();

  NetIfMap Snapshot() const;

 private:
  // 0 when the interface is unknown or has no previous sample.
  int64_t NetDelta(const std::string& iface, NetPairFunc f) const
      ABSL_SHARED_LOCKS_REQUIRED(isLock);

  mutable absl::Mutex isLock;
  NetIfMap ifaceStatsMap ABSL_GUARDED_BY(isLock);
};

// The process-wide history.
NetIfHistory& IfaceHistory();

// One sample of /proc/net/dev (interfaces of collector.ifaceprefix),
// stamped `ts`, into the process-wide history; a failure is logged and
// leaves it as it was.
absl::Status UpdateIfStats(sys::Stamp ts = sys::Stamp::Now());

}  // namespace agent::funcs
