/*
 * Holds the agent's own gauges and hands them out by reference, so collectors set values without
 * knowing about the registry. The accessors reach into one record that G() builds on first use,
 * and the two Register functions add its members to the default registry, the memory gauges
 * separately from the rest. ProcessAliveVec is a labelled gauge family whose series can be deleted
 * while other threads still hold references to them: a deleted gauge is parked for a grace period
 * instead of being freed at once.
 */
#include "prom/gauges.h"

#include <mutex>
#include <span>

#include "zorvik/log/logger.h"

namespace agent::prom {

// Longer than any render takes.
constexpr absl::Duration kRetiredCellGrace = absl::Minutes(5);

// sink_ shares the description but has no label values. It absorbs writes made with unusable
// labels, and since it is not in children_, Collect() never exports it.
ProcessAliveVec::ProcessAliveVec(const prom::Opts& opts, std::vector<std::string> label_names)
    : desc_(prom::internal::MakeDesc(opts, "gauge", std::move(label_names))), sink_(desc_, {}) {}

// Finds or creates the gauge for these label values, which are matched by position. The result is
// always usable: a wrong count or invalid UTF-8 yields sink_ instead of an error. For
// process_alive, with labels process and pid, a call with one value has size 1 against 2 and so
// lands in sink_.
prom::Gauge& ProcessAliveVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  const std::span<const std::string_view> v(values.begin(), values.size());
  if (v.size() != desc_->label_names.size()) return sink_;
  {
    // Known series need only the shared lock, so threads updating existing gauges do not block one
    // another.
    absl::ReaderMutexLock lock(&mu_);
    auto it = children_.find(v);
    if (it != children_.end()) return *it->second;
  }
  // Checked only on a miss, because keys already in children_ passed this test when they were
  // added.
  for (std::string_view s : v) {
    if (!prom::internal::ValidUtf8(s)) return sink_;
  }
  absl::MutexLock lock(&mu_);
  // Another thread may have added the same key between the two locks. Without this second look,
  // emplace would refuse the duplicate, the new gauge would be destroyed and `out` would dangle.
  auto it = children_.find(v);
  if (it != children_.end()) return *it->second;
  auto child = std::make_unique<prom::Gauge>(desc_, v);
  // Taken before the move below empties `child`. The gauge stays at its heap address, so the
  // reference holds after ownership passes to the map.
  prom::Gauge& out = *child;
  // The key copies the strings, as the views in `v` may not outlive the call.
  children_.emplace(Key(v.begin(), v.end()), std::move(child));
  return out;
}

// Takes a series out of the export at once but keeps its gauge alive, so a reference obtained
// earlier can still be written to during the grace period. Such writes are no longer exported, and
// a later WithLabelValues() with the same values creates a new gauge.
bool ProcessAliveVec::Delete(std::initializer_list<std::string_view> values) {
  const std::span<const std::string_view> v(values.begin(), values.size());
  const absl::Time now = absl::Now();
  absl::MutexLock lock(&mu_);
  // The only place where retired gauges are freed, and it runs even when the key turns out to be
  // unknown. A gauge retired 4 minutes ago stays and one retired 6 minutes ago goes; without
  // further Delete() calls, both would stay.
  std::erase_if(retired_, [now](const auto& r) { return now - r.first > kRetiredCellGrace; });
  auto it = children_.find(v);
  if (it == children_.end()) return false;
  // The gauge must be moved out before the erase, which would otherwise destroy it with its map
  // entry.
  retired_.emplace_back(now, std::move(it->second));
  children_.erase(it);
  return true;
}

// Counts exported series only, neither sink_ nor the retired gauges.
size_t ProcessAliveVec::Size() const {
  absl::ReaderMutexLock lock(&mu_);
  return children_.size();
}

void ProcessAliveVec::Describe(std::vector<std::string>* names) const {
  names->push_back(desc_->fq_name);
}

