// Fuzz target for the kernel-file parsers of toolkits/sys. Each input is
// given to every parser as the text of /proc/stat, /proc/meminfo,
// /proc/loadavg, /proc/diskstats and /proc/net/dev (its first line also as
// a kernel release), and the results are checked against what the headers
// promise.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file/file.h"
#include "common/text_fields.h"
#include "fuzz_support.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/loadavg.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/netdev.h"
#include "toolkits/sys/proc_stat.h"

namespace agent::sys {
namespace {

using fuzz::Hex;

// The result holds views rather than copies, so the input text must outlive it.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  file::LineReader lines(text);
  while (auto line = lines.ReadLine()) out.push_back(*line);
  return out;
}

// The expected values below rest on this split, which is why CheckSplitFields tests it on the same
// lines before the other checks run.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  common::SplitFields(line, words);
  return words;
}

// The two conditions work together: no word is empty or holds a separator, and the words' lengths
// add up to the line's count of non-space bytes. "a  bc" gives 1 + 2 = 3 on both sides, so a
// dropped or repeated byte shows as a difference.
void CheckSplitFields(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    size_t letters = 0;
    for (std::string_view w : Words(line)) {
      FUZZ_CHECK(!w.empty(), Hex(line));
      for (char c : w) FUZZ_CHECK(!common::IsFieldSpace(c), Hex(line));
      letters += w.size();
    }
    size_t want = 0;
    for (char c : line) want += common::IsFieldSpace(c) ? 0 : 1;
    FUZZ_CHECK(letters == want, Hex(line));
  }
}

// A /proc/stat counter word: 0 when it is not all digits, 2^64-1 when too
// large.
uint64_t CounterValue(std::string_view w) {
  // A failed parse can mean a stray character or a number too large, and the digit loop below
  // tells them apart: "12x" gives 0, while twenty nines give the maximum.
  if (auto v = common::ParseU64(w)) return *v;
  if (w.empty()) return 0;
  for (char c : w) {
    if (c < '0' || c > '9') return 0;
  }
  return std::numeric_limits<uint64_t>::max();
}

// Builds the expected result in a second pass over the lines and compares it with the parser's.
// Assignment, not addition, makes the last line win when a name or counter is repeated.
void CheckProcStat(std::string_view text, const std::vector<std::string_view>& lines) {
  ProcStat got = ParseProcStat(text);
  std::map<std::string, CpuUsage, std::less<>> cpus;
  uint64_t ctxt = 0, processes = 0, running = 0, blocked = 0;
  for (std::string_view line : lines) {
    std::vector<std::string_view> w = Words(line);
    // A lone word is ignored, so "cpu" without figures creates no entry, and w[1] can be read
    // below.
    if (w.size() < 2) continue;
    // The prefix takes in the summary line and the numbered ones alike; each is kept under its
    // whole first word, such as "cpu" or "cpu0".
    if (w[0].substr(0, 3) == "cpu") {
      CpuUsage want;
      // The order is that of the columns in the line, since word i is stored through entry i - 1.
      uint64_t* fields[] = {&want.User, &want.Nice,    &want.System, &want.Idle, &want.Iowait,
                            &want.Irq,  &want.SoftIrq, &want.Steal,  &want.Guest};
      for (size_t i = 1; i < w.size(); ++i) {
        std::optional<uint64_t> v = common::ParseU64(w[i]);
        // A word that is no number is skipped but still uses up its column: "cpu 5 x 7" sets User
        // to 5 and System to 7, leaves Nice alone and adds 12 to Total.
        if (!v) continue;
        // Words past the ninth figure have no field of their own but still count here. The sum is
        // unsigned and wraps on overflow.
        want.Total += *v;
        if (i - 1 < std::size(fields)) *fields[i - 1] = *v;
      }
      cpus[std::string(w[0])] = want;
    } else if (w[0] == "ctxt") {
      // Unlike a CPU figure, a bad word here is not skipped: it overwrites an earlier value with 0
      // or the maximum.
      ctxt = CounterValue(w[1]);
    } else if (w[0] == "processes") {
      processes = CounterValue(w[1]);
    } else if (w[0] == "procs_running") {
      running = CounterValue(w[1]);
    } else if (w[0] == "procs_blocked") {
      blocked = CounterValue(w[1]);
    }
  }
  // Equal sizes, together with finding each expected name below, prove that the parser added no
  // extra CPU.
  FUZZ_CHECK(got.Cpus.size() == cpus.size(), Hex(text));
  for (const auto& [name, want] : cpus) {
    auto it = got.Cpus.find(name);
    FUZZ_CHECK(it != got.Cpus.end() && it->second != nullptr, name);
    FUZZ_CHECK(*it->second == want, name);
  }
  FUZZ_CHECK(got.Ctxt == ctxt, Hex(text));
  FUZZ_CHECK(got.Processes == processes, Hex(text));
  FUZZ_CHECK(got.ProcsRunning == running, Hex(text));
  FUZZ_CHECK(got.ProcsBlocked == blocked, Hex(text));
}

