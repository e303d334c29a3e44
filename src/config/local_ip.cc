#include "config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "common/file/file.h"
#include "common/posix.h"
#include "config/config.h"
#include "re2/re2.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::config {
namespace {

// Ten pauses of six seconds make the 60 s that the log line in ResolveLocalIp mentions; time spent
// connecting comes on top.
constexpr int kDialAttempts = 10;
constexpr std::chrono::seconds kDialPause{6};

bool IsV4(const IpBytes& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Splits "host:port" ("[v6]:port" for IPv6 hosts).
absl::StatusOr<std::pair<std::string, std::string>> SplitHostPort(const std::string& entry) {
  if (entry.empty()) return absl::InvalidArgumentError("dial tcp: missing address");
  // The last colon separates the port, so the colons inside a bracketed IPv6 host stay with it:
  // "[::1]:2181" gives "::1" and "2181".
  size_t colon = entry.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError("dial tcp: address " + entry + ": missing port in address");
  }
  std::string host = entry.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(host, entry.substr(colon + 1));
}

// Connects to one address within `timeout`; returns the socket.
absl::StatusOr<common::UniqueFd> ConnectOne(const struct addrinfo* ai,
                                            std::chrono::milliseconds timeout) {
  // On a non-blocking socket a connect that cannot finish at once returns EINPROGRESS, which
  // leaves the waiting to poll and so to the timeout.
  common::UniqueFd sock(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!sock.valid()) return absl::UnavailableError(std::string("socket: ") + std::strerror(errno));
  const int fd = sock.get();
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    return absl::UnavailableError(std::string("connect: ") + std::strerror(errno));
  }
  if (rc != 0) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return absl::DeadlineExceededError("i/o timeout");
    int err = 0;
    socklen_t len = sizeof(err);
    // poll also wakes up when the connect has failed, so its return alone proves nothing; SO_ERROR
    // holds the outcome, zero meaning connected.
    if (n < 0)
      err = errno;
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      err = errno;
    if (err != 0) return absl::UnavailableError(std::string("connect: ") + std::strerror(err));
  }
  return sock;
}

// The local address of a TCP connection to `entry` ("host:port").
absl::StatusOr<std::string> DialLocalAddr(const std::string& entry,
                                          std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(entry);
  if (!hp.ok()) return hp.status();
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  // An empty host, as in ":2181", is passed as null, which getaddrinfo resolves to the loopback
  // address because AI_PASSIVE is not set.
  int gai = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(),
                          &hints, &res);
  if (gai != 0) {
    return absl::UnavailableError("dial tcp: lookup " + entry + ": " + gai_strerror(gai));
  }
  absl::Status last = absl::UnavailableError("dial tcp " + entry + ": no address");
  common::UniqueFd sock;
  // Addresses are tried in resolver order until one connects. Each gets the full timeout, so a
  // name with three silent addresses can take three times as long; if none connects, the last
  // failure is returned.
  for (auto* ai = res; ai != nullptr && !sock.valid(); ai = ai->ai_next) {
    auto conn = ConnectOne(ai, timeout);
    if (conn.ok()) {
      sock = std::move(*conn);
    } else {
      last = absl::Status(conn.status().code(),
                          "dial tcp " + entry + ": " + std::string(conn.status().message()));
    }
  }
  ::freeaddrinfo(res);
  if (!sock.valid()) return last;
  const int fd = sock.get();

  struct sockaddr_storage ss {};
  socklen_t len = sizeof(ss);
  char buf[INET6_ADDRSTRLEN] = {0};
  absl::StatusOr<std::string> out = absl::UnavailableError("getsockname failed");
  // The kernel chose this local address by its route to the server, so on a host with several
  // interfaces it is the one used to reach ZooKeeper.
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) {
      auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
      out = std::string(buf);
    } else if (ss.ss_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
      out = std::string(buf);
    }
  }
  return out;
}

}  // namespace

std::optional<IpBytes> ParseIp(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not guarantee.
  std::string s(text);
  IpBytes ip{};
  struct in_addr a4;
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &a4, 4);
    return ip;
  }
  struct in6_addr a6;
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isPriviteIP(const IpBytes& ip) {
  bool v4 = IsV4(ip);
  // These are the IPv4 octets only when v4 is true, hence the v4 test beside each use and the
  // return for IPv6 ahead of the final range check.
  const uint8_t* b = &ip[12];
  // Loopback.
  if (v4 && b[0] == 127) return false;
  static const IpBytes kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kLoopback6) return false;
  // Link-local multicast and unicast.
  if (v4 && b[0] == 224 && b[1] == 0 && b[2] == 0) return false;
  if (v4 && b[0] == 169 && b[1] == 254) return false;
  // The low four bits of the second byte are the multicast scope, 2 being link-local, so ff02::1
  // and ff12::1 both match.
  if (!v4 && ip[0] == 0xff && (ip[1] & 0x0f) == 0x02) return false;
  // The mask keeps the top two bits, which covers fe80 to febf: 0xbf & 0xc0 is 0x80, while 0xc0
  // stays 0xc0 and does not match.
  if (!v4 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;
  if (!v4) return false;
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool checkAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  std::optional<IpBytes> ip = ParseIp(addr);
  return ip.has_value() && isPriviteIP(*ip);
}

