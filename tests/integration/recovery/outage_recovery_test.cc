// A fleet of built agents, each with its own loopback address as its `ip`,
// against a real ZooKeeper and three development transfer servers
// registered there, all of which stop answering for 60 s:
//   - the agents' first replay calls once the service is back spread over
//     at least 10 s (their retries do not march in step), and
//   - every agent's resend directory is empty within 60 s of the return;
//   - nothing collected is lost, and nothing is recorded twice (a repeat
//     carries a session id a server had seen, and is dropped there).
// The agents run with transfer.nopause: no retry or pacing pauses, and the
// persistent replay's windows a tenth as long (3, 6, 12, 30 s), so a 60 s
// outage reaches the top window as a ten-minute one would. Their live path
// is in its second pause window (60 s) when the service returns, so the
// return is first seen by each agent's replay.
//
// The agents send only the load average, each value a batch of its own
// (3 a second). A value's endpoint is its agent's ip, so the servers'
// records tell which agent sent what and when it was collected.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/recovery/receipts.h"
#include "support/dev_server.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using agent::testing::Receipts;
using agent::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 16;
constexpr int kFirstHost = 60;  // agents are 127.0.0.60 ...
constexpr int kNodes = 3;
constexpr auto kOutage = seconds(60);
constexpr char kTransferDir[] = "/recovery/transfer";

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }
std::string AgentIp(int a) { return "127.0.0." + std::to_string(kFirstHost + a); }

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string ConfigText(const std::string& ip, const std::string& zk, const std::string& dir) {
  std::ostringstream out;
  out << R"({
  "ip": ")"
      << ip << R"(",
  "zk": ")"
      << zk << R"(",
  "heartbeat": {"addr": "", "ns": "/recovery/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": ")"
      << kTransferDir << R"(", "gray": "", "enabled": true,
               "interval": 3600, "timeout": 3, "token": "recovtok01", "nopause": true},
  "interval": {"cpu": 3600, "net": 3600, "mem": 3600, "load": 1, "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")"
      << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "klog": {"path": ")"
      << dir << R"(/messages", "keywords": []},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 1, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 2, "retentiontime": 86400,
             "datadir": ")"
      << dir << R"(/resend", "datadirgray": ")" << dir << R"(/resendgray"}
})";
  return out.str();
}

class OutageRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing::AgentBinary())) << testing::AgentBinary();
    if (absl::Status st = zk_.Start(); !st.ok()) GTEST_SKIP() << "ZooKeeper did not start: " << st;
    auto dir = testing::MakeTempDir("outage-recovery");
    ASSERT_TRUE(dir.ok()) << dir.status();
    dir_ = *dir;
    began_ = Clock::now();
  }

  void TearDown() override {
    for (auto& a : agents_) (void)a->Signal(SIGTERM);
    for (auto& a : agents_) a->Stop();
    if (HasFailure()) {
      std::error_code ec;
      for (size_t n = 0; n < nodes_.size(); ++n) {
        std::filesystem::copy_file(nodes_[n]->output_path(),
                                   dir_ + "/received-" + std::to_string(n) + ".jsonl", ec);
      }
      std::printf("files kept in %s\n", dir_.c_str());
    } else if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  void Note(const std::string& what) {
    std::printf("[recovery +%.1fs] %s\n", SecondsBetween(began_, Clock::now()), what.c_str());
    std::fflush(stdout);
  }

  std::string AgentDir(int a) const { return dir_ + "/agent-" + AgentIp(a); }

  testing::ZkServer zk_;
  std::string dir_;
  std::vector<std::unique_ptr<testing::DevServer>> nodes_;
  std::vector<std::unique_ptr<testing::Subprocess>> agents_;
  Receipts receipts_;
  Clock::time_point began_;
};

