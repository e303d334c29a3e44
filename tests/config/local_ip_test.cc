/*
 * Tests how the agent finds its own address. ResolveLocalIp can take a private ListenAddress from
 * the SSH configuration; failing that, it connects to the entries of the ZooKeeper list in turn
 * and uses the local end of the first connection that succeeds. IpReresolver repeats this in the
 * background and stores the result in the shared configuration. Loopback ports, one open and one
 * closed, and a replaced sleep keep the tests quick.
 */
#include "config/local_ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "config/config.h"
#include "support/wait.h"

namespace agent::config {
namespace {

const std::string kSsh = AGENT_FIXTURES_DIR "/etc/ssh/";

TEST(IsPriviteIPTest, Table) {
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true},    {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.15.0.1", false},       {"172.32.0.1", false},
      {"192.168.0.1", true},     {"192.169.0.1", false},      {"8.8.8.8", false},
      {"127.0.0.1", false},      {"169.254.1.1", false},      {"224.0.0.1", false},
      {"::ffff:10.1.1.1", true}, {"::ffff:127.0.0.1", false}, {"::1", false},
      {"fe80::1", false},        {"ff02::1", false},          {"fd00::1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIp(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(isPriviteIP(*ip), c.want);
    EXPECT_EQ(checkAddr(c.ip), c.want);
  }
}

// The whole text has to be one plain address, so a port, a leading zero, a zone or a leading space
// is enough to refuse it.
TEST(CheckAddrTest, RejectsUnspecifiedAndNonAddresses) {
  for (const char* addr : {"", "0.0.0.0", "::", "10.0.0.5:22", "010.0.0.5", "10.0.0", "host",
                           " 10.0.0.5", "10.0.0.5%eth0"}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(checkAddr(addr));
  }
}

TEST(HasAddrPatternTest, UnanchoredSearch) {
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},   {"host-10.1.2.3", true}, {"1234.1.2.3", true}, {"", false},
      {"localhost", false}, {"10.1.2", false},       {"10.1.2.a", false},  {"::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(HasAddrPattern(c.ip), c.want);
  }
}

TEST(GetSSHAddrTest, FirstUsableListenAddressWins) {
  EXPECT_EQ(getSSHAddr(kSsh + "sshd_config"), "10.0.0.5");
  EXPECT_EQ(getSSHAddr(kSsh + "sshd_config_none"), std::nullopt);
  EXPECT_EQ(getSSHAddr(kSsh + "missing"), std::nullopt);
}

TEST(GetSSHAddrTest, SingleLines) {
  char tmpl[] = "/tmp/sshd_config.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The rows fix how strict the line format is: spaces around the line and a carriage return are
  // dropped, but exactly one space must follow the keyword, and a tab is not accepted.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"ListenAddress 10.0.0.5\n", "10.0.0.5"},
      {"ListenAddress 10.0.0.5\r\n", "10.0.0.5"},
      {"ListenAddress 10.0.0.5", "10.0.0.5"},
      {"   ListenAddress 172.20.1.1   \n", "172.20.1.1"},
      {"ListenAddress ::ffff:192.168.3.4\n", "::ffff:192.168.3.4"},
      {"ListenAddress 0.0.0.0\n", std::nullopt},
      {"ListenAddress 8.8.8.8\n", std::nullopt},
      {"ListenAddress 127.0.0.1\n", std::nullopt},
      {"ListenAddress 10.0.0.5:22\n", std::nullopt},
      {"#ListenAddress 10.0.0.5\n", std::nullopt},
      {"ListenAddress\t10.0.0.5\n", std::nullopt},
      {"\tListenAddress 10.0.0.5\n", std::nullopt},
      {"ListenAddress  10.0.0.5\n", std::nullopt},
      {"ListenAddress 10.0.0.5 rdomain\n", std::nullopt},
      {"ListenAddressX 10.0.0.5\n", "10.0.0.5"},  // the keyword is matched as a prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // getSSHAddr opens it.
    std::ofstream(tmpl, std::ios::trunc) << c.text;
    EXPECT_EQ(getSSHAddr(tmpl), c.want);
  }
  unlink(tmpl);
}

