#include "funcs/cpu.h"

#include <cinttypes>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/json.h"
#include "define/metrics.h"
#include "funcs/collectors.h"
#include "funcs/figure.h"
#include "prom/gauges.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

using sys::CpuUsage;
using sys::ProcStat;

// Never destroyed: the sampler and collector threads outlive main.
struct History {
  absl::Mutex psLock;
  ProcStatHistory procStatHistory ABSL_GUARDED_BY(psLock);
};

History& H() {
  static History* h = new History;
  return *h;
}

ProcStatHistory CopyHistory() {
  History& h = H();
  absl::ReaderMutexLock lock(&h.psLock);
  return h.procStatHistory;
}

// The records of one CPU line in both samples; either may be null.
struct Pair {
  const CpuUsage* h0 = nullptr;
  const CpuUsage* h1 = nullptr;
};

Pair Find(const ProcStatHistory& hist, std::string_view cpu) {
  Pair p;
  for (int i = 0; i < 2; ++i) {
    if (!hist[i]) continue;
    auto it = hist[i]->Cpus.find(cpu);
    if (it != hist[i]->Cpus.end()) (i == 0 ? p.h0 : p.h1) = it->second.get();
  }
  return p;
}

double DeltaTotal(const Pair& p) {
  return p.h1 ? static_cast<double>(p.h0->Total - p.h1->Total) : 0;
}

double Percent(double numerator, const Pair& p) { return 100.0 * numerator / DeltaTotal(p); }

double Delta(uint64_t now, uint64_t before) { return static_cast<double>(now - before); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Usage(const Pair& p) { return Percent(DeltaTotal(p) - Delta(p.h0->Idle, p.h1->Idle), p); }
double Iowait(const Pair& p) {
  if (p.h0->Iowait < p.h1->Iowait) {
    WARNF(
        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
        "procStatHistory[1].Cpu.Iowait\n");
    return 0;
  }
  return Percent(Delta(p.h0->Iowait, p.h1->Iowait), p);
}

// Calls `figure` on the named CPU's pair taken under the read side of
// psLock; NaN when the line is not in both samples.
template <typename F>
double Reader(std::string_view cpu, F figure) {
  ProcStatHistory hist = CopyHistory();
  Pair p = Find(hist, cpu);
  if (!p.h0 || !p.h1) return kNaN;
  return figure(p);
}

// The share of one counter in the interval, in percent.
template <uint64_t CpuUsage::*kField>
double Field(const Pair& p) {
  return Percent(Delta(p.h0->*kField, p.h1->*kField), p);
}

// The figures of every CPU line, taken from its pair of samples, in the
// order they are sent.
constexpr Figure<Pair> kCpu[] = {
    {&define::CpuUsage, prom::CpuUsageGauge, Usage},
    {&define::CpuIoWait, prom::CpuIowaitGauge, Iowait},
    {&define::CpuIrq, prom::CpuIrqGauge, Field<&CpuUsage::Irq>},
    {&define::CpuSoftIrq, prom::CpuSoftIrqGauge, Field<&CpuUsage::SoftIrq>},
    {&define::CpuIdle, prom::CpuIdleGauge, Field<&CpuUsage::Idle>},
    {&define::CpuUser, prom::CpuUserGauge, Field<&CpuUsage::User>},
    {&define::CpuNice, prom::CpuNiceGauge, Field<&CpuUsage::Nice>},
    {&define::CpuSystem, prom::CpuSystemGauge, Field<&CpuUsage::System>},
    {&define::CpuSteal, prom::CpuStealGauge, Field<&CpuUsage::Steal>},
    {&define::CpuGuest, prom::CpuGuestGauge, Field<&CpuUsage::Guest>},
};
constexpr size_t kSoftIrqRow = 3;
static_assert(kCpu[kSoftIrqRow].metric == &define::CpuSoftIrq);

void AppendUint(std::string* out, uint64_t v) { json::AppendUint(v, out); }

void AppendCpuUsageJSON(const CpuUsage& u, std::string* out) {
  const std::pair<const char*, uint64_t> fields[] = {
      {"User", u.User},     {"Nice", u.Nice},   {"System", u.System},   {"Idle", u.Idle},
      {"Iowait", u.Iowait}, {"Irq", u.Irq},     {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
      {"Guest", u.Guest},   {"Total", u.Total},
  };
  out->push_back('{');
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i) out->push_back(',');
    out->push_back('"');
    out->append(fields[i].first);
    out->append("\":");
    AppendUint(out, fields[i].second);
  }
  out->push_back('}');
}

}  // namespace

absl::Status UpdateCpuStat() {
  auto sample = sys::ReadProcStat();
  if (!sample.ok()) return sample.status();
  auto fresh = std::make_shared<ProcStat>(std::move(*sample));

  History& h = H();
  absl::MutexLock lock(&h.psLock);
  ProcStatHistory& hist = h.procStatHistory;
  if (hist[0] && hist[1]) {
    // A CPU whose Total did not move keeps its previous pair: the new sample
    // takes element 0's record and element 0 takes element 1's. Element 0 is
    // replaced by a modified copy, never changed in place, because readers
    // may hold it. A CPU missing from element 1 is dropped from the copy, so
    // it is skipped for one interval instead of giving 0/0.
    std::shared_ptr<ProcStat> older;
    for (auto& [name, rec] : fresh->Cpus) {
      auto it0 = hist[0]->Cpus.find(name);
      if (it0 == hist[0]->Cpus.end() || it0->second->Total != rec->Total) continue;
      rec = it0->second;
      if (!older) older = std::make_shared<ProcStat>(*hist[0]);
      auto it1 = hist[1]->Cpus.find(name);
      if (it1 != hist[1]->Cpus.end()) {
        older->Cpus[name] = it1->second;
      } else {
        older->Cpus.erase(name);
      }
    }
    if (older) hist[0] = std::move(older);
  }
  hist[1] = std::move(hist[0]);
  hist[0] = std::move(fresh);
  return absl::OkStatus();
}

