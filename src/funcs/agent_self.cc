#include "funcs/agent_self.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/synchronization/notification.h"
#include "common/file/file.h"
#include "common/http_client.h"
#include "common/posix.h"
#include "config/config.h"
#include "define/counters.h"
#include "funcs/collectors.h"
#include "funcs/cycle_table.h"
#include "funcs/proc_cpu.h"
#include "funcs/strconv.h"
#include "toolkits/sys/dir_size.h"
#include "toolkits/sys/proc_match.h"
#include "toolkits/sys/process_table.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

// The self-monitor metrics (category "self_monitor", not listed in the
// catalogue).
constexpr char kAgentAlive[] = "sys.host.agent.alive";
constexpr char kAgentCpuUsage[] = "sys.host.agent.cpu.usage";
constexpr char kAgentMemoryUsed[] = "sys.host.agent.memory.used";
constexpr char kAgentUpdateCpuUsage[] = "sys.host.agentupdate.cpu.usage";
constexpr char kAgentUpdateMemoryUsed[] = "sys.host.agentupdate.memory.used";
// Inverted: 0 means the address answered, 1 that it did not.
constexpr char kAgentAddrResolution[] = "sys.host.agent.addr.resolution";
constexpr char kAgentRetry[] = "sys.host.agent.retry";
constexpr char kAgentGrayRetry[] = "sys.host.agent.gray.retry";
// In whole MiB, as printed by FilledDataCmd.
constexpr char kFilledDataVolume[] = "sys.host.filled.data.volume";

MetricValue Gauge(const char* metric, double v) { return NewMetricValue(metric, "gauge", {}, v); }

// State shared between CheckAddr and its request thread, which may outlive
// the call after a time-out.
struct AddrCheck {
  // Atomic because CheckAddr reads it after a time-out while the thread may still be writing. It
  // starts false, so a time-out reads as no response.
  std::atomic<bool> responded{false};
  absl::Notification done;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; the port defaults.
std::pair<std::string, std::string> SplitHostPort(std::string_view authority,
                                                  std::string_view default_port) {
  // Both results are copied out as strings, so they can move into a thread that outlives the
  // caller's text. For "[::1]:8080" the bracket closes at index 4, which gives host "::1" and port
  // "8080".
  std::string_view host = authority, port = default_port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {std::string(authority), std::string(port)};
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon separates the port, so an IPv6 address must come in brackets.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return {std::string(host), std::string(port)};
}

// True when a TCP connection to host:port opens before the deadline. The
// agent carries no TLS library, so this is what reachability of an https
// address means to it.
bool TcpConnects(const std::string& host, const std::string& port, absl::Time deadline) {
  // The zeroed family allows both IPv4 and IPv6 results; the socket type keeps each address from
  // being listed once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // This lookup does not know the deadline and may block past it, so the function must run on a
  // thread nobody has to join.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that poll can bound the connect; close-on-exec, so that commands started
    // meanwhile do not inherit the socket.
    common::UniqueFd sock(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.valid()) continue;
    const int fd = sock.get();
    bool open = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!open && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Recomputed for each address, so all of them share one deadline. The check for ms > 0
      // matters because poll treats a negative time-out as endless.
      int64_t ms = absl::ToInt64Milliseconds(deadline - absl::Now());
      int err = 0;
      socklen_t len = sizeof(err);
      // A socket also becomes writable when its connect has failed; only SO_ERROR being 0 tells
      // that the connection opened.
      open = ms > 0 && ::poll(&p, 1, static_cast<int>(ms)) == 1 &&
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    sock.Reset();
    if (open) return true;
    if (absl::Now() >= deadline) return false;
  }
  return false;
}

}  // namespace

absl::StatusOr<std::string> getPid() {
  static const RE2* pattern = sys::CompileExtendedRegexp(kUpdaterPattern).release();
  auto table = CycleProcessTable(/*agent=*/true);
  // A proc root that cannot be listed shows no process.
  if (!table.ok()) return absl::NotFoundError("process not exist");
  const std::vector<int32_t> pids =
      sys::MatchFullCommandLines(**table, *pattern, static_cast<int32_t>(::getpid()));
  if (pids.empty()) return absl::NotFoundError("process not exist");
  if (pids.size() > 1) return absl::FailedPreconditionError("multiple process");
  return std::to_string(pids[0]);
}

