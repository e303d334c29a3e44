// The agent's own address: from the SSH daemon's configuration, else from the
// local end of a TCP connection to a ZooKeeper server. The helpers are pure
// and thread-safe; InitLocalIp (config.h) writes Ip with UpdateConfig.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/timer.h"

namespace agent::config {

// An IP address in its sixteen-byte form (IPv4 as ::ffff:a.b.c.d).
using IpBytes = std::array<uint8_t, 16>;

// Parses dotted IPv4 or IPv6 text; nullopt when it is neither.
std::optional<IpBytes> ParseIp(std::string_view text);

// True for 10/8, 172.16/12 and 192.168/16 (also in their IPv4-mapped IPv6
// form); false for loopback, link-local and everything else.
bool isPriviteIP(const IpBytes& ip);

// False for "0.0.0.0", "::", "" and text that is no IP address; otherwise
// isPriviteIP of it.
bool checkAddr(std::string_view addr);

// True when `ip` contains four dot-separated runs of one to three digits
// anywhere in it: such an address is used as configured.
bool HasAddrPattern(std::string_view ip);

// The first "ListenAddress <addr>" line of the sshd configuration at `path`
// whose address checkAddr accepts; nullopt when there is none or the file
// cannot be read (logged at ERROR).
std::optional<std::string> getSSHAddr(const std::string& path);

struct LocalIpOptions {
  // Default: <etc root>/ssh/sshd_config.
  std::string sshd_config;
  std::chrono::milliseconds dial_timeout{10000};
  // Pause after each failed connection attempt.
  std::function<void(std::chrono::seconds)> sleep;
};

// The options InitLocalIp uses.
LocalIpOptions DefaultLocalIpOptions();

// Finds the address as InitLocalIp does, writing its log lines, without
// storing it or ending the process. kUnavailable when every entry of `zk`
// failed ten times (the final fatal line is left to the caller). `source`,
// when given, receives where it came from (IpOrigin::source).
absl::StatusOr<std::string> ResolveLocalIp(const std::string& zk, bool startup,
                                           const LocalIpOptions& opts,
                                           std::string* source = nullptr);

// InitLocalIp with the given options.
absl::Status InitLocalIp(bool startup, const LocalIpOptions& opts);

// The address check after start-up: `period` after Start it resolves the
// address once more and stores it; when no ZooKeeper server answers it logs
// the failure, keeps the address in force and tries again after another
// period. The resolution runs on a thread of `timer`'s worker pool. Start
// and Stop are called by the owner's thread.
class IpReresolver {
 public:
  IpReresolver(std::chrono::milliseconds period, LocalIpOptions opts,
               Timer* timer = &SharedTimer());
  ~IpReresolver();  // Stop()
  IpReresolver(const IpReresolver&) = delete;
  IpReresolver& operator=(const IpReresolver&) = delete;

  void Start();
  // Ends the wait (a resolution in progress finishes first).
  void Stop();
  // Resolutions that failed so far.
  int64_t failures() const;

 private:
  // One resolution; true once the address is stored.
  bool Run();

  const std::chrono::milliseconds period_;
  const LocalIpOptions opts_;
  std::atomic<int64_t> failures_{0};
  std::atomic<bool> resolved_{false};
  PeriodicTask task_;
};

}  // namespace agent::config
