#include "config/reload.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "common/sd_notify.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "zorvik/log/logger.h"

namespace agent::config {
namespace {

// One reload at a time, so the logger in force matches the record in force.
ABSL_CONST_INIT absl::Mutex g_reload_mu(absl::kConstInit);

bool SameLogSettings(const LogConfig& a, const LogConfig& b) {
  return a.Logdir == b.Logdir && a.Logprefix == b.Logprefix && a.Logsuffix == b.Logsuffix &&
         a.Logsize == b.Logsize && a.Loglevel == b.Loglevel;
}

// The steps of Reload.
absl::Status ReloadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_reload_mu) {
  const std::string path = ConfigFile();
  absl::StatusOr<GlobalConfig> next = ReadConfigFile(path);
  if (!next.ok()) return next.status();

  std::shared_ptr<log::RotateLogger> logger;
  if (!SameLogSettings(Config()->Log, next->Log)) {
    const LogConfig& l = next->Log;
    absl::StatusOr<std::shared_ptr<log::RotateLogger>> made =
        log::NewLogger(l.Logdir, l.Logprefix, l.Logsuffix, l.Logsize, l.Loglevel);
    if (!made.ok()) return made.status();
    logger = *std::move(made);
  }

  // Swapped under the writer lock, so an address stored meanwhile by the
  // address check is the one carried over.
  bool file_ip = false;
  UpdateConfig([&](GlobalConfig& c) {
    std::string ip = std::move(c.Ip);
    c = *std::move(next);
    file_ip = HasAddrPattern(c.Ip);
    if (!file_ip) c.Ip = std::move(ip);
  });
  if (file_ip) SetIpOrigin("configuration file");
  if (logger) log::InstallLogger(std::move(logger));
  STDLOGF("[INFO][config][LoadConfig] read config file: %s success", path.c_str());
  return absl::OkStatus();
}

}  // namespace

common::Outcome& ReloadOutcome() {
  static auto* outcome = new common::Outcome;
  return *outcome;
}

absl::Status Reload() {
  absl::MutexLock lock(&g_reload_mu);
  // The service manager hears of the reload, and of its end either way.
  (void)common::SdNotify(common::ReloadingState());
  absl::Status st = ReloadLocked();
  (void)common::SdNotify("READY=1");
  if (st.ok()) {
    ReloadOutcome().Success();
  } else {
    ReloadOutcome().Failure(std::string(st.message()));
  }
  return st;
}

}  // namespace agent::config
