/*
 * Three background jobs share one pattern: a step function does the work, and a second callback
 * tells the timer how long to wait before the next run. The start functions at the end wire the
 * steps to the shared timer through StartJob, keeping what must survive between runs (the beat
 * count, the reporter and its last wait) in shared pointers captured by the callbacks.
 * RunHeartbeatAlive and RunReportVersion drive the same steps from a plain loop over JobEnv.
 * Settings are read from the current configuration, and a failed call or file operation is logged
 * without ending the job.
 */
#include "cron/service_jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include "absl/time/clock.h"
#include "common/file/file.h"
#include "common/timer.h"
#include "common/version.h"
#include "config/config.h"
#include "config/log_dir.h"
#include "rpc/heartbeat.h"
#include "zorvik/log/logger.h"

namespace agent::cron {
namespace {

// The logger's own fallback for a file size that is not positive (MiB).
constexpr int64_t kFallbackLogSize = 50;

// Schedules a job that runs until the process ends on the shared timer:
// `run` on a thread of its own named `name`, then the wait `pause` returns.
void StartJob(const char* name, std::function<void()> run,
              std::function<std::chrono::nanoseconds()> pause,
              std::chrono::nanoseconds first_delay) {
  // Never destroyed: the job lives as long as the process.
  auto* task = new PeriodicTask(&SharedTimer(), name, PeriodicTask::RunOn::kOwnThread,
                                std::move(run), std::move(pause));
  task->Start(first_delay);
}

// A job that has ended (nullopt) becomes kNever; a negative wait is raised to zero.
std::chrono::nanoseconds ToPause(std::optional<absl::Duration> d) {
  if (!d.has_value()) return PeriodicTask::kNever;
  return absl::ToChronoNanoseconds(std::max(*d, absl::ZeroDuration()));
}

// (date, index) of a log file name: the prefix, eight date digits, the index
// digits, then the suffix from the first "." on. Names that do not read so
// rank below every file that does.
std::pair<int64_t, int64_t> DateAndIndex(std::string_view name, std::string_view prefix) {
  // With prefix "app", "app1234567812.log" gives the digits 1234567812, so date 12345678 and index
  // 12.
  std::string_view base = name.substr(0, name.find('.'));
  // At least one index digit must follow the eight date digits. The check also keeps substr in
  // range when the first "." lies inside the prefix.
  if (base.size() < prefix.size() + 9) return {0, 0};
  std::string_view rest = base.substr(prefix.size());
  int64_t date = 0, index = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c < '0' || c > '9') return {0, 0};
    if (i < 8) {
      date = date * 10 + (c - '0');
    } else if (index > (INT64_MAX - 9) / 10) {
      // Another digit could overflow the index, so such a name ranks with the unreadable ones.
      return {0, 0};
    } else {
      index = index * 10 + (c - '0');
    }
  }
  return {date, index};
}

void RemoveLog(const std::string& path) {
  std::error_code ec;
  // remove returns false without an error code when the path no longer exists, hence the separate
  // message.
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
  // Never asks for an end, so with this environment RunHeartbeatAlive does not return and
  // RunReportVersion returns only after its third success.
  env.sleep = [](absl::Duration d) {
    absl::SleepFor(d);
    return true;
  };
  env.now = [] { return absl::Now(); };
  return env;
}

int64_t SendHeartbeatAlive(const AliveJob& job, int64_t count) {
  // With the default limit, 518399 is followed by 518400, and 518400 wraps to 0 and is sent as 1.
  if (count > job.limit - 1) {
    INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count = 0;
  }
  ++count;
  auto resp = job.call(count, config::Config()->Ip);
  if (!resp.ok()) {
    ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %lld: %s",
           static_cast<long long>(count), std::string(resp.status().message()).c_str());
    // A failed beat still uses up its number: the next one sends count + 1.
    return count;
  }
  INFOF(
      "[cron][UpdateHeartbeatAlive] Count %lld alive signal got response, timestamp: %lld, "
      "duration:%lld\n",
      static_cast<long long>(resp->count()), static_cast<long long>(resp->timestamp()),
      static_cast<long long>(absl::ToInt64Nanoseconds(job.period)));
  return count;
}

void RunHeartbeatAlive(const AliveJob& job, const JobEnv& env) {
  int64_t aliveCount = 0;
  while (env.sleep(job.period)) aliveCount = SendHeartbeatAlive(job, aliveCount);
}

// next_tick_ is computed from now_ and job_, so both must stay declared before it in the class;
// the parameters are already moved from by then.
VersionReporter::VersionReporter(VersionJob job, std::function<absl::Time()> now)
    : job_(std::move(job)), now_(std::move(now)), next_tick_(now_() + job_.tick) {}

