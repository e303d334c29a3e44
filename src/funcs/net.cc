/*
 * Turns cumulative interface counters into per-second rates by comparing an interface's two latest
 * samples. UpdateIfStats reads a sample and shifts it into the process-wide history; NetMetrics
 * later walks the same history, builds the metric values and sets the prom gauges. The two sides
 * meet only in ifaceStatsMap under isLock, so a collection sees a sample whole or not at all. An
 * interface yields nothing until it has been sampled twice.
 */
#include "funcs/net.h"

#include "config/config.h"
#include "message/metric_value.h"
#include "prom/gauges.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

// After a reset from 9000 to 500 this gives 0, not -8500, so no negative rate is reported.
int64_t Diff(int64_t newest, int64_t previous) {
  return newest >= previous ? newest - previous : 0;
}

}  // namespace

int64_t NetInBytes(const NetIfPair& p) { return Diff(p[0]->InBytes, p[1]->InBytes); }
int64_t NetOutBytes(const NetIfPair& p) { return Diff(p[0]->OutBytes, p[1]->OutBytes); }
int64_t NetInPackages(const NetIfPair& p) { return Diff(p[0]->InPackages, p[1]->InPackages); }
int64_t NetOutPackages(const NetIfPair& p) { return Diff(p[0]->OutPackages, p[1]->OutPackages); }
int64_t NetInDropped(const NetIfPair& p) { return Diff(p[0]->InDropped, p[1]->InDropped); }
int64_t NetOutDropped(const NetIfPair& p) { return Diff(p[0]->OutDropped, p[1]->OutDropped); }
int64_t NetInErrors(const NetIfPair& p) { return Diff(p[0]->InErrors, p[1]->InErrors); }
int64_t NetOutErrors(const NetIfPair& p) { return Diff(p[0]->OutErrors, p[1]->OutErrors); }
int64_t NetTS(const NetIfPair& p) {
  // The cast truncates: samples 2.9 s apart count as 2 seconds, and samples 0.9 s apart as 0,
  // which Collect skips.
  return std::chrono::duration_cast<std::chrono::seconds>(p[0]->TS.mono - p[1]->TS.mono).count();
}

void NetIfHistory::Update(std::vector<sys::NetIf> sample) {
  absl::MutexLock lock(&isLock);
  for (auto& rec : sample) {
    // The name is copied first because rec is moved from two lines below.
    std::string name = rec.Iface;
    NetIfPair& pair = ifaceStatsMap[name];
    // The right side is built in full before the assignment, so pair[0] there is still the old
    // newest sample. For a new interface operator[] has just made two null pointers, which leaves
    // the previous sample null.
    pair = {std::make_shared<const sys::NetIf>(std::move(rec)), pair[0]};
  }
}

// Takes no lock itself: Collect already holds isLock when it calls this.
int64_t NetIfHistory::NetDelta(const std::string& iface, NetPairFunc f) const {
  auto it = ifaceStatsMap.find(iface);
  if (it == ifaceStatsMap.end() || it->second[0] == nullptr || it->second[1] == nullptr) return 0;
  return f(it->second);
}

CollectorResult NetIfHistory::Collect() {
  absl::ReaderMutexLock lock(&isLock);
  std::vector<MetricValue> out;
  for (const auto& [name, pair] : ifaceStatsMap) {
    if (pair[0] == nullptr || pair[1] == nullptr) continue;
    int64_t in_bytes = NetDelta(name, NetInBytes);
    int64_t out_bytes = NetDelta(name, NetOutBytes);
    int64_t in_packets = NetDelta(name, NetInPackages);
    int64_t out_packets = NetDelta(name, NetOutPackages);
    int64_t in_errors = NetDelta(name, NetInErrors);
    int64_t out_errors = NetDelta(name, NetOutErrors);
    int64_t in_dropped = NetDelta(name, NetInDropped);
    int64_t out_dropped = NetDelta(name, NetOutDropped);
    // A counter reset shrinks the since-boot percentage as well.
    double in_percent = std::max(0.0, pair[0]->InPercent - pair[1]->InPercent);
    double out_percent = std::max(0.0, pair[0]->OutPercent - pair[1]->OutPercent);
    // Two samples within one second give no rate (it would be infinite).
    int64_t secs = NetTS(pair);
    // Also keeps the divisor d below from being zero.
    if (secs <= 0) continue;
    double d = static_cast<double>(secs);

    const std::vector<std::string> tags = {"iface=" + name};
    auto add = [&](const char* metric, double v) {
      out.push_back(NewMetricValue(metric, "gauge", tags, v));
    };
    add("sys.host.net.in.bytes", static_cast<double>(in_bytes) / d);
    add("sys.host.net.out.bytes", static_cast<double>(out_bytes) / d);
    add("sys.host.net.in.packets", static_cast<double>(in_packets) / d);
    add("sys.host.net.out.packets", static_cast<double>(out_packets) / d);
    add("sys.host.net.in.errors", static_cast<double>(in_errors) / d);
    add("sys.host.net.out.errors", static_cast<double>(out_errors) / d);
    // Drops go out as the count for the whole interval, not divided by d like the figures above.
    add("sys.host.net.in.dropped", static_cast<double>(in_dropped));
    add("sys.host.net.out.dropped", static_cast<double>(out_dropped));
    if (name.find("vent") == std::string::npos) {
      add("sys.host.net.in.percent", in_percent / d);
      add("sys.host.net.out.percent", out_percent / d);
    }
    // The division is on integers: 3 drops against 200 packets give 300 / 200 = 1. With no packets
    // the figure is 0, which avoids dividing by zero.
    add("sys.host.net.in.dropped.percent",
        in_packets != 0 ? static_cast<double>(100 * in_dropped / in_packets) : 0);
    add("sys.host.net.out.dropped.percent",
        out_packets != 0 ? static_cast<double>(100 * out_dropped / out_packets) : 0);

    const std::initializer_list<std::string_view> label = {name};
    prom::NetInBytesGauge().WithLabelValues(label).Set(static_cast<double>(in_bytes) / d);
    prom::NetOutBytesGauge().WithLabelValues(label).Set(static_cast<double>(out_bytes) / d);
    prom::NetInPercentGauge().WithLabelValues(label).Set(in_percent / d);
    prom::NetOutPercentGauge().WithLabelValues(label).Set(out_percent / d);
  }
  // Also reached when every pair was skipped for being less than a second apart.
  if (out.empty()) return std::nullopt;
  return out;
}

// Copies the map but shares the samples, which the caller can read after the lock is released
// because they never change.
NetIfMap NetIfHistory::Snapshot() const {
  absl::ReaderMutexLock lock(&isLock);
  return ifaceStatsMap;
}

NetIfHistory& IfaceHistory() {
  static auto* history = new NetIfHistory;
  return *history;
}

absl::Status UpdateIfStats(sys::Stamp ts) {
  auto cfg = config::Config();
  // The read finishes before Update takes the lock, so collectors do not wait for it.
  auto sample = sys::NetIfs(cfg->Collector.IfacePrefix, ts);
  if (!sample.ok()) {
    ERROR("[funcs][UpdateIfStats] collect iface stats failed:", sample.status().message());
    return sample.status();
  }
  IfaceHistory().Update(std::move(*sample));
  return absl::OkStatus();
}

CollectorResult NetMetrics() { return IfaceHistory().Collect(); }

}  // namespace agent::funcs
