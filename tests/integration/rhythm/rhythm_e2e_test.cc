// The built agent's rates against a known truth. The test process moves into
// a network namespace of its own before anything starts, so ZooKeeper, the
// development server, the agents and the veth pairs the traffic runs on all
// live on the namespace's own loopback and links; the test is skipped where
// no namespace can be made.
//
// Network: one agent per interval.net (3, 5 and 10 s), each measuring its own
// veth, out of which a sender writes exactly kPacketsPerSecond frames a
// second on an absolute schedule; every out.packets value of at least ten
// collections must be within 2 % of that rate.
// Disk I/O: one agent per interval.diskio (1 to 5 s); over at least 30
// cycles each, no collection of the disk group may come back empty.
//
// AGENT_E2E_AGENT names another agent binary to run (default
// <build>/bin/agent).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_suite.h"
#include "support/dev_server.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace agent {
namespace {

using agent::testing::AgentBinary;
using std::chrono::seconds;

constexpr int kPacketsPerSecond = 200;

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Writes minimal broadcast frames out of one interface at an exact rate:
// frame k leaves at start + k / rate, so any window of T seconds holds
// rate * T frames, give or take one.
class FrameSender {
 public:
  FrameSender(const std::string& iface, int rate) : rate_(rate) {
    fd_ = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd_ < 0) return;
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
    addr.sll_protocol = htons(ETH_P_ALL);
    if (addr.sll_ifindex == 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~FrameSender() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int64_t failed() const { return failed_.load(); }

 private:
  void Loop() {
    unsigned char frame[60] = {};
    for (int i = 0; i < 6; ++i) frame[i] = 0xff;  // broadcast
    frame[6] = 0x02;                              // a local source address
    frame[12] = 0x88;                             // local experimental EtherType
    frame[13] = 0xb5;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int64_t k = 1; !stop_.load(); ++k) {
      const int64_t ns = start.tv_nsec + k * 1000000000LL / rate_;
      timespec due{start.tv_sec + static_cast<time_t>(ns / 1000000000LL), ns % 1000000000LL};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
      if (send(fd_, frame, sizeof(frame), 0) != static_cast<ssize_t>(sizeof(frame))) {
        failed_.fetch_add(1);
      }
    }
  }

  const int rate_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> failed_{0};
  std::thread thread_;
};

struct AgentOptions {
  int64_t net = 3600;
  int64_t diskio = 3600;
  std::string iface;  // collector.ifaceprefix
};

std::string ConfigText(const AgentOptions& o, const std::string& zk, const std::string& ns,
                       const std::string& dir) {
  std::ostringstream out;
  out << R"({
  "ip": "10.1.2.3",
  "zk": ")"
      << zk << R"(",
  "heartbeat": {"addr": "", "ns": ")"
      << ns << R"(/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": ")"
      << ns << R"(/transfer", "gray": "", "enabled": true, "interval": 3600, "timeout": 3,
               "token": "e2etoken01", "nopause": true},
  "interval": {"cpu": 3600, "net": )"
      << o.net << R"(, "mem": 3600, "load": 3600, "diskio": )" << o.diskio << R"(,
               "agent": 3600},
  "collector": {"ifaceprefix": [")"
      << (o.iface.empty() ? "none" : o.iface) << R"("],
                "diskstats": {"deviceName": {"whitelist": [".*"], "blacklist": []}}},
  "log": {"logdir": ")"
      << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 50, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 60, "retentiontime": 86400,
             "datadir": ")"
      << dir << R"(/resend", "datadirgray": ")" << dir << R"(/resendgray"}
})";
  return out.str();
}

// Set by SetUpTestSuite: the namespace could not be made.
std::string g_skip;

class RhythmTest : public testing::AgentSuite {
 protected:
  static void SetUpTestSuite() {
    if (unshare(CLONE_NEWNET) != 0) {
      g_skip = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    // Name lookups with AI_ADDRCONFIG (the ZooKeeper client's) want an
    // IPv4 address besides loopback.
    if (!Sh("ip link set lo up") || !Sh("ip link add raddr type veth peer name raddrp") ||
        !Sh("ip addr add 192.168.213.1/24 dev raddr") || !Sh("ip link set raddr up") ||
        !Sh("ip link set raddrp up")) {
      g_skip = "the links of the namespace did not come up";
      return;
    }
    AgentSuite::SetUpTestSuite();
  }

  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_NO_FATAL_FAILURE(MakeDir("rhythm-e2e"));
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    ns_ = std::string("/rhythm/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    testing::DevServerOptions options;
    options.zk = zk_->ConnectString();
    options.transfer_dir = ns_ + "/transfer";
    options.heartbeat_dir = ns_ + "/heartbeat";
    ASSERT_TRUE(dev_.Start(options).ok());
  }

  void TearDown() override {
    for (auto& a : agents_) a->Stop();
    if (HasFailure()) {
      std::error_code ec;
      std::filesystem::copy_file(dev_.output_path(), dir_ + "/received.jsonl", ec);
    }
    RemoveDirUnlessFailed();
  }

  // Starts an agent with its own directory under dir_.
  void StartAgent(const std::string& name, const AgentOptions& o) {
    const std::string dir = dir_ + "/" + name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/cfg.json") << ConfigText(o, zk_->ConnectString(), ns_, dir);
    agents_.push_back(std::make_unique<testing::Subprocess>());
    ASSERT_TRUE(agents_.back()
                    ->Start({AgentBinary(), "-c", dir + "/cfg.json"}, dir + "/agent.out", true)
                    .ok());
  }

  // The lines of the agent `name`'s log files that contain `text`.
  int CountLogLines(const std::string& name, const std::string& text) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/" + name + "/log", ec)) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    }
    return n;
  }

