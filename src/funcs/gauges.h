// The exposition gauges the collectors set, each a process-wide object that
// lives for the whole process. Setting a gauge is safe from any thread.
// RegisterGauges puts the first 36 into the default registry at start-up;
// the memory collector calls RegisterMemoryGauges after its first successful
// read (registered once however many threads call it).
#pragma once

#include "prom/registry.h"

namespace agent::funcs {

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

// Labels "process", "pid"; empty help text.
prom::GaugeVec& ProcessAliveGauge();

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

}  // namespace agent::funcs
