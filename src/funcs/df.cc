#include "funcs/df.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "common/file/file.h"
#include "cron/metric_value.h"
#include "funcs/gauges.h"
#include "re2/re2.h"
#include "toolkits/sys/mounts.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/text_fields.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

// Compiled patterns keyed by their text. A pattern that does not compile is
// kept as null so it is reported once. Grows only with the distinct
// patterns the configuration has ever held.
class PatternCache {
 public:
  const RE2* Get(const std::string& pattern) {
    {
      absl::ReaderMutexLock lock(&mu_);
      auto it = compiled_.find(pattern);
      if (it != compiled_.end()) return it->second.get();
    }
    absl::MutexLock lock(&mu_);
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
    const RE2* out = re.get();
    compiled_.emplace(pattern, std::move(re));
    return out;
  }

 private:
  absl::Mutex mu_;
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> compiled_ ABSL_GUARDED_BY(mu_);
};

PatternCache& Patterns() {
  static auto* cache = new PatternCache;
  return *cache;
}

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

StatFsFunc& StatFsHook() {
  static auto* fn = new StatFsFunc;
  return *fn;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white) {
  bool matched = AnyMatch(text, patterns);
  return white ? matched : !matched;
}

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
    bool black = !CheckRegexpList(device, fs.MountDevice.Blacklist, false) ||
                 !CheckRegexpList(mount_point, fs.MountPoint.Blacklist, false) ||
                 !CheckRegexpList(fs_type, fs.FileSystem.Blacklist, false);
    if (black) continue;

    std::string read_only = m.Options.substr(0, 3) == "ro," ? "1" : "0";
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

DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mount_point,
                               const std::string& read_only, const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = mount_point;
  u.BlocksAll = st.Blocks * st.Frsize;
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
  if (st.Files != 0) {
    u.InodesUsedPercent = 100 * static_cast<double>(u.InodesUsed) / static_cast<double>(st.Files);
  } else {
    u.InodesUsedPercent = 100;
  }
  u.InodesFreePercent = 100 - u.InodesUsedPercent;

  auto ro = sys::ParseDouble(read_only);
  u.ReadOnly = ro ? *ro : 0;
  return u;
}

absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& device,
                                             const std::string& mount_point,
                                             const std::string& read_only) {
  const StatFsFunc& hook = StatFsHook();
  auto st = hook ? hook(mount_point) : RealStatFs(mount_point);
  if (!st.ok()) return st.status();
  return ComputeDeviceUsage(device, mount_point, read_only, *st);
}

void SetStatFsForTest(StatFsFunc fn) { StatFsHook() = std::move(fn); }

CollectorResult DfMetrics() {
  auto mounts = ListMountPoint();
  if (!mounts.ok()) {
    ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.status().message());
    return std::nullopt;
  }
  std::vector<MetricValue> out;
  for (const auto& m : *mounts) {
    auto u = BuildDeviceUsage(m.Device, m.MountPoint, m.ReadOnly);
    if (!u.ok()) {
      ERROR("[funcs][DfMetrics] collect disk capacity failed:", u.status().message(), m.Device,
            m.MountPoint);
      continue;
    }
    if (u->BlocksAll == 0) continue;
    const std::vector<std::string> tags = {"device=" + m.Device + ",mount=" + m.MountPoint};
    out.push_back(NewMetricValue("sys.host.disk.df.used", "gauge", tags,
                                 static_cast<double>(u->BlocksUsed)));
    out.push_back(NewMetricValue("sys.host.disk.df.free", "gauge", tags,
                                 static_cast<double>(u->BlocksFree)));
    out.push_back(
        NewMetricValue("sys.host.disk.df.used.percent", "gauge", tags, u->BlocksUsedPercent));
    out.push_back(
        NewMetricValue("sys.host.disk.df.free.percent", "gauge", tags, u->BlocksFreePercent));
    out.push_back(NewMetricValue("sys.host.disk.fs.ro", "gauge", tags, u->ReadOnly));
    if (u->InodesAll == 0) continue;
    out.push_back(NewMetricValue("sys.host.disk.inodes.used", "gauge", tags,
                                 static_cast<double>(u->InodesUsed)));
    out.push_back(NewMetricValue("sys.host.disk.inodes.free", "gauge", tags,
                                 static_cast<double>(u->InodesFree)));
    out.push_back(
        NewMetricValue("sys.host.disk.inodes.used.percent", "gauge", tags, u->InodesUsedPercent));
    out.push_back(
        NewMetricValue("sys.host.disk.inodes.free.percent", "gauge", tags, u->InodesFreePercent));

    const std::initializer_list<std::string_view> labels = {m.Device, m.MountPoint};
    DiskDfFreeGauge().WithLabelValues(labels).Set(static_cast<double>(u->BlocksFree));
    DiskDfUsedGauge().WithLabelValues(labels).Set(static_cast<double>(u->BlocksUsed));
    DiskDfFreePercentGauge().WithLabelValues(labels).Set(u->BlocksFreePercent);
    DiskDfUsedPercentGauge().WithLabelValues(labels).Set(u->BlocksUsedPercent);
    DiskInodesFreeGauge().WithLabelValues(labels).Set(static_cast<double>(u->InodesFree));
    DiskInodesUsedGauge().WithLabelValues(labels).Set(static_cast<double>(u->InodesUsed));
    DiskInodesFreePercentGauge().WithLabelValues(labels).Set(u->InodesFreePercent);
    DiskInodesUsedPercentGauge().WithLabelValues(labels).Set(u->InodesUsedPercent);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::funcs
