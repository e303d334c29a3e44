/*
 * Turns the mount table into per-mount space and inode figures. DfMetrics reads the table, keeps
 * the mounts the lists select, asks statfs for all of them at once through the shared TimedStatFs,
 * and converts each good answer with ComputeDeviceUsage before appending metrics and setting
 * gauges. Every statfs runs on a detached thread, and what is known about mounts that timed out is
 * carried from one StatAll to the next, so skipping a hung mount works only while callers keep
 * using the same TimedStatFs.
 */
#include "funcs/df.h"

#include <pthread.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "common/file/file.h"
#include "common/text_fields.h"
#include "funcs/figure.h"
#include "message/metric_value.h"
#include "prom/gauges.h"
#include "re2/re2.h"
#include "toolkits/sys/mounts.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

// Compiled patterns keyed by their text. A pattern that does not compile is
// kept as null so it is reported once. Grows only with the distinct
// patterns the configuration has ever held.
class PatternCache {
 public:
  // Tries the shared lock first, since a pattern seen before needs no change to the map. The
  // returned pointer stays valid after the lock is released because entries are never erased and
  // each RE2 sits behind a unique_ptr.
  const RE2* Get(const std::string& pattern) {
    {
      absl::ReaderMutexLock lock(&mu_);
      auto it = compiled_.find(pattern);
      if (it != compiled_.end()) return it->second.get();
    }
    absl::MutexLock lock(&mu_);
    // Looks again, because another thread may have added the pattern between the two locks;
    // otherwise it would be compiled, and an invalid one logged, twice.
    auto it = compiled_.find(pattern);
    if (it != compiled_.end()) return it->second.get();
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) {
      ERRORF("[funcs][CheckRegexpList] invalid pattern %s: %s\n", pattern.c_str(),
             re->error().c_str());
      re.reset();
    }
    // Read before the move below, which leaves re null.
    const RE2* out = re.get();
    compiled_.emplace(pattern, std::move(re));
    return out;
  }

 private:
  absl::Mutex mu_;
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> compiled_ ABSL_GUARDED_BY(mu_);
};

// Allocated once and never deleted, so a thread still matching while the process exits does not
// meet a destroyed map.
PatternCache& Patterns() {
  static auto* cache = new PatternCache;
  return *cache;
}

// An invalid pattern comes back null and is passed over, so the ones after it are still tried. A
// match anywhere in the text counts: "sd" matches "/dev/sda1", and an exact match needs ^ and $.
bool AnyMatch(std::string_view text, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    const RE2* re = Patterns().Get(p);
    if (re != nullptr && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

absl::StatusOr<FsStats> RealStatFs(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) {
    // Saved at once, as building the message could overwrite errno.
    int err = errno;
    return absl::UnavailableError("statfs " + path + ": " + std::strerror(err));
  }
  FsStats s;
  s.Blocks = st.f_blocks;
  s.Bfree = st.f_bfree;
  s.Bavail = st.f_bavail;
  s.Files = st.f_files;
  s.Ffree = st.f_ffree;
  s.Frsize = static_cast<uint64_t>(st.f_frsize);
  return s;
}

// The collector's TimedStatFs; replaced whole by SetStatFsForTest. Never
// destroyed: the collector may run while the process ends.
struct StatFsHolder {
  absl::Mutex mu;
  std::shared_ptr<TimedStatFs> timed ABSL_GUARDED_BY(mu);
};

StatFsHolder& Holder() {
  static auto* holder = new StatFsHolder;
  return *holder;
}

// Creates the object on first use. The caller gets its own reference, so a swap by
// SetStatFsForTest cannot destroy the object under a running StatAll.
std::shared_ptr<TimedStatFs> CollectorStatFs() {
  StatFsHolder& h = Holder();
  absl::MutexLock lock(&h.mu);
  if (h.timed == nullptr) h.timed = std::make_shared<TimedStatFs>(RealStatFs, kStatFsLimit);
  return h.timed;
}

// The figures of a mount with blocks, and those of one with inodes too.
constexpr Figure<DeviceUsage> kBlockFigures[] = {
    {&define::DiskUsed, prom::DiskDfUsedGauge,
     [](const DeviceUsage& u) { return static_cast<double>(u.BlocksUsed); }},
    {&define::DiskFree, prom::DiskDfFreeGauge,
     [](const DeviceUsage& u) { return static_cast<double>(u.BlocksFree); }},
    {&define::DiskUsedPercent, prom::DiskDfUsedPercentGauge,
     [](const DeviceUsage& u) { return u.BlocksUsedPercent; }},
    {&define::DiskFreePercent, prom::DiskDfFreePercentGauge,
     [](const DeviceUsage& u) { return u.BlocksFreePercent; }},
    {&define::DiskFsReadOnly, nullptr, [](const DeviceUsage& u) { return u.ReadOnly; }},
};
constexpr Figure<DeviceUsage> kInodeFigures[] = {
    {&define::DiskInodesUsed, prom::DiskInodesUsedGauge,
     [](const DeviceUsage& u) { return static_cast<double>(u.InodesUsed); }},
    {&define::DiskInodesFree, prom::DiskInodesFreeGauge,
     [](const DeviceUsage& u) { return static_cast<double>(u.InodesFree); }},
    {&define::DiskInodesUsedPercent, prom::DiskInodesUsedPercentGauge,
     [](const DeviceUsage& u) { return u.InodesUsedPercent; }},
    {&define::DiskInodesFreePercent, prom::DiskInodesFreePercentGauge,
     [](const DeviceUsage& u) { return u.InodesFreePercent; }},
};

}  // namespace

