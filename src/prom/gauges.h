// The exposition gauges the collectors set, each a process-wide object that
// lives for the whole process. Setting a gauge is safe from any thread.
// RegisterGauges puts the first 36 into the default registry at start-up;
// the memory collector calls RegisterMemoryGauges after its first successful
// read (registered once however many threads call it).
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "prom/registry.h"

namespace agent::prom {

// Label "cpu".
prom::GaugeVec& CpuUsageGauge();
prom::GaugeVec& CpuIowaitGauge();
prom::GaugeVec& CpuIrqGauge();
prom::GaugeVec& CpuSoftIrqGauge();
prom::GaugeVec& CpuIdleGauge();
prom::GaugeVec& CpuUserGauge();
prom::GaugeVec& CpuNiceGauge();
prom::GaugeVec& CpuSystemGauge();
prom::GaugeVec& CpuStealGauge();
prom::GaugeVec& CpuGuestGauge();

// Label "device".
prom::GaugeVec& DiskIoReadRequestsGauge();
prom::GaugeVec& DiskIoWriteRequestsGauge();
prom::GaugeVec& DiskIoUtilGauge();

// Labels "device", "mount".
prom::GaugeVec& DiskDfFreeGauge();
prom::GaugeVec& DiskDfUsedGauge();
prom::GaugeVec& DiskDfFreePercentGauge();
prom::GaugeVec& DiskDfUsedPercentGauge();
prom::GaugeVec& DiskInodesFreeGauge();
prom::GaugeVec& DiskInodesUsedGauge();
prom::GaugeVec& DiskInodesFreePercentGauge();
prom::GaugeVec& DiskInodesUsedPercentGauge();

// Label "device".
prom::GaugeVec& DiskIoReadBytesGauge();
prom::GaugeVec& DiskIoWriteBytesGauge();  // exposed as sys_host_disk_io_Write_bytes

// Label "iface".
prom::GaugeVec& NetInBytesGauge();
prom::GaugeVec& NetOutBytesGauge();
prom::GaugeVec& NetInPercentGauge();
prom::GaugeVec& NetOutPercentGauge();

// No labels.
prom::Gauge& LoadAvg1MinGauge();
prom::Gauge& LoadAvg5MinGauge();
prom::Gauge& LoadAvg15MinGauge();

// Label "plugin"; nothing sets them.
prom::GaugeVec& PluginCurrentLatencyGauge();
prom::GaugeVec& PluginMaxLatencyGauge();
prom::GaugeVec& PluginFailNumGauge();

// The process_alive family: a vector of gauges whose series can also be
// removed (an id that no longer runs must not stay at 1). A removed cell is
// kept for a grace period before it is freed, since a render running at the
// time may still read it. Safe from any thread.
class ProcessAliveVec : public prom::Collector {
 public:
  ProcessAliveVec(const prom::Opts& opts, std::vector<std::string> label_names);
  ProcessAliveVec(const ProcessAliveVec&) = delete;
  ProcessAliveVec& operator=(const ProcessAliveVec&) = delete;

  // The series for `values`, created on first use; a detached series that is
  // never exposed for a wrong number of values or a value that is not UTF-8.
  prom::Gauge& WithLabelValues(std::initializer_list<std::string_view> values);
  // Removes the series; false when there was none.
  bool Delete(std::initializer_list<std::string_view> values);
  size_t Size() const;

  void Describe(std::vector<std::string>* names) const override;
  void Collect(std::vector<prom::Family>* out) const override;

 private:
  using Key = std::vector<std::string>;
  std::shared_ptr<const prom::internal::Desc> desc_;
  prom::Gauge sink_;
  mutable absl::Mutex mu_;
  std::map<Key, std::unique_ptr<prom::Gauge>, prom::internal::LabelValuesLess> children_
      ABSL_GUARDED_BY(mu_);
  // Removed cells with the time of their removal.
  std::vector<std::pair<absl::Time, std::unique_ptr<prom::Gauge>>> retired_ ABSL_GUARDED_BY(mu_);
};

// Labels "process", "pid"; empty help text.
ProcessAliveVec& ProcessAliveGauge();

// Label "connections": "TransferCreate" and "HbsCreate".
prom::GaugeVec& TransferConnectionsCreateGauge();
prom::GaugeVec& HeartbeatConnectionsCreateGauge();

// No labels; registered lazily by RegisterMemoryGauges.
prom::Gauge& MemoryUsedGauge();
prom::Gauge& MemoryFreeGauge();
prom::Gauge& MemoryUsedPercentGauge();
prom::Gauge& MemoryFreePercentGauge();

// Registers the 36 gauges above (all but the memory ones) in the default
// registry, in the order listed. Later calls do nothing.
void RegisterGauges();

// Registers the four memory gauges once; later and concurrent calls do
// nothing.
void RegisterMemoryGauges();

}  // namespace agent::prom
