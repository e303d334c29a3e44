// File-system usage collector (DfMetrics, declared in collectors.h), the
// mount-table filter, the time-limited statfs and the white/black list
// matcher shared with the disk I/O collector. DfMetrics runs in its group's
// cycles only; CheckRegexpList and TimedStatFs are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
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

using StatFsFunc = std::function<absl::StatusOr<FsStats>(const std::string& path)>;

// statfs with a time limit, each call on a helper thread of its own so that
// a hung mount (NFS, FUSE) cannot hold the caller. A call that does not
// answer in time is left to finish on its thread; until it has, its mount
// is skipped and no second call is started for it. Safe from any thread.
// The helper threads share only reference-counted state with this object,
// so it may be destroyed (and the process may end) while a call is stuck.
class TimedStatFs {
 public:
  TimedStatFs(StatFsFunc statfs, absl::Duration limit);
  TimedStatFs(const TimedStatFs&) = delete;
  TimedStatFs& operator=(const TimedStatFs&) = delete;

  struct Answer {
    absl::StatusOr<FsStats> stats;
    // No answer: this call passed the limit, or an earlier one is still
    // outstanding.
    bool timed_out = false;
    // The first time-out since the mount last answered (the one to log).
    bool first_time_out = false;
  };
  // The statistics of each mount point, asked all at once and waited for
  // at most the limit in total; one answer per mount point, in order. A
  // mount that answers again after time-outs is logged at INFO.
  std::vector<Answer> StatAll(const std::vector<std::string>& mount_points);

 private:
  struct Call;
  std::shared_ptr<Call> Start(const std::string& mount_point);

  const std::shared_ptr<const StatFsFunc> statfs_;
  const absl::Duration limit_;
  absl::Mutex mu_;
  // Calls that passed the limit, by mount point, until they have returned.
  std::map<std::string, std::shared_ptr<Call>> outstanding_ ABSL_GUARDED_BY(mu_);
  // Mounts whose last call timed out.
  std::set<std::string> hung_ ABSL_GUARDED_BY(mu_);
};

// How long the collector waits for a mount's statfs.
inline constexpr absl::Duration kStatFsLimit = absl::Seconds(5);

// statfs(mount_point) within kStatFsLimit and ComputeDeviceUsage.
absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& device,
                                             const std::string& mount_point,
                                             const std::string& read_only);

// Replaces the statfs call and its time limit of BuildDeviceUsage and
// DfMetrics (with fresh per-mount state); an empty function restores the
// real one. Call between collector runs.
void SetStatFsForTest(StatFsFunc fn, absl::Duration limit = kStatFsLimit);

}  // namespace agent::funcs