bool HasAddrPattern(std::string_view ip) {
  static const RE2 kPattern(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return RE2::PartialMatch(ip, kPattern);
}

std::optional<std::string> getSSHAddr(const std::string& path) {
  absl::StatusOr<std::string> text = file::ToString(path);
  if (!text.ok()) {
    ERRORF("[config][getSSHAddr] read %s failed:%s\n", path.c_str(),
           std::string(text.status().message()).c_str());
    return std::nullopt;
  }
  file::LineReader reader(*text);
  while (auto raw = reader.ReadLine()) {
    std::string_view line = *raw;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.size() < 13 || line.substr(0, 13) != "ListenAddress") continue;
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view addr = line.substr(blank + 1);
    if (addr.find(' ') != std::string_view::npos) continue;  // more than two parts
    if (checkAddr(addr)) return std::string(addr);
  }
  return std::nullopt;
}

LocalIpOptions DefaultLocalIpOptions() {
  LocalIpOptions opts;
  opts.sshd_config = sys::EtcPath("ssh/sshd_config");
  opts.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  return opts;
}

absl::StatusOr<std::string> ResolveLocalIp(const std::string& zk, bool startup,
                                           const LocalIpOptions& opts, std::string* source) {
  if (auto ssh = getSSHAddr(opts.sshd_config)) {
    INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", ssh->c_str());
    if (source != nullptr) *source = "sshd_config";
    return *ssh;
  }
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    size_t comma = zk.find(',', start);
    entries.push_back(
        zk.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const std::string& entry : entries) {
    for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
      absl::StatusOr<std::string> local = DialLocalAddr(entry, opts.dial_timeout);
      if (local.ok()) {
        if (source != nullptr) *source = "zookeeper " + entry;
        if (startup) {
          STDLOGF("[INFO][config][InitLocalIp] get local ip success: %s", local->c_str());
        } else {
          INFOF("[INFO][config][InitLocalIp] get local ip success: %s\n", local->c_str());
        }
        return *local;
      }
      STDLOGF("[ERROR][config][InitLocalIp] get local addr failed %s dial count: %d",
              std::string(local.status().message()).c_str(), attempt);
      if (opts.sleep) opts.sleep(kDialPause);
    }
    STDLOGF("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= %s", entry.c_str());
  }
  return absl::UnavailableError(
      "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
}

absl::Status InitLocalIp(bool startup, const LocalIpOptions& opts) {
  std::string source;
  absl::StatusOr<std::string> ip = ResolveLocalIp(Config()->Zk, startup, opts, &source);
  if (!ip.ok()) {
    STDLOGF("%s", std::string(ip.status().message()).c_str());
    return ip.status();
  }
  UpdateConfig([&](GlobalConfig& c) { c.Ip = *ip; });
  SetIpOrigin(source);
  return absl::OkStatus();
}

absl::Status InitLocalIp(bool startup) { return InitLocalIp(startup, DefaultLocalIpOptions()); }

// The task stores each outcome in resolved_, and the second callback reads it to choose the next
// delay: kNever after a success, else another period. Both callbacks use this object's fields, so
// task_ must stay the last member: it is then built after them and destroyed before them.
IpReresolver::IpReresolver(std::chrono::milliseconds period, LocalIpOptions opts, Timer* timer)
    : period_(period),
      opts_(std::move(opts)),
      task_(
          timer, "ip-reresolve", PeriodicTask::RunOn::kOwnThread, [this] { resolved_ = Run(); },
          [this]() -> std::chrono::nanoseconds {
            if (resolved_.load()) return PeriodicTask::kNever;
            return period_;
          }) {}

IpReresolver::~IpReresolver() { Stop(); }

void IpReresolver::Start() { task_.Start(period_); }

void IpReresolver::Stop() { task_.Stop(); }

int64_t IpReresolver::failures() const { return failures_.load(); }

bool IpReresolver::Run() {
  absl::Status st = InitLocalIp(false, opts_);
  if (st.ok()) return true;
  failures_.fetch_add(1);
  // The address in force stays; the check runs again after another period.
  ERRORF("[config][InitLocalIp] re-resolving the local ip failed, keeping %s: %s\n",
         Config()->Ip.c_str(), std::string(st.message()).c_str());
  return false;
}

}  // namespace agent::config
