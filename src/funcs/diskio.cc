/*
 * Turns successive listings of the kernel's disk counters into per-device I/O figures.
 * UpdateDiskStats reads a listing and hands it to the history, which moves each device's newest
 * sample into the previous place under the writer lock. IOStatsMetrics reaches Collect, which
 * holds the reader lock while it runs the difference functions over each selected pair, then fills
 * metrics and gauges. A device gives figures only once its two samples lie at least a second
 * apart. GetDiskStats and DiskStatsJson present the same pairs as JSON.
 */
#include "funcs/diskio.h"

#include <time.h>

#include <cstdio>

#include "common/json.h"
#include "funcs/df.h"
#include "funcs/figure.h"
#include "message/metric_value.h"
#include "nlohmann/json.hpp"
#include "prom/gauges.h"
#include "toolkits/sys/kernel_release.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

// The comparison comes first because unsigned subtraction would wrap: newest 5 and previous 9
// would give a number near 2^64 instead of 0.
uint64_t Diff(uint64_t newest, uint64_t previous) {
  return newest >= previous ? newest - previous : 0;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// "2006-01-02T15:04:05.999999999+08:00" in the local zone ("Z" for UTC),
// trailing zeros of the fraction dropped.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // In C++ the remainder takes the sign of the dividend, so a time before 1970 needs a borrow: -1
  // ns gives secs 0 and frac -1, which become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09lld", static_cast<long long>(frac));
    // frac is not zero here, so trimming stops at a nonzero digit and never reaches the point:
    // 120000000 ends as ".12".
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already saved, and dividing a negative offset would print it again. An offset of
    // -12600 seconds gives "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

nlohmann::ordered_json RecordJson(const sys::DiskStats& d) {
  nlohmann::ordered_json j;
  j["Major"] = d.Major;
  j["Minor"] = d.Minor;
  j["Device"] = d.Device;
  j["ReadRequests"] = d.ReadRequests;
  j["ReadMerged"] = d.ReadMerged;
  j["ReadSectors"] = d.ReadSectors;
  j["MsecRead"] = d.MsecRead;
  j["WriteRequests"] = d.WriteRequests;
  j["WriteMerged"] = d.WriteMerged;
  j["WriteSectors"] = d.WriteSectors;
  j["MsecWrite"] = d.MsecWrite;
  j["IosInProgress"] = d.IosInProgress;
  j["MsecTotal"] = d.MsecTotal;
  j["MsecWeightedTotal"] = d.MsecWeightedTotal;
  j["TS"] = Rfc3339Nano(d.TS.wall);
  return j;
}

// One device's figures over the interval between its two samples.
struct IoRates {
  double read_bytes = 0;  // per second, as every field but util
  double write_bytes = 0;
  double read_requests = 0;
  double write_requests = 0;
  double await = 0;
  double read_merged = 0;
  double write_merged = 0;
  double util = 0;  // percent of the interval busy
};

constexpr Figure<IoRates> kIo[] = {
    {&define::DiskIoRead, prom::DiskIoReadBytesGauge,
     [](const IoRates& r) { return r.read_bytes; }},
    {&define::DiskIoWrite, prom::DiskIoWriteBytesGauge,
     [](const IoRates& r) { return r.write_bytes; }},
    // The request gauges show the interval's count, set apart below.
    {&define::DiskIoReadReq, nullptr, [](const IoRates& r) { return r.read_requests; }},
    {&define::DiskIoWriteReq, nullptr, [](const IoRates& r) { return r.write_requests; }},
    {&define::DiskIoWait, nullptr, [](const IoRates& r) { return r.await; }},
    {&define::DiskIoRrqm, nullptr, [](const IoRates& r) { return r.read_merged; }},
    {&define::DiskIoWrqm, nullptr, [](const IoRates& r) { return r.write_merged; }},
    {&define::DiskIoUtil, prom::DiskIoUtilGauge, [](const IoRates& r) { return r.util; }},
};

}  // namespace