// The match is inverted for a blacklist, so true means "this list lets the text pass" for both
// kinds: "tmpfs" against {"tmpfs"} gives true as a whitelist and false as a blacklist.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white) {
  bool matched = AnyMatch(text, patterns);
  return white ? matched : !matched;
}

// A mount needs a whitelist hit on its device, mount point or type, and no blacklist hit on any of
// the three. With all three whitelists empty nothing is selected. The result keeps the order of
// the table.
std::vector<MountEntry> SelectMountPoints(std::string_view mounts,
                                          const config::FileSysConfig& fs) {
  std::vector<MountEntry> out;
  for (const sys::MountLine& m : sys::ParseMounts(mounts)) {
    if (m.Options.empty()) continue;
    std::string_view device = m.Device, mount_point = m.MountPoint, fs_type = m.FsType;

    bool white = CheckRegexpList(device, fs.MountDevice.WhiteList, true) ||
                 CheckRegexpList(mount_point, fs.MountPoint.WhiteList, true) ||
                 CheckRegexpList(fs_type, fs.FileSystem.WhiteList, true);
    if (!white) continue;
    // CheckRegexpList returns false for a blacklisted text, hence the negations. One hit drops the
    // mount even when a whitelist selected it.
    bool black = !CheckRegexpList(device, fs.MountDevice.Blacklist, false) ||
                 !CheckRegexpList(mount_point, fs.MountPoint.Blacklist, false) ||
                 !CheckRegexpList(fs_type, fs.FileSystem.Blacklist, false);
    if (black) continue;

    // Looks at the leading option only: "ro,relatime" gives "1", while "rw,errors=remount-ro"
    // gives "0".
    std::string read_only = m.Options.substr(0, 3) == "ro," ? "1" : "0";
    // Folding is limited to /dev devices because unrelated mounts can share a name such as
    // "tmpfs". With /dev/sda1 on /var/lib/data and then on /data, one entry remains, with mount
    // point /data and the read-only flag of the first line.
    if (device.substr(0, 4) == "/dev") {
      MountEntry* earlier = nullptr;
      for (auto& e : out) {
        if (e.Device == device) {
          earlier = &e;
          break;
        }
      }
      if (earlier != nullptr) {
        if (mount_point.size() < earlier->MountPoint.size()) {
          earlier->MountPoint = std::string(mount_point);
        }
        continue;
      }
    }
    out.push_back({std::string(device), std::string(mount_point), std::move(read_only)});
  }
  return out;
}

absl::StatusOr<std::vector<MountEntry>> ListMountPoint() {
  auto text = file::ToString(sys::ProcPath("mounts"));
  if (!text.ok()) return text.status();
  auto cfg = config::Config();
  return SelectMountPoints(*text, cfg->Collector.FileSys);
}

// With Blocks 1000, Bfree 300, Bavail 250 and Frsize 4096, 700 blocks are used: BlocksUsed is
// 2867200, BlocksFree 1024000 and BlocksUsedPercent 100 * 700 / 950, about 73.7. The 50 reserved
// blocks appear only in BlocksAll, so used and free need not add up to it.
DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mount_point,
                               const std::string& read_only, const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = mount_point;
  u.BlocksAll = st.Blocks * st.Frsize;
  // Clamped, since the unsigned difference would wrap to a huge number if more blocks were
  // reported free than exist.
  uint64_t used_blocks = st.Blocks >= st.Bfree ? st.Blocks - st.Bfree : 0;
  u.BlocksUsed = used_blocks * st.Frsize;
  u.BlocksFree = st.Bavail * st.Frsize;
  // The used share of the space unprivileged users can reach. With nothing
  // used and nothing available (every free block reserved) the file system
  // is full for them.
  double reachable = static_cast<double>(used_blocks) + static_cast<double>(st.Bavail);
  if (st.Blocks != 0 && reachable > 0) {
    u.BlocksUsedPercent = 100 * static_cast<double>(used_blocks) / reachable;
  } else {
    u.BlocksUsedPercent = 100;
  }
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;

  u.InodesAll = st.Files;
  u.InodesFree = st.Ffree;
  u.InodesUsed = st.Files >= st.Ffree ? st.Files - st.Ffree : 0;
  // Avoids dividing by zero. A file system that reports no inodes gets 100 percent here, and
  // DfMetrics leaves its inode figures out.
  if (st.Files != 0) {
    u.InodesUsedPercent = 100 * static_cast<double>(u.InodesUsed) / static_cast<double>(st.Files);
  } else {
    u.InodesUsedPercent = 100;
  }
  u.InodesFreePercent = 100 - u.InodesUsedPercent;

  // Text that does not parse as a number counts as 0, not read-only.
  auto ro = common::ParseDouble(read_only);
  u.ReadOnly = ro ? *ro : 0;
  return u;
}