bool CheckAddr(const std::string& url, absl::Duration limit) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  const std::string scheme = absl::AsciiStrToLower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return false;
  size_t path_start = url.find_first_of("/?#", scheme_end + 3);
  std::string host_port = url.substr(0, path_start);
  if (host_port.size() == scheme_end + 3) return false;  // no host
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  if (path[0] != '/') path.insert(0, "/");
  if (size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);

  // The thread holds its own reference, so this state survives when CheckAddr returns first.
  auto check = std::make_shared<AddrCheck>();
  if (scheme == "https") {
    auto target = SplitHostPort(host_port.substr(scheme_end + 3), "443");
    const absl::Time deadline = absl::Now() + limit;
    std::thread([check, target = std::move(target), deadline] {
      check->responded = TcpConnects(target.first, target.second, deadline);
      check->done.Notify();
    }).detach();
    // The wait's result is not needed: the thread stores responded before it notifies, and after a
    // time-out the flag normally still reads false.
    check->done.WaitForNotificationWithTimeout(limit);
    return check->responded;
  }
  auto target = SplitHostPort(host_port.substr(scheme_end + 3), "80");
  const absl::Time deadline = absl::Now() + limit;
  std::thread([check, target = std::move(target), path, deadline] {
    httpc::Options options;
    options.deadline = deadline;
    options.head_only = true;  // the status line is enough
    check->responded = httpc::Call(target.first, target.second, "GET", path, {}, {}, options).ok();
    check->done.Notify();
  }).detach();
  // Name resolution cannot be interrupted; a thread past the limit ends on
  // its own.
  check->done.WaitForNotificationWithTimeout(limit);
  return check->responded;
}

std::optional<std::string> FilledDataText(const std::string& dir, absl::Duration limit) {
  // At most one walk at a time: one that outlived its limit keeps its
  // thread until the file system answers, and the cycles meanwhile measure
  // nothing.
  static std::atomic<bool> walking{false};
  if (walking.exchange(true)) return std::nullopt;
  struct Walk {
    absl::Notification done;
    std::string text;
  };
  auto walk = std::make_shared<Walk>();
  std::thread([walk, dir] {
    std::string text;
    for (uint64_t bytes : sys::DirectoryTotals(dir)) {
      // awk's printf "%d" of bytes/1024/1024.
      text += std::to_string(static_cast<int64_t>(static_cast<double>(bytes) / 1024 / 1024));
      text += '\n';
    }
    walk->text = std::move(text);
    walking = false;
    walk->done.Notify();
  }).detach();
  if (!walk->done.WaitForNotificationWithTimeout(limit)) return std::nullopt;
  return walk->text;
}

CollectorResult AgentMetrics() {
  const int32_t self = static_cast<int32_t>(::getpid());
  double cpu = 0;
  if (auto c = getProcessStat(self); c.ok()) {
    cpu = *c;
  } else {
    ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", c.status());
  }
  auto m = GetMemUsage(self);
  const double mem = m.ok() ? *m : 0;
  // The agent's own values are put together before the updater is looked up, so they are sent even
  // when there is no single updater pid.
  std::vector<MetricValue> out{Gauge(kAgentAlive, 1), Gauge(kAgentCpuUsage, cpu),
                               Gauge(kAgentMemoryUsed, mem)};
  auto pid_text = getPid();
  if (!pid_text.ok()) {
    ERROR("[funcs][AgentMetrics] get agent update pid failed:", pid_text.status());
    // Without a pid the updater's metrics are left out. A failed measurement further down sends
    // them as 0 instead.
    return out;
  }
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid);
  double updater_cpu = 0;
  double updater_mem = 0;
  // The whole text must be a number: from_chars stops quietly at the first other character, so
  // "812x" is caught by the end check and an overflow by ec.
  if (ec == std::errc() && end == pid_text->data() + pid_text->size()) {
    if (auto c = getProcessStat(pid); c.ok()) {
      updater_cpu = *c;
    } else {
      ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", c.status());
    }
    if (auto um = GetMemUsage(pid); um.ok()) updater_mem = *um;
  } else {
    ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:",
          "strconv.Atoi: parsing \"" + *pid_text + "\": invalid syntax");
  }
  out.push_back(Gauge(kAgentUpdateCpuUsage, updater_cpu));
  out.push_back(Gauge(kAgentUpdateMemoryUsed, updater_mem));
  return out;
}

CollectorResult AgentAddrResolution() {
  // Uses the default limit, so an address that does not answer holds this collector thread for
  // about five seconds.
  const bool ok = CheckAddr(config::Config()->Plugin.Wget);
  return std::vector<MetricValue>{Gauge(kAgentAddrResolution, ok ? 0 : 1)};
}

// Reads the counters without resetting them. The two loads are separate, so a retry counted in
// between may show in only one of them.
CollectorResult AgentRetry() {
  return std::vector<MetricValue>{
      Gauge(kAgentRetry, static_cast<double>(counters::TransferRetryNum.load())),
      Gauge(kAgentGrayRetry, static_cast<double>(counters::TransferGrayRetryNum.load()))};
}

CollectorResult FilledDataMetrics() {
  double volume = 0;
  const std::string dir = config::Config()->Resender.Datadir;
  if (file::IsExist(dir)) {
    const std::string text = FilledDataText(dir).value_or("");
    const absl::string_view trimmed = absl::StripAsciiWhitespace(text);
    auto v = ParseFloat(std::string_view(trimmed.data(), trimmed.size()));
    if (v.ok()) {
      volume = *v;
    } else {
      ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", v.status());
    }
  }
  return std::vector<MetricValue>{Gauge(kFilledDataVolume, volume)};
}

}  // namespace agent::funcs
