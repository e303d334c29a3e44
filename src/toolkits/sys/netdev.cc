#include "toolkits/sys/netdev.h"

#include <algorithm>
#include <cstdint>

#include "common/file/file.h"
#include "common/text_fields.h"
#include "toolkits/sys/paths.h"

namespace agent::sys {
namespace {

// Right only for operands that are not negative, which the clamp in ParseNetDev ensures: overflow
// is then always upward, so INT64_MAX is the nearest value.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

bool HasPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes,
                               const LinkSpeedFunc& speed, const std::function<Stamp()>& now) {
  std::vector<NetIf> out;
  std::vector<std::string_view> words;
  words.reserve(20);
  file::LineReader lines(text);
  while (auto line = lines.ReadLine()) {
    size_t colon = line->find(':');
    // The table's heading lines have no colon and end here; cutting at the colon also parses
    // "eth0:1234", where no blank parts name and first counter.
    if (colon == std::string_view::npos) continue;
    std::string_view name = common::TrimSpace(line->substr(0, colon));
    if (!prefixes.empty() && !HasPrefix(name, prefixes)) continue;
    common::SplitFields(line->substr(colon + 1), words);
    if (words.size() != 16) continue;
    if (words[1] == "0" && words[9] == "0") continue;

    NetIf n;
    n.Iface = std::string(name);
    int64_t* counters[] = {&n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
                           &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
                           &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
                           &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    // The kernel's counters are unsigned: a word that is negative or beyond
    // int64 reads as 0, and the totals saturate instead of overflowing.
    for (size_t i = 0; i < 16; ++i)
      *counters[i] = std::max<int64_t>(common::ParseI64(words[i]).value_or(0), 0);
    n.TotalBytes = SaturatingAdd(n.InBytes, n.OutBytes);
    n.TotalPackages = SaturatingAdd(n.InPackages, n.OutPackages);
    n.TotalErrors = SaturatingAdd(n.InErrors, n.OutErrors);
    n.TotalDropped = SaturatingAdd(n.InDropped, n.OutDropped);
    if (auto mbits = speed(n.Iface)) {
      // c is in bits per second: at 1000 Mbit/s, 125000000 bytes are 1000000000 bits and give 100,
      // one second of full load. A speed function must not return 0, which would be the divisor
      // here.
      double c = static_cast<double>(*mbits) * 1000000.0;
      n.InPercent = 100.0 * (static_cast<double>(n.InBytes) * 8.0) / c;
      n.OutPercent = (static_cast<double>(n.OutBytes) * 8.0) * 100.0 / c;
    }
    n.TS = now();
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<int64_t> ReadLinkSpeed(std::string_view iface) {
  std::string rel = "class/net/";
  rel += iface;
  rel += "/speed";
  auto text = file::ToString(SysPath(rel));
  if (!text.ok()) return std::nullopt;
  auto v = common::ParseI64(common::TrimSpace(*text));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes, Stamp ts) {
  auto text = file::ToString(ProcPath("net/dev"));
  if (!text.ok()) return text.status();
  return ParseNetDev(*text, prefixes, ReadLinkSpeed, [ts] { return ts; });
}

}  // namespace agent::sys