// State shared by one helper thread and the StatAll calls that wait for it; the last reference
// frees it. result has a meaning only once done is true.
struct TimedStatFs::Call {
  absl::Mutex mu;
  bool done ABSL_GUARDED_BY(mu) = false;
  absl::StatusOr<FsStats> result ABSL_GUARDED_BY(mu);
};

TimedStatFs::TimedStatFs(StatFsFunc statfs, absl::Duration limit)
    : statfs_(std::make_shared<const StatFsFunc>(std::move(statfs))), limit_(limit) {}

// Returns without waiting for the answer. The thread captures copies and never this, so it can
// outlive both the caller and the TimedStatFs. If no thread can be created, the Call is returned
// already finished with an error, so StatAll sees a failed statfs and not a time-out.
std::shared_ptr<TimedStatFs::Call> TimedStatFs::Start(const std::string& mount_point) {
  auto call = std::make_shared<Call>();
  try {
    std::thread([call, statfs = statfs_, mount_point] {
      pthread_setname_np(pthread_self(), "statfs");
      // Runs without call->mu. If the lock were held here, a hung statfs would also block StatAll
      // when it reads done, and the time limit would have no effect.
      absl::StatusOr<FsStats> r = (*statfs)(mount_point);
      absl::MutexLock lock(&call->mu);
      call->result = std::move(r);
      // No explicit signal is needed: absl::Mutex checks the waiter's Condition again when this
      // lock is released.
      call->done = true;
    }).detach();
  } catch (const std::system_error& e) {
    absl::MutexLock lock(&call->mu);
    call->result = absl::ResourceExhaustedError("statfs " + mount_point + ": " + e.what());
    call->done = true;
  }
  return call;
}

// Works in three steps: under mu_ it picks and starts the calls, without mu_ it waits for them,
// and under mu_ again it records who timed out. Holding mu_ while waiting would stall other
// callers for up to the limit.
std::vector<TimedStatFs::Answer> TimedStatFs::StatAll(
    const std::vector<std::string>& mount_points) {
  const size_t n = mount_points.size();
  std::vector<Answer> out(n);
  std::vector<std::shared_ptr<Call>> calls(n);  // null: skipped this time
  {
    absl::MutexLock lock(&mu_);
    // The keys are views into mount_points, which outlives this map. For {"/a", "/b", "/a"} two
    // threads are started, and slots 0 and 2 share one Call.
    std::map<std::string_view, std::shared_ptr<Call>> started;  // one call per mount point
    for (size_t i = 0; i < n; ++i) {
      const std::string& mp = mount_points[i];
      if (auto it = outstanding_.find(mp); it != outstanding_.end()) {
        bool done;
        {
          // The lock order is mu_ and then a Call's mu. Helper threads take only the latter, so
          // the nesting cannot deadlock.
          absl::MutexLock call_lock(&it->second->mu);
          done = it->second->done;
        }
        if (!done) {
          // calls[i] stays null, so the later loops pass this slot by, and first_time_out stays
          // false, so the caller does not log it again.
          out[i].stats = absl::DeadlineExceededError("statfs " + mp +
                                                     ": an earlier call is still without answer");
          out[i].timed_out = true;
          continue;
        }
        // The late call has returned. Its result is dropped, as it may be old, and a fresh call is
        // started below.
        outstanding_.erase(it);
      }
      std::shared_ptr<Call>& call = started[mp];
      if (call == nullptr) call = Start(mp);
      calls[i] = call;
    }
    // Mounts gone from the table: forget them once nothing is outstanding.
    const std::set<std::string_view> listed(mount_points.begin(), mount_points.end());
    // An unfinished call is kept even when its mount is no longer listed, so a mount that
    // reappears at the same path does not get a second thread while the first is stuck.
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
      bool done;
      {
        absl::MutexLock call_lock(&it->second->mu);
        done = it->second->done;
      }
      it = done && !listed.contains(it->first) ? outstanding_.erase(it) : std::next(it);
    }
    // Must follow the loop above, because a mount still in outstanding_ keeps its mark here.
    for (auto it = hung_.begin(); it != hung_.end();) {
      it = !listed.contains(*it) && !outstanding_.contains(*it) ? hung_.erase(it) : std::next(it);
    }
  }

  // One deadline serves the whole batch: with a limit of 5 seconds, three hung mounts cost 5
  // seconds and not 15. Once it has passed, the remaining waits return at once and still pick up
  // calls that have finished.
  const absl::Time deadline = absl::Now() + limit_;
  std::vector<bool> answered(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (calls[i] == nullptr) continue;
    Call& call = *calls[i];
    absl::MutexLock lock(&call.mu);
    call.mu.AwaitWithDeadline(absl::Condition(&call.done), deadline);
    // Remembered because done may turn true as soon as the lock is released, and the last step
    // must agree with the answer given here.
    answered[i] = call.done;
    if (call.done) {
      // Copied, not moved, since duplicate mount points read the same Call.
      out[i].stats = call.result;
    } else {
      out[i].stats =
          absl::DeadlineExceededError("statfs " + mount_points[i] + ": no answer within " +
                                      absl::FormatDuration(limit_) + ", skipped until it answers");
      out[i].timed_out = true;
    }
  }

  absl::MutexLock lock(&mu_);
  for (size_t i = 0; i < n; ++i) {
    if (calls[i] == nullptr) continue;
    const std::string& mp = mount_points[i];
    if (!answered[i]) {
      // emplace leaves an existing entry alone. insert reports true only for a mount not yet
      // marked, so among duplicates just the first slot gets first_time_out.
      outstanding_.emplace(mp, calls[i]);
      out[i].first_time_out = hung_.insert(mp).second;
    } else if (hung_.erase(mp) > 0) {
      INFOF("[funcs][DfMetrics] statfs %s answers again", mp.c_str());
    }
  }
  return out;
}