TEST_F(OutageRecoveryTest, RetriesSpreadAndEveryBacklogDrainsSoonAfterTheReturn) {
  for (int n = 0; n < kNodes; ++n) {
    testing::DevServerOptions options;
    options.zk = zk_.ConnectString();
    options.transfer_dir = kTransferDir;
    auto dev = std::make_unique<testing::DevServer>();
    ASSERT_TRUE(dev->Start(options).ok()) << "node " << n;
    receipts_.Add(dev->output_path());
    nodes_.push_back(std::move(dev));
  }
  for (int a = 0; a < kAgents; ++a) {
    std::filesystem::create_directories(AgentDir(a));
    std::ofstream(AgentDir(a) + "/cfg.json")
        << ConfigText(AgentIp(a), zk_.ConnectString(), AgentDir(a));
    auto p = std::make_unique<testing::Subprocess>();
    ASSERT_TRUE(p->Start({testing::AgentBinary(), "-c", AgentDir(a) + "/cfg.json"},
                         AgentDir(a) + "/agent.out", true)
                    .ok());
    agents_.push_back(std::move(p));
  }
  const auto all_reached = [&](int64_t from) {
    receipts_.Poll();
    for (int a = 0; a < kAgents; ++a) {
      if (receipts_.Newest(AgentIp(a)) < from) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil([&] { return all_reached(1); }, seconds(60), milliseconds(200)))
      << "an agent's values never arrived";
  Note(std::to_string(kAgents) + " agents deliver to " + std::to_string(kNodes) + " nodes");

  // Every node stops answering.
  for (auto& node : nodes_) ASSERT_TRUE(node->Down().ok());
  const int64_t down = WallNow();
  const auto down_at = Clock::now();
  Note("every node down");
  std::this_thread::sleep_until(down_at + kOutage);
  for (auto& node : nodes_) ASSERT_TRUE(node->Up().ok());
  const int64_t up = WallNow();
  const auto up_at = Clock::now();
  Note("every node up again");

  // The first value collected well inside the outage that reaches a node is
  // the agent's first replay call to get through: while the service was
  // down it could only go to disk.
  std::vector<Clock::time_point> first_replay(kAgents, Clock::time_point::max());
  std::vector<Clock::time_point> drained(kAgents, Clock::time_point::max());
  const bool all_drained = WaitUntil(
      [&] {
        receipts_.Poll();
        bool done = true;
        for (int a = 0; a < kAgents; ++a) {
          if (first_replay[a] == Clock::time_point::max()) {
            for (const auto& s : receipts_.Of(AgentIp(a))) {
              const int64_t ts = std::get<2>(s.key);
              if (ts >= down + 2 && ts <= up - 5) first_replay[a] = std::min(first_replay[a], s.at);
            }
          }
          if (drained[a] == Clock::time_point::max() &&
              first_replay[a] != Clock::time_point::max() &&
              testing::StoredLines(AgentDir(a) + "/resend") == 0) {
            drained[a] = Clock::now();
          }
          done = done && drained[a] != Clock::time_point::max();
        }
        return done;
      },
      seconds(60), milliseconds(100));
  const auto drained_at = Clock::now();
  EXPECT_TRUE(all_drained) << "a backlog was not empty 60 s after the service's return";

  std::vector<double> firsts, drains;
  for (int a = 0; a < kAgents; ++a) {
    if (first_replay[a] != Clock::time_point::max()) {
      firsts.push_back(SecondsBetween(up_at, first_replay[a]));
    }
    if (drained[a] != Clock::time_point::max()) drains.push_back(SecondsBetween(up_at, drained[a]));
  }
  std::sort(firsts.begin(), firsts.end());
  std::sort(drains.begin(), drains.end());
  std::string figures;
  for (double f : firsts) figures += " " + std::to_string(f).substr(0, 4);
  Note("first replay calls after the return, s:" + figures);
  figures.clear();
  for (double d : drains) figures += " " + std::to_string(d).substr(0, 4);
  Note("backlogs empty after the return, s:" + figures);
  ASSERT_EQ(firsts.size(), static_cast<size_t>(kAgents));
  EXPECT_GE(firsts.back() - firsts.front(), 10.0)
      << "the agents' first replay calls came within less than 10 s";

  // Nothing lost, nothing recorded twice.
  const int64_t last = WallNow() - 3;
  ASSERT_TRUE(WaitUntil([&] { return all_reached(last + 1); }, seconds(30), milliseconds(200)));
  size_t repeats = 0;
  for (auto& node : nodes_) repeats += node->DroppedRepeats();
  int64_t duplicates = 0;
  for (int a = 0; a < kAgents; ++a) {
    SCOPED_TRACE(AgentIp(a));
    duplicates += receipts_.Duplicates(AgentIp(a));
    std::map<int64_t, int> seen = receipts_.PerSecond(AgentIp(a));
    for (const auto& [ts, n] : testing::StoredPerSecond(AgentDir(a) + "/resend")) seen[ts] += n;
    ASSERT_FALSE(seen.empty());
    int64_t missing = 0;
    for (int64_t ts = seen.begin()->first; ts <= last; ++ts) {
      if (seen[ts] < 3) ++missing;
    }
    EXPECT_EQ(missing, 0) << "seconds with fewer than the 3 load values";
  }
  EXPECT_EQ(duplicates, 0) << "values recorded twice";
  Note("values recorded twice: " + std::to_string(duplicates) +
       "; repeats the nodes dropped: " + std::to_string(repeats) + "; checked up to " +
       std::to_string(last - up) + " s after the return (" +
       std::to_string(SecondsBetween(up_at, drained_at)).substr(0, 4) + " s to drain)");
}

}  // namespace
}  // namespace agent
