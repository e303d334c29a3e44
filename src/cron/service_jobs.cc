#include "cron/service_jobs.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/time/clock.h"
#include "common/file/file.h"
#include "common/version.h"
#include "config/config.h"
#include "config/log_dir.h"
#include "rpc/heartbeat.h"
#include "zorvik/log/logger.h"

namespace agent::cron {
namespace {

// The logger's own fallback for a file size that is not positive (MiB).
constexpr int64_t kFallbackLogSize = 50;

void StartThread(const char* name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  }).detach();
}

// (date, index) of a log file name: the prefix, eight date digits, the index
// digits, then the suffix from the first "." on. Names that do not read so
// rank below every file that does.
std::pair<int64_t, int64_t> DateAndIndex(std::string_view name, std::string_view prefix) {
  std::string_view base = name.substr(0, name.find('.'));
  if (base.size() < prefix.size() + 9) return {0, 0};
  std::string_view rest = base.substr(prefix.size());
  int64_t date = 0, index = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c < '0' || c > '9') return {0, 0};
    if (i < 8) {
      date = date * 10 + (c - '0');
    } else if (index > (INT64_MAX - 9) / 10) {
      return {0, 0};
    } else {
      index = index * 10 + (c - '0');
    }
  }
  return {date, index};
}

void RemoveLog(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) || ec) {
    const std::string err = ec ? ec.message() : std::string("no such file");
    ERRORF("[cron][CleanLog] remove log %s failed: %s", path.c_str(), err.c_str());
    return;
  }
  INFOF("[cron][CleanLog] remove log %s success", path.c_str());
}

}  // namespace

JobEnv RealJobEnv() {
  JobEnv env;
  env.sleep = [](absl::Duration d) {
    absl::SleepFor(d);
    return true;
  };
  env.now = [] { return absl::Now(); };
  return env;
}

void RunHeartbeatAlive(const AliveJob& job, const JobEnv& env) {
  int64_t aliveCount = 0;
  const int64_t period_ns = absl::ToInt64Nanoseconds(job.period);
  for (;;) {
    if (aliveCount > job.limit - 1) {
      INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    if (!env.sleep(job.period)) return;
    ++aliveCount;
    auto resp = job.call(aliveCount, config::Config()->Ip);
    if (!resp.ok()) {
      ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %lld: %s",
             static_cast<long long>(aliveCount), std::string(resp.status().message()).c_str());
      continue;
    }
    INFOF(
        "[cron][UpdateHeartbeatAlive] Count %lld alive signal got response, timestamp: %lld, "
        "duration:%lld\n",
        static_cast<long long>(resp->count()), static_cast<long long>(resp->timestamp()),
        static_cast<long long>(period_ns));
  }
}

void RunReportVersion(const VersionJob& job, const JobEnv& env) {
  int successes = 0;
  absl::Time next_tick = env.now() + job.tick;
  for (;;) {
    // Ticks missed while a call or the pause ran are not queued: at most one
    // is pending, and it fires at once.
    const absl::Time now = env.now();
    if (now < next_tick) {
      if (!env.sleep(next_tick - now)) return;
      next_tick += job.tick;
    } else {
      absl::Duration rem;
      next_tick += job.tick * (absl::IDivDuration(now - next_tick, job.tick, &rem) + 1);
    }
    absl::Status st = job.call(config::Config()->Ip, kVersion);
    if (!st.ok()) continue;  // the call logged it; the next tick tries again
    if (!env.sleep(job.pause)) return;
    if (++successes == 3) {
      INFO("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

void cleanLog(const std::string& current_file, std::chrono::system_clock::time_point now) {
  auto cfg = config::Config();
  const std::string prefix = cfg->Log.Logprefix;
  if (prefix.empty()) return;
  int64_t retention = cfg->Log.Logretention;
  if (retention < 3600) {
    retention = 3600;
    config::UpdateConfig([](config::GlobalConfig& c) {
      if (c.Log.Logretention < 3600) c.Log.Logretention = 3600;
    });
  }
  auto dir = file::AbsPath(config::EffectiveLogDir(cfg->Log.Logdir));
  if (!dir.ok()) {
    ERROR("[cron][CleanLog] can not get absolute path of log", dir.status().message());
    return;
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }
  std::sort(names.begin(), names.end());
  const int64_t size = cfg->Log.Logsize > 0 ? cfg->Log.Logsize : kFallbackLogSize;
  const int64_t allowed = cfg->Log.Logtotalsize / size;
  std::error_code cur_ec;
  const std::filesystem::path current =
      current_file.empty() ? std::filesystem::path()
                           : std::filesystem::weakly_canonical(current_file, cur_ec);
  auto is_current = [&](const std::string& path) {
    std::error_code e;
    return !current.empty() && std::filesystem::weakly_canonical(path, e) == current;
  };

  struct Kept {
    std::tuple<int64_t, int64_t, std::string> rank;  // date, index, name
    std::string path;
  };
  std::vector<Kept> kept;
  const auto oldest = now - std::chrono::seconds(retention);
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = *dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < oldest && !is_current(path)) {
      RemoveLog(path);
      continue;
    }
    auto [date, index] = DateAndIndex(name, prefix);
    kept.push_back({{date, index, name}, path});
  }
  if (static_cast<int64_t>(kept.size()) <= allowed) return;
  // Newest first by (date, index): the newest file and the `allowed` before
  // it stay, as the index distance of one day's files would keep them.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.rank > b.rank; });
  for (size_t i = static_cast<size_t>(std::max<int64_t>(allowed, 0)) + 1; i < kept.size(); ++i) {
    if (is_current(kept[i].path)) continue;
    RemoveLog(kept[i].path);
  }
}

void cleanLog() { cleanLog(log::CurrentFile(), std::chrono::system_clock::now()); }

void ReportVersion() {
  StartThread("ReportVersion", [] {
    VersionJob job;
    job.call = rpc::ReportVersion;
    RunReportVersion(job, RealJobEnv());
  });
}

void UpdateHeartbeatAlive() {
  const int64_t interval = config::Config()->Heartbeat.AliveInterval;
  StartThread("HeartbeatAlive", [interval] {
    AliveJob job;
    job.period = absl::Seconds(interval > 0 ? interval : 60);
    job.call = rpc::MineHeartbeatAlive;
    RunHeartbeatAlive(job, RealJobEnv());
  });
}

void CleanLog() {
  StartThread("CleanLog", [] {
    const JobEnv env = RealJobEnv();
    do {
      cleanLog();
    } while (env.sleep(kCleanLogPeriod));
  });
}

}  // namespace agent::cron