// Uses the collector's own TimedStatFs, so a mount with a call still stuck from DfMetrics fails
// here at once instead of waiting for the limit again.
absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& device,
                                             const std::string& mount_point,
                                             const std::string& read_only) {
  TimedStatFs::Answer a = std::move(CollectorStatFs()->StatAll({mount_point})[0]);
  if (!a.stats.ok()) return a.stats.status();
  return ComputeDeviceUsage(device, mount_point, read_only, *a.stats);
}

void SetStatFsForTest(StatFsFunc fn, absl::Duration limit) {
  StatFsHolder& h = Holder();
  absl::MutexLock lock(&h.mu);
  h.timed = std::make_shared<TimedStatFs>(fn ? std::move(fn) : StatFsFunc(RealStatFs), limit);
}

// Returns nullopt both when the mount table cannot be read and when no mount yields figures.
// Answers are matched to mounts by index, so points must keep the order of mounts.
CollectorResult DfMetrics() {
  auto mounts = ListMountPoint();
  if (!mounts.ok()) {
    ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.status().message());
    return std::nullopt;
  }
  std::vector<std::string> points;
  points.reserve(mounts->size());
  for (const auto& m : *mounts) points.push_back(m.MountPoint);
  // A mount that stopped answering is logged once, until it answers again.
  std::vector<TimedStatFs::Answer> answers = CollectorStatFs()->StatAll(points);
  std::vector<MetricValue> out;
  for (size_t i = 0; i < mounts->size(); ++i) {
    const MountEntry& m = (*mounts)[i];
    const TimedStatFs::Answer& a = answers[i];
    if (!a.stats.ok()) {
      // Other errors are logged in every cycle, time-outs only the first time.
      if (!a.timed_out || a.first_time_out) {
        ERROR("[funcs][DfMetrics] collect disk capacity failed:", a.stats.status().message(),
              m.Device, m.MountPoint);
      }
      continue;
    }
    const DeviceUsage u = ComputeDeviceUsage(m.Device, m.MountPoint, m.ReadOnly, *a.stats);
    // Pseudo file systems such as proc report no blocks and have no usage to show.
    if (u.BlocksAll == 0) continue;
    const std::vector<std::string> tags = {"device=" + m.Device + ",mount=" + m.MountPoint};
    AppendFigures<DeviceUsage, prom::GaugeVec>(kBlockFigures, u, tags, &out);
    // Leaves before the gauges are set, so a mount without inodes adds its block metrics only.
    if (u.InodesAll == 0) continue;
    AppendFigures<DeviceUsage, prom::GaugeVec>(kInodeFigures, u, tags, &out);

    const std::string_view labels[] = {m.Device, m.MountPoint};
    SetGauges<DeviceUsage>(kBlockFigures, u, labels);
    SetGauges<DeviceUsage>(kInodeFigures, u, labels);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::funcs
