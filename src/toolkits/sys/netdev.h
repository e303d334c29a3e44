// Reader of /proc/net/dev with each interface's link speed from
// /sys/class/net/<iface>/speed (under the roots of paths.h). Safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "toolkits/sys/diskstats.h"

namespace agent::sys {

// One interface line of /proc/net/dev.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  // The byte counters since boot as percent-seconds of the link's speed;
  // 0 when the speed is unknown.
  double InPercent = 0;
  double OutPercent = 0;
  Stamp TS;
};

// Link speed in Mbit/s of an interface, or nullopt when unknown.
using LinkSpeedFunc = std::function<std::optional<int64_t>(std::string_view iface)>;

// The interfaces of `text` whose name begins with one of `prefixes` (all
// when empty), that have exactly 16 counters and have sent or received a
// packet. `speed` gives the link speed; `now` stamps each record.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes,
                               const LinkSpeedFunc& speed, const std::function<Stamp()>& now);

// The link speed read from <sys>/class/net/<iface>/speed; nullopt when the
// file cannot be read, does not parse or holds a speed of 0 or less (the
// kernel writes -1 for an unknown speed).
std::optional<int64_t> ReadLinkSpeed(std::string_view iface);

// Reads <proc>/net/dev and the link speeds; every record is stamped with
// `ts`.
absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes,
                                          Stamp ts = Stamp::Now());

}  // namespace agent::sys