// A TCP listener on 127.0.0.1 with a free port, and a port nobody listens on.
class LoopbackPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Listen(&open_port_);
    // The first listener is still open, so this one gets a different port. Closing it leaves a
    // port that refuses connections at once.
    int closed = Listen(&closed_port_);
    close(closed);
  }
  void TearDown() override { close(listener_); }

  static int Listen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Nothing accepts the connections; the kernel completes them from the backlog, which is enough
    // for a dial to succeed.
    listen(fd, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
  }

  LocalIpOptions Options(const std::string& sshd) {
    LocalIpOptions opts;
    opts.sshd_config = sshd;
    opts.dial_timeout = std::chrono::milliseconds(2000);
    // Counts the pauses without waiting, and checks that every one would last six seconds.
    opts.sleep = [this](std::chrono::seconds d) {
      EXPECT_EQ(d, std::chrono::seconds(6));
      ++sleeps_;
    };
    return opts;
  }

  int listener_ = -1;
  int open_port_ = 0;
  int closed_port_ = 0;
  int sleeps_ = 0;
};

TEST_F(LoopbackPorts, SshAddressNeedsNoConnection) {
  auto ip = ResolveLocalIp("127.0.0.1:" + std::to_string(closed_port_), true,
                           Options(kSsh + "sshd_config"));
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(*ip, "10.0.0.5");
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(LoopbackPorts, SecondEntryAfterTenFailuresOfTheFirst) {
  std::string zk =
      "127.0.0.1:" + std::to_string(closed_port_) + ",127.0.0.1:" + std::to_string(open_port_);
  auto ip = ResolveLocalIp(zk, true, Options(kSsh + "missing"));
  ASSERT_TRUE(ip.ok()) << ip.status();
  EXPECT_EQ(*ip, "127.0.0.1");
  // The closed first entry is tried ten times with a pause after each failure, the tenth included,
  // before the open one answers at once.
  EXPECT_EQ(sleeps_, 10);
}

// An empty list still counts as one entry and costs ten pauses. A trailing comma adds an empty
// second entry, hence 20.
TEST_F(LoopbackPorts, EveryEntryFailing) {
  struct Case {
    std::string zk;
    int sleeps;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(closed_port_), 10},
      {"", 10},
      {"127.0.0.1", 10},
      {"127.0.0.1:" + std::to_string(closed_port_) + ",", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zk);
    sleeps_ = 0;
    auto ip = ResolveLocalIp(c.zk, false, Options(kSsh + "sshd_config_none"));
    ASSERT_FALSE(ip.ok());
    EXPECT_EQ(ip.status().message(),
              "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

TEST_F(LoopbackPorts, ReresolutionFailureKeepsTheAddressAndTriesAgain) {
  UpdateConfig([&](GlobalConfig& c) {
    c.Ip = "10.9.8.7";
    c.Zk = "127.0.0.1:" + std::to_string(closed_port_);
  });
  LocalIpOptions opts = Options(kSsh + "missing");
  opts.sleep = nullptr;
  IpReresolver reresolver(std::chrono::milliseconds(20), opts);
  reresolver.Start();
  // Two failures show that the first one did not end the loop.
  ASSERT_TRUE(testing::WaitUntil([&] { return reresolver.failures() >= 2; }));
  EXPECT_EQ(Config()->Ip, "10.9.8.7");

  // ZooKeeper answers again: the next period stores the address and ends.
  UpdateConfig([&](GlobalConfig& c) { c.Zk = "127.0.0.1:" + std::to_string(open_port_); });
  ASSERT_TRUE(testing::WaitUntil([] { return Config()->Ip == "127.0.0.1"; }));
  reresolver.Stop();
}

}  // namespace
}  // namespace agent::config