std::optional<absl::Duration> VersionReporter::Try() {
  // The end is reported on the call after the pause, so the third success is still followed by a
  // full job_.pause. After the first two, the same call goes on to the pending tick.
  if (pausing_) {
    pausing_ = false;
    if (successes_ == 3) {
      INFO("[cron][ReportVersion] Report version success");
      return std::nullopt;
    }
  }
  // Ticks missed while a call or the pause ran are not queued: at most one
  // is pending, and it fires at once.
  const absl::Time now = now_();
  if (now < next_tick_) return next_tick_ - now;  // woken before the tick
  absl::Duration rem;
  // Moves to the first tick after now, staying on the original grid. With a 1 s tick, next_tick_
  // at 10 s and now at 13.4 s, the quotient is 3 and the next tick is 14 s.
  next_tick_ += job_.tick * (absl::IDivDuration(now - next_tick_, job_.tick, &rem) + 1);
  absl::Status st = job_.call(config::Config()->Ip, kVersion);
  if (!st.ok()) {
    // The call logged it; the next tick tries again.
    return std::max(next_tick_ - now_(), absl::ZeroDuration());
  }
  // Successes add up over the job's life; a failure in between does not reset them.
  ++successes_;
  pausing_ = true;
  return job_.pause;
}

void RunReportVersion(const VersionJob& job, const JobEnv& env) {
  VersionReporter reporter(job, env.now);
  std::optional<absl::Duration> wait = reporter.FirstWait();
  while (wait.has_value() && env.sleep(*wait)) wait = reporter.Try();
}

// Works in two steps: matching files older than the retention go first, then the lowest-ranked
// survivors beyond a count derived from the configured sizes.
void cleanLog(const std::string& current_file, std::chrono::system_clock::time_point now) {
  auto cfg = config::Config();
  const std::string prefix = cfg->Log.Logprefix;
  // An empty prefix would match every file in the directory.
  if (prefix.empty()) return;
  int64_t retention = cfg->Log.Logretention;
  if (retention < 3600) {
    retention = 3600;
    // The update tests the value again because the configuration may have changed since cfg was
    // taken. This pass uses the local retention either way.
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
  // An error partway through the listing ends the pass before anything is deleted, as the count
  // step needs the complete list.
  if (ec) {
    ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }
  std::sort(names.begin(), names.end());
  const int64_t size = cfg->Log.Logsize > 0 ? cfg->Log.Logsize : kFallbackLogSize;
  // A total of 500 with files of 50 allows 10. The fallback above keeps the divisor positive.
  const int64_t allowed = cfg->Log.Logtotalsize / size;
  std::error_code cur_ec;
  const std::filesystem::path current =
      current_file.empty() ? std::filesystem::path()
                           : std::filesystem::weakly_canonical(current_file, cur_ec);
  // Both sides are canonicalized, so a relative path or a symbolic link to the current file also
  // matches.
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
    // lstat looks at a link itself, not its target. Entries that vanished since the listing and
    // directories are skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // An outdated current file is spared here and still counts towards the limit below.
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
  // With 10 allowed and 13 kept, indexes 0 to 10 stay and 11 and 12 are removed. A negative
  // allowance counts as zero, so the newest file stays.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(allowed, 0)) + 1; i < kept.size(); ++i) {
    if (is_current(kept[i].path)) continue;
    RemoveLog(kept[i].path);
  }
}

void cleanLog() { cleanLog(log::CurrentFile(), std::chrono::system_clock::now()); }

void ReportVersion() {
  VersionJob job;
  job.call = rpc::ReportVersion;
  // Written by the runs only, which never overlap.
  auto reporter = std::make_shared<VersionReporter>(job, [] { return absl::Now(); });
  // Each run stores its result here for the pause callback to read, which is how the third success
  // stops the job.
  auto wait = std::make_shared<std::optional<absl::Duration>>(reporter->FirstWait());
  StartJob(
      "ReportVersion", [reporter, wait] { *wait = reporter->Try(); },
      [wait] { return ToPause(*wait); }, ToPause(*wait));
}

void UpdateHeartbeatAlive() {
  // Read once: a later change of the interval does not affect the scheduled job, while the ip is
  // read afresh for each beat.
  const int64_t interval = config::Config()->Heartbeat.AliveInterval;
  AliveJob job;
  job.period = absl::Seconds(interval > 0 ? interval : 60);
  job.call = rpc::MineHeartbeatAlive;
  auto count = std::make_shared<int64_t>(0);
  const std::chrono::nanoseconds period = absl::ToChronoNanoseconds(job.period);
  StartJob(
      "HeartbeatAlive", [job, count] { *count = SendHeartbeatAlive(job, *count); },
      [period] { return period; }, period);
}

void CleanLog() {
  const std::chrono::nanoseconds period = absl::ToChronoNanoseconds(kCleanLogPeriod);
  // The zero delay makes the first pass due at once, unlike the other two jobs, which wait first.
  StartJob(
      "CleanLog", [] { cleanLog(); }, [period] { return period; }, std::chrono::nanoseconds(0));
}

}  // namespace agent::cron