void ProcessAliveVec::Collect(std::vector<prom::Family>* out) const {
  prom::Family f{desc_->fq_name, desc_->help, desc_->type, {}};
  {
    absl::ReaderMutexLock lock(&mu_);
    f.series.reserve(children_.size());
    // Series are built under the shared lock, so Delete() cannot change the map during the loop,
    // while lookups of existing gauges go on.
    for (const auto& [key, child] : children_) f.series.push_back(child->AsSeries());
  }
  // A family without series is left out entirely, so no name or help text appears before the first
  // process is added or after the last is deleted.
  if (!f.series.empty()) out->push_back(std::move(f));
}

namespace {

// Shared prefix for the host gauges; the two connection gauges below spell out their own Opts
// instead.
prom::Opts HostOpts(std::string name, std::string help) {
  return prom::Opts{"sys", "host", std::move(name), std::move(help), {}};
}

// All gauges in one never-destroyed record, so collector threads that are
// still running at process exit never touch a destroyed gauge.
struct Gauges {
  using V = prom::GaugeVec;
  using L = std::vector<std::string>;
  V cpu_usage{HostOpts("cpu_usage", "node cpu usage"), L{"cpu"}};
  V cpu_iowait{HostOpts("cpu_iowait", "node cpu iowait"), L{"cpu"}};
  V cpu_irq{HostOpts("cpu_irq", "node cpu irq"), L{"cpu"}};
  V cpu_softirq{HostOpts("cpu_softirq", "node cpu softirq"), L{"cpu"}};
  V cpu_idle{HostOpts("cpu_idle", "node cpu idle"), L{"cpu"}};
  V cpu_user{HostOpts("cpu_user", "node cpu user"), L{"cpu"}};
  V cpu_nice{HostOpts("cpu_nice", "node cpu nice"), L{"cpu"}};
  V cpu_system{HostOpts("cpu_system", "node cpu system"), L{"cpu"}};
  V cpu_steal{HostOpts("cpu_steal", "node cpu steal"), L{"cpu"}};
  V cpu_guest{HostOpts("cpu_guest", "node cpu guest"), L{"cpu"}};
  V disk_io_read_requests{HostOpts("disk_io_read_requests", "node disk read iops"), L{"device"}};
  V disk_io_write_requests{HostOpts("disk_io_write_requests", "node disk write iops"), L{"device"}};
  V disk_io_util{HostOpts("disk_io_util", "node disk io util"), L{"device"}};
  // With two labels, callers must pass the device first and the mount second. Swapping them raises
  // no count mismatch and would simply create a differently labelled series.
  V disk_df_free{HostOpts("disk_df_free", "node disk df free"), L{"device", "mount"}};
  V disk_df_used{HostOpts("disk_df_used", "node disk df used"), L{"device", "mount"}};
  V disk_df_free_percent{HostOpts("disk_df_free_percent", "node disk df free percent"),
                         L{"device", "mount"}};
  V disk_df_used_percent{HostOpts("disk_df_used_percent", "node disk df used percent"),
                         L{"device", "mount"}};
  V disk_inodes_free{HostOpts("disk_inodes_free", "node disk inodes free"), L{"device", "mount"}};
  V disk_inodes_used{HostOpts("disk_inodes_used", "node disk inodes used"), L{"device", "mount"}};
  V disk_inodes_free_percent{HostOpts("disk_inodes_free_percent", "node disk inodes free percent"),
                             L{"device", "mount"}};
  V disk_inodes_used_percent{HostOpts("disk_inodes_used_percent", "node disk inodes used percent"),
                             L{"device", "mount"}};
  V disk_io_read_bytes{HostOpts("disk_io_read_bytes", "node disk io read bytes"), L{"device"}};
  V disk_io_write_bytes{HostOpts("disk_io_Write_bytes", "node disk io write bytes"), L{"device"}};
  V net_in_bytes{HostOpts("net_in_bytes", "node net in bytes"), L{"iface"}};
  V net_out_bytes{HostOpts("net_out_bytes", "node net out bytes"), L{"iface"}};
  V net_in_percent{HostOpts("net_in_percent", "node net in percent"), L{"iface"}};
  V net_out_percent{HostOpts("net_out_percent", "node net out percent"), L{"iface"}};
  // Without labels the gauge is a single value and is registered directly, with no family around
  // it.
  prom::Gauge loadavg1min{HostOpts("loadavg1min", "node load avg 1 min")};
  prom::Gauge loadavg5min{HostOpts("loadavg5min", "node load avg 5 min")};
  prom::Gauge loadavg15min{HostOpts("loadavg15min", "node load avg 15 min")};
  V plugin_current_latency{HostOpts("plugin_current_latency", "node plugin current latency"),
                           L{"plugin"}};
  V plugin_max_latency{HostOpts("plugin_max_latency", "node plugin max latency"), L{"plugin"}};
  V plugin_fail_num{HostOpts("plugin_fail_num", "node plugin fail number"), L{"plugin"}};
  // Uses the deletable family because pids come and go; series of ended processes would otherwise
  // pile up.
  ProcessAliveVec process_alive{HostOpts("process_alive", ""), L{"process", "pid"}};
  V transfer_connections_create{
      prom::Opts{"transfer", "connections", "create", "connections create nums", {}},
      L{"connections"}};
  V heartbeat_connections_create{
      prom::Opts{"heartbeat", "connections", "create", "connections create nums", {}},
      L{"connections"}};
  prom::Gauge memory_used{HostOpts("memory_used", "node memory used")};
  prom::Gauge memory_free{HostOpts("memory_free", "node memory free")};
  prom::Gauge memory_used_percent{HostOpts("memory_used_percent", "node memory used percent")};
  prom::Gauge memory_free_percent{HostOpts("memory_free_percent", "node memory free percent")};
};

// The function-local static makes the first call build the whole record, with concurrent first
// callers waiting for it. References into it stay valid until the process ends.
Gauges& G() {
  static Gauges* g = new Gauges;
  return *g;
}

// A refused registration is logged and otherwise ignored, so the remaining gauges are still
// registered. The collector is passed as a bare pointer, which the never-destroyed record keeps
// valid.
void MustRegister(prom::Collector* c) {
  absl::Status s = prom::DefaultRegistry().Register(c);
  if (!s.ok()) ERRORF("[funcs][RegisterGauges] %s\n", s.ToString().c_str());
}

}  // namespace