bool CpuPrepared() {
  History& h = H();
  absl::ReaderMutexLock lock(&h.psLock);
  return h.procStatHistory[1] != nullptr;
}

ProcStatHistory GetProcStats() { return CopyHistory(); }

void ResetCpuHistoryForTest() {
  History& h = H();
  absl::MutexLock lock(&h.psLock);
  h.procStatHistory = {};
}

std::string ProcStatsJSON(const ProcStatHistory& history) {
  std::string out = "[";
  for (int i = 0; i < 2; ++i) {
    if (i) out.push_back(',');
    const ProcStat* s = history[i].get();
    if (!s) {
      out.append("null");
      continue;
    }
    out.append("{\"Cpus\":{");
    bool first = true;
    for (const auto& [name, rec] : s->Cpus) {
      if (!first) out.push_back(',');
      first = false;
      json::AppendString(name, &out);
      out.push_back(':');
      AppendCpuUsageJSON(*rec, &out);
    }
    out.append("},\"Ctxt\":");
    AppendUint(&out, s->Ctxt);
    out.append(",\"Processes\":");
    AppendUint(&out, s->Processes);
    out.append(",\"ProcsRunning\":");
    AppendUint(&out, s->ProcsRunning);
    out.append(",\"ProcsBlocked\":");
    AppendUint(&out, s->ProcsBlocked);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

double cpuUsage(std::string_view cpu) { return Reader(cpu, Usage); }
double cpuIdleUsage(std::string_view cpu) { return Reader(cpu, Field<&CpuUsage::Idle>); }
double cpuIowait(std::string_view cpu) { return Reader(cpu, Iowait); }
double cpuIrq(std::string_view cpu) { return Reader(cpu, Field<&CpuUsage::Irq>); }
double cpuSoftIrq(std::string_view cpu) { return Reader(cpu, Field<&CpuUsage::SoftIrq>); }
double cpuUser(std::string_view cpu) { return Reader(cpu, Field<&CpuUsage::User>); }
double cpuNice(std::string_view cpu) { return Reader(cpu, Field<&CpuUsage::Nice>); }
double cpuSystem(std::string_view cpu) { return Reader(cpu, Field<&CpuUsage::System>); }
double cpuSteal(std::string_view cpu) { return Reader(cpu, Field<&CpuUsage::Steal>); }
double cpuGuest(std::string_view cpu) { return Reader(cpu, Field<&CpuUsage::Guest>); }

CollectorResult CpuMetrics() {
  // One copy of the pair under the read lock: every figure of this run comes
  // from the same two samples, and the maps walked never change.
  ProcStatHistory hist = CopyHistory();
  std::vector<MetricValue> out;
  if (!hist[1]) return out;
  out.reserve(hist[0]->Cpus.size() * 10 + 4);

  double higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  for (const auto& [name, rec] : hist[0]->Cpus) {
    Pair p = Find(hist, name);
    if (!p.h1) {
      // Brought online since the previous sample: no difference yet.
      DEBUGF("[funcs][CpuMetrics] cpu %s not in the previous sample\n", name.c_str());
      continue;
    }
    double values[std::size(kCpu)];
    bool bad = false;
    // No jiffies passed gives 0/0; a zero interval with a counter that moved
    // gives an infinity, which is no figure either.
    for (size_t i = 0; i < std::size(kCpu); ++i) {
      values[i] = kCpu[i].value(p);
      bad = bad || !std::isfinite(values[i]);
    }
    if (bad) {
      ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %" PRIu64 " \n", name.c_str(),
             rec->Total);
      continue;
    }
    if (name != "cpu") {
      const double softirq = values[kSoftIrqRow];
      if (softirq >= 50) ++higher50;
      if (softirq >= 70) ++higher70;
      if (softirq >= 85) ++higher85;
      if (softirq >= 90) ++higher90;
    }
    const std::string_view label[] = {name};
    for (size_t i = 0; i < std::size(kCpu); ++i) {
      kCpu[i].gauge().WithLabelValues(label).Set(values[i]);
    }
    const std::vector<std::string> tags = {"cpu=" + name};
    for (size_t i = 0; i < std::size(kCpu); ++i) {
      out.push_back(NewMetricValue(std::string(kCpu[i].metric->Name), "gauge", tags, values[i]));
    }
  }
  const std::pair<const define::Metric*, double> counts[] = {
      {&define::CpuSoftIrqHigher50, higher50},
      {&define::CpuSoftIrqHigher70, higher70},
      {&define::CpuSoftIrqHigher85, higher85},
      {&define::CpuSoftIrqHigher90, higher90},
  };
  for (const auto& [metric, v] : counts) {
    out.push_back(NewMetricValue(std::string(metric->Name), "gauge", {}, v));
  }
  return out;
}

}  // namespace agent::funcs
