/*
 * Sends state datagrams to the service manager's socket. InstallSdNotifier publishes one
 * SdNotifier through an atomic pointer, which SdNotifyEnabled and SdNotify load; the release store
 * paired with acquire loads makes its finished address and descriptor visible to other threads.
 * Send changes no member, so it takes no lock.
 */
#include "common/sd_notify.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace agent::common {

SdNotifier::SdNotifier(const std::string& socket) {
  // A name as long as sun_path is refused too, which keeps room for a path's final NUL. Returning
  // early leaves fd_ invalid, and that is what disables the notifier.
  if (socket.empty() || socket.size() >= sizeof(addr_.sun_path)) return;
  if (socket[0] != '/' && socket[0] != '@') return;
  addr_.sun_family = AF_UNIX;
  std::memcpy(addr_.sun_path, socket.data(), socket.size());
  // "@name": the abstract namespace, a leading NUL and no terminating one.
  if (socket[0] == '@') addr_.sun_path[0] = '\0';
  // The length delimits an abstract name, so a NUL counted after it would name another socket:
  // "@ab" adds 3 bytes to the offset, "/ab" adds 4.
  addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                     (socket[0] == '/' ? 1 : 0));
  fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

absl::Status SdNotifier::Send(std::string_view state) {
  if (!fd_.valid()) return absl::OkStatus();
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
    if (n >= 0) return absl::OkStatus();
    if (errno == EINTR) continue;
    // An abstract name starts with NUL and would read as an empty path, hence the fixed label.
    return PosixError("sendto", addr_.sun_path[0] != '\0' ? addr_.sun_path : "@notify", errno);
  }
}

std::chrono::microseconds WatchdogPeriod(const char* usec, const char* pid, pid_t self) {
  if (usec == nullptr || *usec == '\0') return std::chrono::microseconds(0);
  if (pid != nullptr && *pid != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long p = std::strtoll(pid, &end, 10);
    if (errno != 0 || *end != '\0' || p != static_cast<long long>(self)) {
      return std::chrono::microseconds(0);
    }
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(usec, &end, 10);
  // strtoull accepts a minus sign and wraps the value, so "-1" would otherwise pass as a huge
  // period.
  if (errno != 0 || *end != '\0' || v == 0 || usec[0] == '-') return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<int64_t>(v));
}

namespace {
std::atomic<SdNotifier*> g_notifier{nullptr};
}  // namespace

void InstallSdNotifier(const std::string& socket) {
  // Lives as long as the process.
  g_notifier.store(new SdNotifier(socket), std::memory_order_release);
}

bool SdNotifyEnabled() {
  SdNotifier* n = g_notifier.load(std::memory_order_acquire);
  return n != nullptr && n->enabled();
}

absl::Status SdNotify(std::string_view state) {
  SdNotifier* n = g_notifier.load(std::memory_order_acquire);
  return n != nullptr ? n->Send(state) : absl::OkStatus();
}

std::string ReloadingState() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 5000 ns give 2000005.
  const long long usec = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace agent::common