// The accessors work before registration too: a value set early is kept in the gauge.
prom::GaugeVec& CpuUsageGauge() { return G().cpu_usage; }
prom::GaugeVec& CpuIowaitGauge() { return G().cpu_iowait; }
prom::GaugeVec& CpuIrqGauge() { return G().cpu_irq; }
prom::GaugeVec& CpuSoftIrqGauge() { return G().cpu_softirq; }
prom::GaugeVec& CpuIdleGauge() { return G().cpu_idle; }
prom::GaugeVec& CpuUserGauge() { return G().cpu_user; }
prom::GaugeVec& CpuNiceGauge() { return G().cpu_nice; }
prom::GaugeVec& CpuSystemGauge() { return G().cpu_system; }
prom::GaugeVec& CpuStealGauge() { return G().cpu_steal; }
prom::GaugeVec& CpuGuestGauge() { return G().cpu_guest; }
prom::GaugeVec& DiskIoReadRequestsGauge() { return G().disk_io_read_requests; }
prom::GaugeVec& DiskIoWriteRequestsGauge() { return G().disk_io_write_requests; }
prom::GaugeVec& DiskIoUtilGauge() { return G().disk_io_util; }
prom::GaugeVec& DiskDfFreeGauge() { return G().disk_df_free; }
prom::GaugeVec& DiskDfUsedGauge() { return G().disk_df_used; }
prom::GaugeVec& DiskDfFreePercentGauge() { return G().disk_df_free_percent; }
prom::GaugeVec& DiskDfUsedPercentGauge() { return G().disk_df_used_percent; }
prom::GaugeVec& DiskInodesFreeGauge() { return G().disk_inodes_free; }
prom::GaugeVec& DiskInodesUsedGauge() { return G().disk_inodes_used; }
prom::GaugeVec& DiskInodesFreePercentGauge() { return G().disk_inodes_free_percent; }
prom::GaugeVec& DiskInodesUsedPercentGauge() { return G().disk_inodes_used_percent; }
prom::GaugeVec& DiskIoReadBytesGauge() { return G().disk_io_read_bytes; }
prom::GaugeVec& DiskIoWriteBytesGauge() { return G().disk_io_write_bytes; }
prom::GaugeVec& NetInBytesGauge() { return G().net_in_bytes; }
prom::GaugeVec& NetOutBytesGauge() { return G().net_out_bytes; }
prom::GaugeVec& NetInPercentGauge() { return G().net_in_percent; }
prom::GaugeVec& NetOutPercentGauge() { return G().net_out_percent; }
prom::Gauge& LoadAvg1MinGauge() { return G().loadavg1min; }
prom::Gauge& LoadAvg5MinGauge() { return G().loadavg5min; }
prom::Gauge& LoadAvg15MinGauge() { return G().loadavg15min; }
prom::GaugeVec& PluginCurrentLatencyGauge() { return G().plugin_current_latency; }
prom::GaugeVec& PluginMaxLatencyGauge() { return G().plugin_max_latency; }
prom::GaugeVec& PluginFailNumGauge() { return G().plugin_fail_num; }
ProcessAliveVec& ProcessAliveGauge() { return G().process_alive; }
prom::GaugeVec& TransferConnectionsCreateGauge() { return G().transfer_connections_create; }
prom::GaugeVec& HeartbeatConnectionsCreateGauge() { return G().heartbeat_connections_create; }
prom::Gauge& MemoryUsedGauge() { return G().memory_used; }
prom::Gauge& MemoryFreeGauge() { return G().memory_free; }
prom::Gauge& MemoryUsedPercentGauge() { return G().memory_used_percent; }
prom::Gauge& MemoryFreePercentGauge() { return G().memory_free_percent; }

