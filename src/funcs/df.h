// File-system usage collector (DfMetrics, declared in collectors.h), the
// mount-table filter and the white/black list matcher shared with the disk
// I/O collector. DfMetrics runs on its group's thread only; CheckRegexpList
// is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "config/config.h"
#include "funcs/collectors.h"

namespace agent::funcs {

// With `white` true: whether any pattern matches `text` (false for an empty
// list). With `white` false: whether no pattern matches (true for an empty
// list). Patterns are RE2, searched unanchored; each distinct pattern is
// compiled once per process. An invalid pattern is logged once and never
// matches.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white);

// One selected mount: device, mount point and "1"/"0" for read-only.
struct MountEntry {
  std::string Device;
  std::string MountPoint;
  std::string ReadOnly;
};

// The mounts of a mount table text that the lists select, with /dev
// devices mounted more than once folded into their first entry (keeping
// the shortest mount point).
std::vector<MountEntry> SelectMountPoints(std::string_view mounts, const config::FileSysConfig& fs);

// SelectMountPoints over <proc>/mounts with the current configuration.
absl::StatusOr<std::vector<MountEntry>> ListMountPoint();

// The figures of statfs that the usage needs.
struct FsStats {
  uint64_t Blocks = 0;
  uint64_t Bfree = 0;
  uint64_t Bavail = 0;
  uint64_t Files = 0;
  uint64_t Ffree = 0;
  uint64_t Frsize = 0;
};

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// Pure arithmetic of one mount's usage from its statistics.
DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mount_point,
                               const std::string& read_only, const FsStats& st);

// statfs(mount_point) and ComputeDeviceUsage.
absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& device,
                                             const std::string& mount_point,
                                             const std::string& read_only);

// Replaces the statfs call of BuildDeviceUsage; an empty function restores
// the real one. Call before the collector's thread starts.
using StatFsFunc = std::function<absl::StatusOr<FsStats>(const std::string& path)>;
void SetStatFsForTest(StatFsFunc fn);

}  // namespace agent::funcs