void CheckMemInfo(std::string_view text, const std::vector<std::string_view>& lines) {
  Mem got = ParseMemInfo(text);
  Mem want;
  for (std::string_view line : lines) {
    std::vector<std::string_view> w = Words(line);
    // Only lines of the form "MemTotal: 16 kB" count; one without a unit is ignored. The number is
    // kept as written, with no scaling by the unit.
    if (w.size() != 3) continue;
    std::optional<uint64_t> v = common::ParseU64(w[1]);
    if (!v) continue;
    if (w[0] == "Buffers:") want.Buffers = *v;
    if (w[0] == "Cached:") want.Cached = *v;
    if (w[0] == "MemTotal:") want.MemTotal = *v;
    if (w[0] == "MemFree:") want.MemFree = *v;
    if (w[0] == "MemAvailable:") want.MemAvailable = *v;
    if (w[0] == "SwapTotal:") want.SwapTotal = *v;
    if (w[0] == "SwapFree:") want.SwapFree = *v;
  }
  // Worked out after the loop because the two swap lines may come in either order. The test stops
  // the unsigned subtraction from wrapping: 100 total and 40 free give 60, 40 total and 100 free
  // give 0.
  want.SwapUsed = want.SwapTotal >= want.SwapFree ? want.SwapTotal - want.SwapFree : 0;
  FUZZ_CHECK(got.Buffers == want.Buffers && got.Cached == want.Cached &&
                 got.MemTotal == want.MemTotal && got.MemFree == want.MemFree &&
                 got.MemAvailable == want.MemAvailable && got.SwapTotal == want.SwapTotal &&
                 got.SwapFree == want.SwapFree && got.SwapUsed == want.SwapUsed,
             Hex(text));
}

// NaN is unequal to itself, so a plain comparison would reject a load that both sides read as NaN.
bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void CheckLoadAvg(std::string_view text) {
  absl::StatusOr<Loadavg> got = ParseLoadAvg(text);
  std::vector<std::string_view> w = Words(common::TrimSpace(text));
  std::optional<double> v[3];
  bool ok = w.size() >= 3;
  // Stops at the first word that is no number. Words after the third are not looked at, so they
  // may hold anything.
  for (size_t i = 0; ok && i < 3; ++i) {
    v[i] = common::ParseDouble(w[i]);
    ok = v[i].has_value();
  }
  FUZZ_CHECK(got.ok() == ok, Hex(text));
  // Past this point both the parser's result and the three expected values exist and can be
  // dereferenced.
  if (!ok) return;
  FUZZ_CHECK(SameDouble(got->Avg1min, *v[0]) && SameDouble(got->Avg5min, *v[1]) &&
                 SameDouble(got->Avg15min, *v[2]),
             Hex(text));
}

// The word count a diskstats line must have on a kernel, as KernelVersion
// documents it.
size_t DiskWords(const KernelVersion& kv) {
  // The tests run from oldest to newest, each relying on the one before having returned: 4.17
  // gives 14, 4.18 and 5.4 give 18, 5.5 gives 20.
  if (kv.Major < 4 || (kv.Major == 4 && kv.Minor < 18)) return 14;
  if (kv.Major < 5 || (kv.Major == 5 && kv.Minor < 5)) return 18;
  return 20;
}

void CheckKernelVersion(std::string_view release) {
  absl::StatusOr<KernelVersion> kv = GeneKernelVersion(release);
  // This holds in one direction only: a release with a dot may still be refused.
  if (release.find('.') == std::string_view::npos) FUZZ_CHECK(!kv.ok(), Hex(release));
  // DiskWords never returns 0, so that count must be refused for every release; a release that
  // does not parse must be refused for all four.
  for (size_t words : {size_t{0}, size_t{14}, size_t{18}, size_t{20}}) {
    bool want = kv.ok() && DiskWords(*kv) == words;
    FUZZ_CHECK(CheckKernelRelease(release, words) == want, Hex(release));
    if (kv.ok()) FUZZ_CHECK(kv->Compare(words) == want, Hex(release));
  }
}