void RegisterGauges() {
  // Repeated calls do nothing, and a concurrent caller returns only after the first has finished
  // registering.
  static std::once_flag once;
  std::call_once(once, [] {
    Gauges& g = G();
    // Labelled families, plain gauges and ProcessAliveVec are different types, so they are listed
    // through their common base. A gauge added to the record must also be added here or in
    // RegisterMemoryGauges(), or it can be set but is never registered.
    prom::Collector* in_order[] = {
        &g.cpu_usage,
        &g.cpu_iowait,
        &g.cpu_irq,
        &g.cpu_softirq,
        &g.cpu_idle,
        &g.cpu_user,
        &g.cpu_nice,
        &g.cpu_system,
        &g.cpu_steal,
        &g.cpu_guest,
        &g.disk_io_read_requests,
        &g.disk_io_write_requests,
        &g.disk_io_util,
        &g.disk_df_free,
        &g.disk_df_used,
        &g.disk_df_free_percent,
        &g.disk_df_used_percent,
        &g.disk_inodes_free,
        &g.disk_inodes_used,
        &g.disk_inodes_free_percent,
        &g.disk_inodes_used_percent,
        &g.disk_io_read_bytes,
        &g.disk_io_write_bytes,
        &g.net_in_bytes,
        &g.net_out_bytes,
        &g.net_in_percent,
        &g.net_out_percent,
        &g.loadavg1min,
        &g.loadavg5min,
        &g.loadavg15min,
        &g.plugin_current_latency,
        &g.plugin_max_latency,
        &g.plugin_fail_num,
        &g.process_alive,
        &g.transfer_connections_create,
        &g.heartbeat_connections_create,
    };
    for (prom::Collector* c : in_order) MustRegister(c);
  });
}

// Has its own once_flag, so it can run before, after or without RegisterGauges(). Until it runs,
// the memory gauges accept values but are not in the default registry.
void RegisterMemoryGauges() {
  static std::once_flag once;
  std::call_once(once, [] {
    Gauges& g = G();
    for (prom::Collector* c : {static_cast<prom::Collector*>(&g.memory_used),
                               static_cast<prom::Collector*>(&g.memory_free),
                               static_cast<prom::Collector*>(&g.memory_used_percent),
                               static_cast<prom::Collector*>(&g.memory_free_percent)}) {
      MustRegister(c);
    }
  });
}

}  // namespace agent::prom
