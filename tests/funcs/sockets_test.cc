/*
 * Checks two groups of host figures: TCP sockets by state and open-file usage. The proc parser is
 * tried on made-up text and temporary files, then the proc and netlink readers are held against
 * "ss" for sockets put into known states. For open files, the field reader is tested before the
 * collector that combines usage with a limit. The proc and etc roots are shared between tests, so
 * a test that redirects them has to put them back before the live tests read the host.
 */
#include "funcs/sockets.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/file/file.h"
#include "common/posix.h"
#include "funcs/collectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/command_output.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/tcp_states.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFixtures = AGENT_FIXTURES_DIR "/";

// Keeps the order in which the collector gave the metrics, so callers can check positions as well
// as names.
std::vector<std::pair<std::string, double>> Values(const std::vector<MetricValue>& values) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& v : values) {
    EXPECT_EQ(v.metrictype(), "gauge");
    EXPECT_EQ(v.tags(), "");
    out.emplace_back(v.metric(), v.value());
  }
  return out;
}

TEST(ParseProcNetTcpTest, Cases) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  auto line = [](const char* st) {
    return std::string("   0: 0100007F:1F90 0100007F:C350 ") + st +
           " 00000000:00000000 00:00000000 00000000     0        0 1 1 0 20 4 30 10 -1\n";
  };
  struct Case {
    std::string name;
    std::string text;
    sys::TcpStateCounts want;
  };
  // The expected counts are established, time-wait and close-wait, which the table codes as 01, 06
  // and 08; 0A is a listener and adds to none. A one-digit "1" isn't taken for 01, so the second
  // case is left with its single 08 row: {0, 0, 1}.
  const Case cases[] = {
      {"states",
       header + line("01") + line("01") + line("06") + line("08") + line("0A"),
       {2, 1, 1}},
      {"lower-case hex and odd lines",
       header + line("0a") + "garbage\n" + line("1") + line("zz") + line("08"),
       {0, 0, 1}},
      {"the header alone", header, {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::TcpStateCounts got;
    sys::ParseProcNetTcp(c.text, &got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(TcpStatesFromProcTest, FixtureRoots) {
  agent::testing::TempDir tmp("tcp-states-");
  std::filesystem::create_directories(tmp.path() + "/proc/net");
  const std::string header = "  sl  local_address rem_address   st\n";
  tmp.Write("proc/net/tcp", header + "0: A:1 B:2 01 x\n1: A:1 B:3 06 x\n");
  sys::SetProcRootForTest(tmp.path() + "/proc");
  auto v4 = sys::TcpStatesFromProc();  // no tcp6: a host without IPv6
  ASSERT_TRUE(v4.ok()) << v4.status();
  EXPECT_EQ(*v4, (sys::TcpStateCounts{1, 1, 0}));
  tmp.Write("proc/net/tcp6", header + "0: A:1 B:2 08 x\n1: A:1 B:2 01 x\n");
  // The families are added up: 1 + 1 established, 1 time-wait from tcp and 1 close-wait from tcp6
  // make {2, 1, 1}.
  auto both = sys::TcpStatesFromProc();
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, (sys::TcpStateCounts{2, 1, 1}));
  // A missing tcp6 is tolerated, but without tcp the reading fails even though tcp6 is there.
  std::filesystem::remove(tmp.path() + "/proc/net/tcp");
  EXPECT_FALSE(sys::TcpStatesFromProc().ok());
  sys::SetProcRootForTest("/proc");
}

// The live host: the collector's counts against a second reading, within
// what connections opened or closed meanwhile allow.
TEST(SocketStatSummaryMetricsTest, LiveHost) {
  auto r = SocketStatSummaryMetrics();
  ASSERT_TRUE(r.has_value());
  auto got = Values(*r);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "sys.host.tcp.establish.count");
  EXPECT_EQ(got[1].first, "sys.host.tcp.timewait.count");
  EXPECT_EQ(got[2].first, "sys.host.tcp.closewait.count");
  auto again = SocketStatSummary();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_NEAR(got[0].second, (*again)["ESTAB"], 50);
  EXPECT_NEAR(got[1].second, (*again)["TIME-WAIT"], 200);
  for (const auto& [name, v] : got) EXPECT_GE(v, 0) << name;
}

// A connected pair on the loopback of `family`: the listener's accepted end
// and the connecting end.
struct Pair {
  // server is set last, after socket and connect, so a value of at least 0 there means that the
  // whole connection stands.
  int client = -1, server = -1;
};

Pair Connect(int family, int listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Pair p;
  p.client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return p;
  // Accepting after connect on the same thread works because the kernel completes the handshake
  // through the listen backlog.
  p.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return p;
}

// Returns a loopback listener, or -1 with the socket closed if bind or listen fails. The zeroed
// address leaves the port at 0, so the kernel picks a free one and Connect has to ask for it with
// getsockname.
int Listen(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The counts of "ss -tan" through the pipeline the agent ran.
sys::TcpStateCounts SsCounts() {
  // awk skips the header, counts rows by their first column and prints one "state count" pair per
  // line. The loop below drops other states, such as LISTEN or FIN-WAIT-2.
  std::istringstream in(
      agent::testing::CommandOutput("ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'"));
  sys::TcpStateCounts c;
  std::string state;
  uint64_t n;
  while (in >> state >> n) {
    if (state == "ESTAB") c.Established = n;
    if (state == "TIME-WAIT") c.TimeWait = n;
    if (state == "CLOSE-WAIT") c.CloseWait = n;
  }
  return c;
}

// In a private network namespace (its loopback up), with established,
// close-wait and time-wait sockets of both families made here: "ss -tan",
// the netlink dump and the proc files count the same.
TEST(TcpStatesTest, SameAsSsInAPrivateNetworkNamespace) {
  common::UniqueFd host(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(host.valid());
  // unshare needs privileges that a test run may lack, hence a skip instead of a failure.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace here";
  // Returns the thread to the host's namespace on whichever path the test ends, a failed ASSERT
  // included. It is declared after host and so destroyed first, while the descriptor is still
  // open.
  struct Back {
    int fd;
    ~Back() { ::setns(fd, CLONE_NEWNET); }
  } back{host.get()};
  {
    // A new namespace starts with lo down, and connecting over loopback would fail. The flags are
    // read first so that IFF_UP is added without clearing the others.
    common::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(::ioctl(s.get(), SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(s.get(), SIOCSIFFLAGS, &ifr), 0);
  }
  std::vector<int> fds;
  sys::TcpStateCounts want;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    const int l = Listen(family);
    ASSERT_GE(l, 0);
    fds.push_back(l);
    // Both ends of a pair live in this namespace and count, so 3 IPv4 pairs give 6 sockets and 2
    // IPv6 pairs give 4, 10 in all. The unequal numbers help to show which family a wrong total
    // comes from.
    const int established = family == AF_INET ? 3 : 2;
    for (int i = 0; i < established; ++i) {
      Pair p = Connect(family, l);
      ASSERT_GE(p.server, 0);
      fds.insert(fds.end(), {p.client, p.server});
      want.Established += 2;
    }
    // The client closes: its peer waits in close-wait (the client in
    // fin-wait-2).
    Pair cw = Connect(family, l);
    ASSERT_GE(cw.server, 0);
    ::close(cw.client);
    // The server end has to stay open until the counts are compared, as closing it would end its
    // close-wait.
    fds.push_back(cw.server);
    ++want.CloseWait;
    // Both close, the client first: the client waits in time-wait.
    Pair tw = Connect(family, l);
    ASSERT_GE(tw.server, 0);
    ::close(tw.client);
    char b;
    // A read of 0 proves that the client's FIN has arrived, so the server's close is the second
    // one and time-wait falls to the client.
    ASSERT_EQ(::read(tw.server, &b, 1), 0);  // its end of file
    ::close(tw.server);
    ++want.TimeWait;
  }
  // The kernel may finish the state changes after close returns, so the counts are polled until
  // they settle.
  ASSERT_TRUE(agent::testing::WaitUntil([&] { return SsCounts() == want; }))
      << "ss never counted the sockets made";
  const sys::TcpStateCounts ss = SsCounts();
  auto netlink = sys::TcpStatesByNetlink();
  auto proc = sys::TcpStatesFromProc();
  ASSERT_TRUE(netlink.ok()) << netlink.status();
  ASSERT_TRUE(proc.ok()) << proc.status();
  EXPECT_EQ(*netlink, ss);
  EXPECT_EQ(*proc, ss);
  auto summary = SocketStatSummary();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ((*summary)["ESTAB"], 10);
  EXPECT_EQ((*summary)["TIME-WAIT"], 2);
  EXPECT_EQ((*summary)["CLOSE-WAIT"], 2);
  for (int fd : fds) ::close(fd);
}

TEST(PortMetricsTest, EmptyListEveryTime) {
  for (int i = 0; i < 2; ++i) {
    auto r = PortMetrics();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

TEST(GetSysOpenFileStatTest, Modes) {
  const std::string hard = kFixtures + "open_files/hard/etc/security/limits.conf";
  // Mode 0 gives the fields of file-nr; mode 1 finds the hard nofile line of limits.conf and gives
  // its four words, whether spaces or tabs part them. Other modes, such as 2, are an error.
  auto first = getSysOpenFileStat(kFixtures + "open_files/hard/proc/sys/fs/file-nr", 0);
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(*first, ElementsAre("6553", "0", "9223372036854775807"));
  auto limit = getSysOpenFileStat(hard, 1);
  ASSERT_TRUE(limit.ok());
  EXPECT_THAT(*limit, ElementsAre("*", "hard", "nofile", "65535"));
  auto tabs = getSysOpenFileStat(kFixtures + "open_files/tabs/etc/security/limits.conf", 1);
  ASSERT_TRUE(tabs.ok());
  EXPECT_THAT(*tabs, ElementsAre("*", "hard", "nofile", "65535"));
  auto bad = getSysOpenFileStat(hard, 2);
  EXPECT_EQ(bad.status().message(), "bad mode");
  auto missing = getSysOpenFileStat(kFixtures + "open_files/missing/etc/security/limits.conf", 1);
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_NE(missing.status(), LimitUnable());
}

// absl's == compares code, message and payloads, so the inequality at the end holds only if
// LimitUnable() carries more than its code and text. Callers therefore can't build an equal status
// themselves.
TEST(GetSysOpenFileStatTest, LimitUnableIsComparedByIdentity) {
  for (const char* c : {"commented", "trailing_comment"}) {
    SCOPED_TRACE(c);
    auto r = getSysOpenFileStat(kFixtures + "open_files/" + c + "/etc/security/limits.conf", 1);
    EXPECT_EQ(r.status(), LimitUnable());
  }
  EXPECT_EQ(LimitUnable().message(), "/etc/security/limits.conf is commented, limit unable");
  // The same code and text made elsewhere is another error.
  EXPECT_NE(absl::Status(LimitUnable().code(), LimitUnable().message()), LimitUnable());
}

class OpenFileNumTest : public ::testing::Test {
 protected:
  // Both roots move together because the collector reads usage below proc and the limit below etc.
  void Use(const std::string& name) {
    sys::SetProcRootForTest(kFixtures + "open_files/" + name + "/proc");
    sys::SetEtcRootForTest(kFixtures + "open_files/" + name + "/etc");
  }
  void TearDown() override {
    sys::SetProcRootForTest("/proc");
    sys::SetEtcRootForTest("/etc");
  }
};

TEST_F(OpenFileNumTest, Cases) {
  struct Case {
    std::string name;
    // The fraction is used / max rounded to one decimal: 6553 / 65535 is 0.09999 and becomes 0.1,
    // while 3000 / 65535 is 0.046 and becomes 0. If limits.conf is missing or its limit is
    // commented, max is the system-wide figure, and 6553 / 1048576 rounds to 0. nullopt means that
    // all three metrics are lost.
    std::optional<std::vector<double>> want;  // used, fraction, max
    std::string log;                          // a line that must be logged
  };
  const double big = 9223372036854775807.0;
  const Case cases[] = {
      {"hard", std::vector<double>{6553, 0.1, 65535}, ""},
      {"small_used", std::vector<double>{3000, 0.0, 65535}, ""},
      {"trailing_comment", std::vector<double>{6553, 0, big}, ""},
      {"tabs", std::vector<double>{6553, 0.1, 65535}, ""},
      {"commented", std::vector<double>{6553, 0, 1048576}, ""},
      {"missing", std::vector<double>{6553, 0, 1048576}, ""},
      {"unlimited", std::nullopt,
       "[ERROR][funcs][OpenFileNum] open file max local ParseFloat error: strconv.ParseFloat: "
       "parsing \"unlimited\": invalid syntax\n"},
      {"bad_file_nr", std::nullopt,
       "[ERROR][funcs][OpenFileNum] open file used ParseFloat error: strconv.ParseFloat: "
       "parsing \"abc\": invalid syntax\n"},
      {"empty_file_max", std::nullopt,
       "[ERROR][funcs][OpenFileNum] open file max global ParseFloat error: strconv.ParseFloat: "
       "parsing \"\": invalid syntax\n"},
      {"unreadable_limits", std::nullopt,
       "[ERROR][funcs][OpenFileNum] read /etc/security/limits.conf failed, err: read "},
      {"does_not_exist", std::nullopt,
       "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Use(c.name);
    auto r = OpenFileNum();
    // Has to stop the case on a mismatch, since the code below dereferences want on the strength
    // of r alone.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      auto got = Values(*r);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0].first, "sys.host.open.file.used");
      EXPECT_EQ(got[1].first, "sys.host.open.file.used.percent");
      EXPECT_EQ(got[2].first, "sys.host.open.file.max");
      for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(got[i].second, (*c.want)[i]) << i;
    }
    const std::string text = logs.Text();
    // Cases without an expected line must log no error, so falling back from a commented or
    // missing limits.conf has to stay below that level.
    if (c.log.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("[ERROR]")));
    } else {
      EXPECT_THAT(text, HasSubstr(c.log));
    }
  }
}

TEST(OpenFileNumLiveTest, HostFigures) {
  auto r = OpenFileNum();
  ASSERT_TRUE(r.has_value());
  auto got = Values(*r);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GT(got[0].second, 0);
  EXPECT_GE(got[1].second, 0);
  // The value is a fraction from 0 to 1, despite the percent in the metric's name.
  EXPECT_LE(got[1].second, 1);
  EXPECT_GE(got[2].second, got[0].second);
}

}  // namespace
}  // namespace agent::funcs