void CheckDiskStats(std::string_view text, std::string_view release) {
  const Stamp ts = Stamp::Now();
  absl::StatusOr<std::vector<DiskStats>> got = ParseDiskStats(text, release, ts);
  if (!got.ok()) return;
  // Without a usable release no word count can be accepted, so a successful parse must yield no
  // rows.
  if (!GeneKernelVersion(release).ok()) FUZZ_CHECK(got->empty(), Hex(release));
  for (const DiskStats& d : *got) {
    FUZZ_CHECK(!d.Device.empty(), Hex(text));
    for (char c : d.Device) FUZZ_CHECK(!common::IsFieldSpace(c), Hex(d.Device));
    FUZZ_CHECK(d.TS.wall == ts.wall && d.TS.mono == ts.mono, Hex(text));
  }
}

void CheckNetDev(std::string_view text) {
  // Even-length names have a 1000 Mbit/s link, odd-length ones none known.
  LinkSpeedFunc speed = [](std::string_view iface) -> std::optional<int64_t> {
    if (iface.size() % 2 == 0) return 1000;
    return std::nullopt;
  };
  const Stamp ts = Stamp::Now();
  auto now = [&ts] { return ts; };
  std::vector<NetIf> all = ParseNetDev(text, {}, speed, now);
  // The kernel's counters are unsigned: none reads below 0, and a total
  // saturates at the int64 maximum.
  auto total = [](int64_t in, int64_t out) {
    // Comparing against the maximum less `out` avoids signed overflow in the sum. It needs `out`
    // to be non-negative, so the counters are checked before the totals.
    return in > std::numeric_limits<int64_t>::max() - out ? std::numeric_limits<int64_t>::max()
                                                          : in + out;
  };
  for (const NetIf& n : all) {
    FUZZ_CHECK(n.TS.wall == ts.wall, n.Iface);
    // With no known link speed there is nothing to take a percentage of, so both must stay 0.
    if (!speed(n.Iface)) FUZZ_CHECK(n.InPercent == 0 && n.OutPercent == 0, Hex(n.Iface));
    for (int64_t c :
         {n.InBytes, n.InPackages, n.InErrors, n.InDropped, n.InFifoErrs, n.InFrameErrs,
          n.InCompressed, n.InMulticast, n.OutBytes, n.OutPackages, n.OutErrors, n.OutDropped,
          n.OutFifoErrs, n.OutCollisions, n.OutCarrierErrs, n.OutCompressed}) {
      FUZZ_CHECK(c >= 0, Hex(text));
    }
    FUZZ_CHECK(n.TotalBytes == total(n.InBytes, n.OutBytes), Hex(text));
    FUZZ_CHECK(n.TotalPackages == total(n.InPackages, n.OutPackages), Hex(text));
    FUZZ_CHECK(n.TotalErrors == total(n.InErrors, n.OutErrors), Hex(text));
    FUZZ_CHECK(n.TotalDropped == total(n.InDropped, n.OutDropped), Hex(text));
  }
  // A prefix list keeps exactly the matching interfaces, in order.
  const std::vector<std::string> prefixes = {"eth", "bond", "e"};
  std::vector<NetIf> some = ParseNetDev(text, prefixes, speed, now);
  std::vector<std::string> want;
  for (const NetIf& n : all) {
    for (const std::string& p : prefixes) {
      if (n.Iface.compare(0, p.size(), p) == 0) {
        want.push_back(n.Iface);
        // "eth0" matches both "eth" and "e"; stopping at the first match lists it once.
        break;
      }
    }
  }
  // Must come before the loop, which indexes both lists by the same position.
  FUZZ_CHECK(some.size() == want.size(), Hex(text));
  for (size_t i = 0; i < some.size(); ++i) FUZZ_CHECK(some[i].Iface == want[i], Hex(text));
}

}  // namespace
}  // namespace agent::sys

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::sys;
  agent::fuzz::TrimLogs();
  // The view covers the fuzzer's own buffer, which is valid only during this call and has no
  // terminating zero.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = Lines(text);
  CheckSplitFields(lines);
  CheckProcStat(text, lines);
  CheckMemInfo(text, lines);
  CheckLoadAvg(text);
  // Empty input gives no lines, and front() on an empty vector is undefined.
  const std::string_view release = lines.empty() ? std::string_view() : lines.front();
  CheckKernelVersion(release);
  // Kernels with 14- and 20-word lines, and the input's own first line
  // (CheckKernelVersion covers every word count; each line a release
  // rejects is logged, which is what makes this target slow).
  for (std::string_view r :
       {std::string_view("4.17.0"), std::string_view("5.10.0-21-amd64"), release}) {
    CheckDiskStats(text, r);
  }
  CheckNetDev(text);
  return 0;
}
