#include "cron/watchdog.h"

#include <utility>

#include "absl/strings/str_join.h"
#include "cache/receive_data.h"
#include "common/sd_notify.h"
#include "zorvik/log/logger.h"

namespace agent::cron {

Watchdog::Watchdog(Options options) : options_(std::move(options)) {
  absl::MutexLock lock(&mu_);
  progress_at_ = std::chrono::steady_clock::now();
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Start() {
  if (task_ != nullptr) return;
  task_ = std::make_unique<PeriodicTask>(
      options_.timer, "watchdog", PeriodicTask::RunOn::kOwnThread, [this] { (void)Check(); },
      [this] { return options_.period; });
  task_->Start(options_.period);
}

void Watchdog::Stop() {
  if (task_ != nullptr) task_->Stop();
}

int64_t Watchdog::pings() const {
  absl::MutexLock lock(&mu_);
  return pings_;
}

std::string Watchdog::Check() {
  const auto now = std::chrono::steady_clock::now();
  const std::string status = options_.status_line ? options_.status_line() : std::string();
  const int64_t taken = options_.consumer_taken ? options_.consumer_taken() : 0;
  const size_t waiting = options_.consumer_waiting ? options_.consumer_waiting() : 0;
  std::vector<std::string> stuck;
  if (options_.groups) {
    const std::vector<GroupFigures> groups = options_.groups();
    for (size_t i = 0; i < groups.size(); ++i) {
      if (!groups[i].stuck) continue;
      stuck.push_back("group " + std::to_string(i + 1) + " (" +
                      absl::StrJoin(groups[i].collectors, ", ") + ") stuck for " +
                      std::to_string(groups[i].running_ms / 1000) + " s");
    }
  }

  absl::MutexLock lock(&mu_);
  if (taken != last_taken_ || waiting == 0) progress_at_ = now;
  last_taken_ = taken;
  std::vector<std::string> reasons = std::move(stuck);
  if (now - progress_at_ > options_.consumer_grace) {
    reasons.insert(
        reasons.begin(),
        "the receive queue's consumer took none of " + std::to_string(waiting) +
            " waiting values for " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(now - progress_at_).count()) +
            " s");
  }
  const std::string reason = options_.ping ? absl::StrJoin(reasons, "; ") : "";

  std::string message;
  if (!status.empty() && status != last_status_) {
    message = "STATUS=" + status;
    last_status_ = status;
  }
  if (options_.ping && reason.empty()) {
    if (!message.empty()) message += "\n";
    message += "WATCHDOG=1";
    ++pings_;
  }
  if (reason != last_reason_) {
    if (!reason.empty()) {
      WARNF("[cron][watchdog] no watchdog ping: %s", reason.c_str());
    } else {
      INFOF("[cron][watchdog] watchdog pings again");
    }
    last_reason_ = reason;
  }
  if (!message.empty() && options_.notify) {
    if (absl::Status st = options_.notify(message); !st.ok()) {
      WARNF("[cron][watchdog] notify the service manager: %s", std::string(st.message()).c_str());
    }
  }
  return reason;
}

void StartWatchdog(std::chrono::microseconds watchdog_period,
                   std::function<std::string()> status_line) {
  if (!common::SdNotifyEnabled()) return;
  Watchdog::Options o;
  o.ping = watchdog_period.count() > 0;
  o.period = o.ping ? std::chrono::nanoseconds(watchdog_period) / 2
                    : std::chrono::nanoseconds(std::chrono::seconds(30));
  o.consumer_taken = [] {
    cache::ReceiveData* rd = cache::ReceiveDataCache();
    return rd != nullptr ? rd->TakenValues() : 0;
  };
  o.consumer_waiting = [] {
    cache::ReceiveData* rd = cache::ReceiveDataCache();
    return rd != nullptr ? rd->QueuedValues() : 0;
  };
  o.groups = CollectFigures;
  o.status_line = std::move(status_line);
  o.notify = [](std::string_view state) { return common::SdNotify(state); };
  // Lives as long as the process.
  auto* watchdog = new Watchdog(std::move(o));
  watchdog->Start();
}

}  // namespace agent::cron