  std::string ns_;  // the test's name-service directories
  testing::DevServer dev_;
  std::vector<std::unique_ptr<testing::Subprocess>> agents_;
};

TEST_F(RhythmTest, NetworkRatesMatchAnExactPacketRateAtEveryInterval) {
  const int64_t intervals[] = {3, 5, 10};
  constexpr size_t kCollections = 10;
  std::vector<std::unique_ptr<FrameSender>> senders;
  for (int64_t k : intervals) {
    const std::string iface = "rv" + std::to_string(k);
    ASSERT_TRUE(Sh("ip link add " + iface + " type veth peer name " + iface + "p") &&
                Sh("ip link set " + iface + " up") && Sh("ip link set " + iface + "p up"))
        << "veth pair " << iface;
    senders.push_back(std::make_unique<FrameSender>(iface, kPacketsPerSecond));
    ASSERT_TRUE(senders.back()->ok()) << "packet socket on " << iface;
  }
  for (int64_t k : intervals) {
    AgentOptions o;
    o.net = k;
    o.iface = "rv" + std::to_string(k);
    ASSERT_NO_FATAL_FAILURE(StartAgent("net" + std::to_string(k), o));
  }

  // interval -> the out.packets values of its interface, in arrival order.
  auto collect = [&] {
    std::map<int64_t, std::vector<double>> rates;
    auto got = dev_.ReceivedValues();
    if (!got.ok()) return rates;
    for (const auto& v : *got) {
      if (v.metric() != "sys.host.net.out.packets") continue;
      for (int64_t k : intervals) {
        if (v.tags() == "iface=rv" + std::to_string(k)) rates[k].push_back(v.value());
      }
    }
    return rates;
  };
  const bool enough = testing::WaitUntil(
      [&] {
        auto rates = collect();
        for (int64_t k : intervals) {
          if (rates[k].size() < kCollections) return false;
        }
        return true;
      },
      seconds(10 * kCollections + 60), std::chrono::milliseconds(500));
  auto rates = collect();
  for (int64_t k : intervals) {
    SCOPED_TRACE("interval.net " + std::to_string(k));
    EXPECT_GE(rates[k].size(), kCollections);
    for (size_t i = 0; i < rates[k].size(); ++i) {
      EXPECT_NEAR(rates[k][i], kPacketsPerSecond, kPacketsPerSecond * 0.02) << "collection " << i;
    }
  }
  ASSERT_TRUE(enough);
  for (const auto& s : senders) EXPECT_EQ(s->failed(), 0);
}

TEST_F(RhythmTest, NoDiskCollectionIsEmptyAtAnyInterval) {
  constexpr size_t kCycles = 30;
  for (int64_t k = 1; k <= 5; ++k) {
    AgentOptions o;
    o.diskio = k;
    ASSERT_NO_FATAL_FAILURE(StartAgent("disk" + std::to_string(k), o));
  }
  // interval -> the distinct cycle time stamps of its disk values.
  auto cycles = [&] {
    std::map<int64_t, std::set<int64_t>> out;
    auto got = dev_.ReceivedValues();
    if (!got.ok()) return out;
    for (const auto& v : *got) {
      if (v.metric().rfind("sys.host.disk.io.", 0) == 0) out[v.frequency()].insert(v.timestamp());
    }
    return out;
  };
  const bool enough = testing::WaitUntil(
      [&] {
        auto c = cycles();
        for (int64_t k = 1; k <= 5; ++k) {
          if (c[k].size() < kCycles) return false;
        }
        return true;
      },
      seconds(5 * kCycles + 60), std::chrono::milliseconds(500));
  auto c = cycles();
  for (int64_t k = 1; k <= 5; ++k) {
    SCOPED_TRACE("interval.diskio " + std::to_string(k));
    EXPECT_GE(c[k].size(), kCycles);
    EXPECT_EQ(CountLogLines("disk" + std::to_string(k), "func name: IOStatsMetrics"), 0);
  }
  ASSERT_TRUE(enough);
}

}  // namespace
}  // namespace agent
