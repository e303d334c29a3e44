// The service manager's readiness and watchdog protocol (systemd's
// sd_notify): each notification is one datagram of "KEY=VALUE" lines sent to
// the AF_UNIX socket NOTIFY_SOCKET names (a path, or "@name" in the abstract
// namespace). main reads NOTIFY_SOCKET and WATCHDOG_USEC once and installs
// the process-wide notifier; without a socket every notification is a no-op.
// Safe from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "common/posix.h"

namespace agent::common {

class SdNotifier {
 public:
  // `socket` empty: nothing is ever sent. A name that no AF_UNIX address can
  // hold leaves the notifier disabled too.
  explicit SdNotifier(const std::string& socket);
  SdNotifier(const SdNotifier&) = delete;
  SdNotifier& operator=(const SdNotifier&) = delete;

  bool enabled() const { return fd_.valid(); }

  // Sends `state` ("READY=1", "WATCHDOG=1", "STATUS=...", several joined by
  // "\n") as one datagram, without waiting: a full socket buffer is an error.
  absl::Status Send(std::string_view state);

 private:
  UniqueFd fd_;
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
};

// WATCHDOG_USEC as the service manager sets it: the watchdog period, or 0
// when `usec` is absent, not a positive number, or WATCHDOG_PID (`pid`, when
// set) names another process than `self`.
std::chrono::microseconds WatchdogPeriod(const char* usec, const char* pid, pid_t self);

// Installs the process-wide notifier for `socket` (main, once, before any
// other thread notifies).
void InstallSdNotifier(const std::string& socket);

// Whether a notifier with a socket is installed.
bool SdNotifyEnabled();

// Sends `state` through the process-wide notifier; nothing without one. A
// failed send is returned (callers log it at most).
absl::Status SdNotify(std::string_view state);

// "RELOADING=1" with the monotonic clock's microseconds, as the protocol asks
// at the start of a reload.
std::string ReloadingState();

}  // namespace agent::common