uint64_t IOReadSectors(const DiskStatsPair& p) {
  return Diff(p[0]->ReadSectors, p[1]->ReadSectors);
}
uint64_t IOReadRequests(const DiskStatsPair& p) {
  return Diff(p[0]->ReadRequests, p[1]->ReadRequests);
}
uint64_t IOWriteRequests(const DiskStatsPair& p) {
  return Diff(p[0]->WriteRequests, p[1]->WriteRequests);
}
uint64_t IOWriteSectors(const DiskStatsPair& p) {
  return Diff(p[0]->WriteSectors, p[1]->WriteSectors);
}
uint64_t IOMsecTotal(const DiskStatsPair& p) { return Diff(p[0]->MsecTotal, p[1]->MsecTotal); }
uint64_t IOReadMerged(const DiskStatsPair& p) { return Diff(p[0]->ReadMerged, p[1]->ReadMerged); }
uint64_t IOWriteMerged(const DiskStatsPair& p) {
  return Diff(p[0]->WriteMerged, p[1]->WriteMerged);
}
// Reads and writes are pooled, and the division drops the remainder: 30 ms of reads plus 12 ms of
// writes over 8 requests gives 5.
uint64_t IOAwait(const DiskStatsPair& p) {
  uint64_t requests = IOReadRequests(p) + IOWriteRequests(p);
  if (requests == 0) return 0;
  uint64_t ms = Diff(p[0]->MsecRead, p[1]->MsecRead) + Diff(p[0]->MsecWrite, p[1]->MsecWrite);
  return ms / requests;
}
// Uses the monotonic stamps, so a change of the wall clock cannot distort the interval. A pair
// holding the same sample twice gives 0, which makes Collect skip the device.
uint64_t TS(const DiskStatsPair& p) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(p[0]->TS.mono - p[1]->TS.mono).count();
  return ns > 0 ? static_cast<uint64_t>(ns) / 1000000 : 0;
}

void DiskStatsHistory::Update(std::vector<sys::DiskStats> listing) {
  absl::MutexLock lock(&dsLock);
  // Must be taken before the loop, which can add devices to diskStatsMap and so change its size.
  const bool same_count = listing.size() == diskStatsMap.size();
  DiskStatsMap temp;
  for (auto& rec : listing) {
    auto it = diskStatsMap.find(rec.Device);
    if (it != diskStatsMap.end() && it->second[0] != nullptr &&
        UnixSeconds(rec.TS.wall) == UnixSeconds(it->second[0]->TS.wall)) {
      // The rebuilt map replaces the old one whole, so a device left as it is must be carried over
      // or it would vanish.
      if (!same_count) temp[rec.Device] = it->second;
      continue;
    }
    DiskStatsRef prev = it != diskStatsMap.end() ? it->second[0] : nullptr;
    // Copied first because rec, with its Device string, is moved from on the next line.
    std::string device = rec.Device;
    auto ref = std::make_shared<const sys::DiskStats>(std::move(rec));
    diskStatsMap[device] = {ref, prev};
    // The same sample fills both places, so the device reports nothing until a later Update stores
    // another. Going from 3 devices to 4 therefore interrupts the figures of each device updated
    // in that call.
    if (!same_count) temp[device] = {ref, ref};
  }
  if (!same_count) diskStatsMap = std::move(temp);
}

uint64_t DiskStatsHistory::IODelta(const std::string& device, DiskPairFunc f) const {
  auto it = diskStatsMap.find(device);
  // Element 1 is null for a device that appears while the device count stays the same. The
  // difference functions dereference both elements unchecked, so this test must precede the call.
  if (it == diskStatsMap.end() || it->second[0] == nullptr || it->second[1] == nullptr) return 0;
  return f(it->second);
}

