/*
 * Counts TCP sockets by state from two sources that share one tally function, Count. The netlink
 * path opens one socket and runs a dump for IPv4, then one for IPv6, adding both into the same
 * counts. The proc path parses two text files into counts of its own. TcpStates tries netlink
 * first and reads the proc files on failure.
 */
#include "toolkits/sys/tcp_states.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/file/file.h"
#include "common/posix.h"
#include "common/text_fields.h"
#include "toolkits/sys/paths.h"

namespace agent::sys {
namespace {

using common::PosixError;

// The kernel takes a bit mask indexed by state number: states 1, 6 and 8 give 0x2 + 0x40 + 0x100 =
// 0x142.
constexpr uint32_t kStates =
    (1u << TCP_ESTABLISHED) | (1u << TCP_TIME_WAIT) | (1u << TCP_CLOSE_WAIT);

void Count(uint8_t state, TcpStateCounts* counts) {
  switch (state) {
    case TCP_ESTABLISHED:
      ++counts->Established;
      break;
    case TCP_TIME_WAIT:
      ++counts->TimeWait;
      break;
    case TCP_CLOSE_WAIT:
      ++counts->CloseWait;
      break;
    default:
      break;
  }
}

// One dump of the TCP sockets of `family` in the three states.
absl::Status DumpFamily(int fd, uint8_t family, TcpStateCounts* counts) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Both dumps use the same socket, so the family serves as sequence number and lets the loop
  // below tell this dump's answers from others.
  msg.nlh.nlmsg_seq = family;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = kStates;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0) {
    return PosixError("send", "sock_diag", errno);
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("recv", "sock_diag", errno);
    }
    // The answer is complete only at NLMSG_DONE, so an early end is an error rather than a short
    // count.
    if (n == 0) return absl::UnavailableError("sock_diag: end of answer before its end mark");
    // The messages of one datagram, each aligned to NLMSG_ALIGNTO.
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= static_cast<size_t>(n)) {
      const char* msg = buf.data() + off;
      const auto* h = reinterpret_cast<const nlmsghdr*>(msg);
      // A length below the header size could leave the offset where it is and loop forever, and
      // one past the received bytes would read stale buffer content. Either ends this datagram,
      // and the next one is received.
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > static_cast<size_t>(n)) break;
      // Advances before the checks below, so that their continue moves on to the next message; a
      // length of 21 advances by 24.
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != family) continue;
      if (h->nlmsg_type == NLMSG_DONE) return absl::OkStatus();
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return absl::DataLossError("sock_diag");
        const auto* err = reinterpret_cast<const nlmsgerr*>(msg + NLMSG_HDRLEN);
        // The kernel sends a negated errno, which is turned positive here; a value that is not
        // negative carries no errno and becomes EPROTO.
        return PosixError("sock_diag", family == AF_INET ? "inet" : "inet6",
                          err->error < 0 ? -err->error : EPROTO);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = reinterpret_cast<const inet_diag_msg*>(msg + NLMSG_HDRLEN);
      Count(d->idiag_state, counts);
    }
  }
}

}  // namespace

absl::StatusOr<TcpStateCounts> TcpStatesByNetlink() {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return PosixError("socket", "sock_diag", errno);
  // The limit holds for each recv, not the whole dump, so a dump of many datagrams may take longer
  // in total.
  timeval limit{3, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  TcpStateCounts counts;
  for (uint8_t family : {AF_INET, AF_INET6}) {
    absl::Status st = DumpFamily(fd.get(), family, &counts);
    // A kernel without IPv6 has no inet6 sockets to list.
    if (!st.ok() && !(family == AF_INET6 && absl::IsNotFound(st))) return st;
  }
  return counts;
}

void ParseProcNetTcp(std::string_view text, TcpStateCounts* counts) {
  file::LineReader lines(text);
  std::vector<std::string_view> words;
  bool header = true;
  while (auto line = lines.ReadLine()) {
    if (header) {
      header = false;
      continue;
    }
    common::SplitFields(*line, words);
    if (words.size() < 4 || words[3].size() != 2) continue;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = hex(words[3][0]), lo = hex(words[3][1]);
    if (hi < 0 || lo < 0) continue;
    // Adds to what the counts hold, so tcp and tcp6 sum up. "06" gives 0 * 16 + 6 = 6, time-wait;
    // "0A" gives 10, which Count ignores.
    Count(static_cast<uint8_t>(hi * 16 + lo), counts);
  }
}

absl::StatusOr<TcpStateCounts> TcpStatesFromProc() {
  TcpStateCounts counts;
  auto v4 = file::ToString(ProcPath("net/tcp"));
  if (!v4.ok()) return v4.status();
  ParseProcNetTcp(*v4, &counts);
  auto v6 = file::ToString(ProcPath("net/tcp6"));
  if (v6.ok()) {
    ParseProcNetTcp(*v6, &counts);
  } else if (!absl::IsNotFound(v6.status())) {
    return v6.status();
  }
  return counts;
}

absl::StatusOr<TcpStateCounts> TcpStates() {
  auto counts = TcpStatesByNetlink();
  if (counts.ok()) return counts;
  // Starts again from zero counts, so sockets counted before netlink failed are not counted twice.
  return TcpStatesFromProc();
}

}  // namespace agent::sys
