/*
 * Reads the configured directories once on the caller's thread, then re-reads them from a periodic
 * task. Start() fills the table and runs the retrying fetch before it creates the task, so the
 * first round finds a complete table. Each round goes through refreshOnce() to updateListNames(),
 * which makes one attempt per name. Fetch errors are logged and not returned, so a failing name
 * stops neither start-up nor the names after it.
 */
#include "ns/name_service.h"

#include "zorvik/log/logger.h"
#include "zorvik/utils/nameservice/name_container.h"
#include "zorvik/utils/nameservice/name_fetch.h"

namespace agent::ns {
namespace {

constexpr int kFetchAttempts = 3;

}  // namespace

NameTable BuildNameTable(const config::GlobalConfig& cfg) {
  NameTable table;
  table["transferns"] = cfg.Transfer.Ns;
  table["heartbeatns"] = cfg.Heartbeat.Ns;
  if (!cfg.Transfer.Gray.empty()) table["transfergray"] = cfg.Transfer.Gray;
  return table;
}

NameService::NameService(NameServiceOptions options) : options_(std::move(options)) {}

NameService::~NameService() { Stop(); }

void NameService::Start() {
  auto cfg = config::Config();
  table_ = BuildNameTable(*cfg);
  // Blocks until each name is read or given up. With three names and the default 100 ms, the
  // pauses add up to at most 3 x 3 x 100 = 900 ms, on top of the fetches themselves.
  updateNames(cfg->Zk, table_);
  {
    absl::MutexLock lock(&mu_);
    stop_ = false;
  }
  const std::chrono::nanoseconds period = options_.refresh_period;
  refresh_ = std::make_unique<PeriodicTask>(
      options_.timer != nullptr ? options_.timer : &SharedTimer(), "ns-refresh",
      PeriodicTask::RunOn::kOwnThread, [this] { refreshOnce(); }, [period] { return period; });
  refresh_->Start(period);
}

void NameService::Stop() {
  {
    absl::MutexLock lock(&mu_);
    // Set under mu_ before the signal, so a sleepFor() about to wait sees it rather than missing
    // the wake-up.
    stop_ = true;
    cv_.SignalAll();
  }
  // Null when Start() never ran, as when an unused object is destroyed.
  if (refresh_) refresh_->Stop();
}

bool NameService::sleepFor(std::chrono::milliseconds d) {
  absl::MutexLock lock(&mu_);
  return !cv_.WaitFor(&mu_, d, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_; });
}

void NameService::updateNames(const std::string& zk, const NameTable& table) {
  for (const auto& [short_name, full_name] : table) {
    absl::Status err;
    for (int attempt = 1; attempt <= kFetchAttempts; ++attempt) {
      err = nameservice::FetchZkName(zk, short_name, full_name);
      if (err.ok()) break;
      sleepFor(options_.retry_sleep);
      ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:%d, err :%s", attempt,
             std::string(err.message()).c_str());
    }
    if (!err.ok()) {
      ERRORF("[update_names]fetch zkName err,  zk_servers:%s, short_name:%s, full_name:%s, err:%s",
             zk.c_str(), short_name.c_str(), full_name.c_str(), std::string(err.message()).c_str());
    }
  }
  DEBUG("[update_names]name container info:", nameservice::NameContainerString());
}

void NameService::updateListNames(const std::string& zk, const NameTable& table) {
  for (const auto& [short_name, full_name] : table) {
    auto err = nameservice::FetchZkListName(zk, short_name, full_name);
    if (!err.ok()) {
      ERRORF("[nameservice][updateNames]fetch node name error: %s, zk server: %s, short name: %s",
             std::string(err.message()).c_str(), zk.c_str(), short_name.c_str());
    }
  }
  DEBUG("[nameservice][updateNames] name container info:", nameservice::NameContainerString());
}

void NameService::refreshOnce() {
  // The connection string is re-read each time; the table is not.
  updateListNames(config::Config()->Zk, table_);
  // Runs after failed fetches too, since updateListNames() reports nothing back.
  if (options_.after_refresh) options_.after_refresh();
}

void InitNameService() {
  static NameService* service = new NameService();
  service->Start();
}

}  // namespace agent::ns
