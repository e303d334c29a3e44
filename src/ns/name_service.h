// Name-service start-up: builds the short-name table from the configuration,
// reads every directory once (with retries) and schedules the refresh that
// re-reads them with the current connection string. The refresh waits on
// ZooKeeper, so each one runs on a thread of the timer's worker pool;
// between refreshes it holds no thread. `NameService` owns its schedule;
// InitNameService() runs the process-wide one, which is never stopped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/steady_cond_var.h"
#include "common/timer.h"
#include "config/config.h"

namespace agent::ns {

// Short name -> directory ("transferns" -> transfer.ns, ...).
using NameTable = std::map<std::string, std::string>;

// "transferns" and "heartbeatns" always, "transfergray" when transfer.gray is
// set.
NameTable BuildNameTable(const config::GlobalConfig& cfg);

struct NameServiceOptions {
  std::chrono::milliseconds retry_sleep{100};
  std::chrono::milliseconds refresh_period{300 * 1000};
  // Called after every refresh round (tests wait on it).
  std::function<void()> after_refresh;
  // Where the refresh is scheduled; nullptr: the shared timer.
  Timer* timer = nullptr;
};

class NameService {
 public:
  explicit NameService(NameServiceOptions options = {});
  ~NameService();  // Stop()
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Reads the table from the current configuration, runs updateNames with
  // its `zk` and schedules the refresh.
  void Start();
  // Ends the schedule; a refresh under way finishes first.
  void Stop();

  const NameTable& table() const { return table_; }

  // Every pair: FetchZkName up to three times, retry_sleep apart.
  void updateNames(const std::string& zk, const NameTable& table);
  // Every pair: FetchZkListName once.
  static void updateListNames(const std::string& zk, const NameTable& table);

 private:
  void refreshOnce();
  // Sleeps `d` unless stopped first; false when stopped.
  bool sleepFor(std::chrono::milliseconds d);

  const NameServiceOptions options_;
  NameTable table_;                        // fixed by Start()
  std::unique_ptr<PeriodicTask> refresh_;  // set by Start()
  absl::Mutex mu_;
  SteadyCondVar cv_;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
};

// Start-up entry: the process-wide NameService with the standard timings.
void InitNameService();

}  // namespace agent::ns