CollectorResult DiskStatsHistory::Collect(const config::BlackWhiteList& lists) {
  absl::ReaderMutexLock lock(&dsLock);
  std::vector<MetricValue> out;
  for (const auto& [device, pair] : diskStatsMap) {
    // An empty white list selects no device, while an empty black list excludes none.
    if (!CheckRegexpList(device, lists.WhiteList, true)) continue;
    if (!CheckRegexpList(device, lists.Blacklist, false)) continue;
    uint64_t r_sec = IODelta(device, IOReadSectors);
    uint64_t w_sec = IODelta(device, IOWriteSectors);
    uint64_t busy = IODelta(device, IOMsecTotal);
    uint64_t r_req = IODelta(device, IOReadRequests);
    uint64_t w_req = IODelta(device, IOWriteRequests);
    uint64_t await = IODelta(device, IOAwait);
    uint64_t r_merge = IODelta(device, IOReadMerged);
    uint64_t w_merge = IODelta(device, IOWriteMerged);
    uint64_t ms = IODelta(device, TS);
    // Whole seconds only: 2999 ms counts as 2. Anything under 1000 ms gives 0 and is skipped,
    // which also keeps the divisions below from dividing by zero.
    uint64_t s = ms / 1000;
    if (s == 0) continue;

    IoRates rates;
    // Sectors here are units of 512 bytes. The integer division comes first: 2049 sectors in 2 s
    // give 1024 * 512 = 524288.
    rates.read_bytes = static_cast<double>(r_sec / s * 512);
    rates.write_bytes = static_cast<double>(w_sec / s * 512);
    rates.read_requests = static_cast<double>(r_req / s);
    rates.write_requests = static_cast<double>(w_req / s);
    rates.await = static_cast<double>(await / s);
    rates.read_merged = static_cast<double>(r_merge / s);
    rates.write_merged = static_cast<double>(w_merge / s);
    // Works from milliseconds, not the truncated seconds: 250 busy of 1000 gives 25. The result is
    // capped at 100 when the busy counter advanced further than the clock.
    rates.util = ms >= busy ? 100 * static_cast<double>(busy) / static_cast<double>(ms) : 100;
    const std::vector<std::string> tags = {"device=" + device};
    AppendFigures<IoRates, prom::GaugeVec>(kIo, rates, tags, &out);

    const std::string_view label[] = {device};
    SetGauges<IoRates>(kIo, rates, label);
    // With 30 reads in 2 s this gauge shows 30, while the metric sent carries 15.
    prom::DiskIoReadRequestsGauge().WithLabelValues(label).Set(static_cast<double>(r_req));
    prom::DiskIoWriteRequestsGauge().WithLabelValues(label).Set(static_cast<double>(w_req));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Only the map and its shared pointers are copied. The samples are immutable, so the copy stays
// valid after later updates replace the pairs.
DiskStatsMap DiskStatsHistory::Snapshot() const {
  absl::ReaderMutexLock lock(&dsLock);
  return diskStatsMap;
}

// Allocated once and never destroyed, so threads still running at process exit can go on using it.
DiskStatsHistory& DiskHistory() {
  static auto* history = new DiskStatsHistory;
  return *history;
}

absl::Status UpdateDiskStats(sys::Stamp ts) {
  auto listing = sys::ListDiskStats(sys::KernelRelease(), ts);
  if (!listing.ok()) {
    ERROR("[func][UpdateDiskStats] collect disk stats failed:", listing.status().message());
    return listing.status();
  }
  // The listing was read before this call takes the lock, so readers do not wait for the file
  // read.
  DiskHistory().Update(std::move(*listing));
  return absl::OkStatus();
}

DiskStatsMap GetDiskStats() { return DiskHistory().Snapshot(); }

// Devices come out in the map's sorted order and fields in the order RecordJson adds them, because
// ordered_json keeps insertion order.
std::string DiskStatsJson(const DiskStatsMap& m) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [device, pair] : m) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& rec : pair) {
      arr.push_back(rec ? RecordJson(*rec) : nlohmann::ordered_json(nullptr));
    }
    root[device] = std::move(arr);
  }
  return json::Dump(root);
}

CollectorResult IOStatsMetrics() {
  // Keep cfg in scope for the whole call, since Collect receives the lists by reference.
  auto cfg = config::Config();
  return DiskHistory().Collect(cfg->Collector.DiskStats.DeviceName);
}

}  // namespace agent::funcs
