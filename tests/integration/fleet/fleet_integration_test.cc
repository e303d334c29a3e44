// A fleet of built agents, each with its own loopback address as its `ip`,
// against a real three-server ZooKeeper ensemble and development transfer
// servers registered there as ephemeral nodes:
//   - the agents spread over three nodes by the hash ring of their ip, each
//     node getting between half and twice its fair share of the values;
//   - a fourth node that joins takes the agents the ring gives it, and only
//     those, within 60 s;
//   - a node that refused calls for 30 s has its agents back within 60 s of
//     answering again (they were served by the other nodes meanwhile);
//   - a kill of the ensemble's leader keeps every agent's session, and every
//     agent logs the disconnection and the reconnection with the server.
// At the end every value collected in the run was received by a node or is
// in its agent's resend directory.
//
// The agents send only the load average (3 values a second). Each value's
// endpoint is its agent's ip, so every node's recorded values tell which
// agent sent them and when they were collected.
//
// The ring gives a node arcs of uneven length, and a dozen agents fall on
// them by chance: for random ports, about one fleet in eight would leave a
// node with fewer than half of its fair share of agents, even though every
// agent follows the ring. The test therefore picks the nodes' ports so that
// the ring spreads this fleet fairly over three and over four nodes, and
// checks that every agent sends where the ring says.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/resend_codec.h"
#include "re2/re2.h"
#include "rpc/hash_ring.h"
#include "support/dev_server.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/zk_ensemble.h"

namespace agent {
namespace {

using agent::testing::WaitUntil;
using std::chrono::seconds;

constexpr int kAgents = 12;
constexpr int kFirstHost = 10;  // agents are 127.0.0.10 ...
constexpr int kNodes = 4;       // the fourth joins later
constexpr char kTransferDir[] = "/fleet/transfer";

int64_t WallNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string AgentIp(int a) { return "127.0.0." + std::to_string(kFirstHost + a); }
std::string NodeAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

// The node (index into `ports`) the ring of `nodes` gives each agent.
std::vector<int> Assign(const std::vector<int>& ports, const std::vector<int>& nodes) {
  rpc::HashRing ring;
  for (int n : nodes) ring.Add(NodeAddr(ports[n]));
  std::vector<int> out;
  for (int a = 0; a < kAgents; ++a) {
    const std::string addr = *ring.Get(AgentIp(a));
    int node = -1;
    for (int n : nodes) node = NodeAddr(ports[n]) == addr ? n : node;
    out.push_back(node);
  }
  return out;
}

// Every node of `nodes` has more than half and less than twice its fair
// share of `assign` (strictly: an agent a value short must not tip it).
bool Fair(const std::vector<int>& assign, const std::vector<int>& nodes) {
  const double fair = static_cast<double>(kAgents) / static_cast<double>(nodes.size());
  for (int n : nodes) {
    const auto count = static_cast<double>(std::count(assign.begin(), assign.end(), n));
    if (count <= fair / 2 || count >= 2 * fair) return false;
  }
  return true;
}

// Free ports for the nodes on which the ring spreads the fleet fairly, with
// three nodes and with four.
std::vector<int> PickNodePorts() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::set<int> distinct;
    while (distinct.size() < kNodes) {
      auto port = testing::PickFreePort();
      if (!port.ok()) return {};
      distinct.insert(*port);
    }
    std::vector<int> ports(distinct.begin(), distinct.end());
    std::swap(ports[attempt % kNodes], ports[kNodes - 1]);  // any of them may join last
    if (Fair(Assign(ports, {0, 1, 2}), {0, 1, 2}) &&
        Fair(Assign(ports, {0, 1, 2, 3}), {0, 1, 2, 3})) {
      return ports;
    }
  }
  return {};
}

// The values one node recorded, read as its file grows: per agent ip, the
// number of values of each collection second.
class Receipts {
 public:
  explicit Receipts(std::string path) : path_(std::move(path)) {}

  void Poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(offset_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      MetricValue v;
      if (cache::ParseResendLine(std::string_view(text).substr(start, nl - start), &v).ok()) {
        ++by_agent_[v.endpoint()][v.timestamp()];
      }
      start = nl + 1;
    }
    offset_ += static_cast<std::streamoff>(start);
  }

  // The newest collection second of `ip`'s values here, 0 before any.
  int64_t Newest(const std::string& ip) const {
    auto it = by_agent_.find(ip);
    return it == by_agent_.end() || it->second.empty() ? 0 : it->second.rbegin()->first;
  }
  // `ip`'s values here collected in [from, to).
  int64_t Values(const std::string& ip, int64_t from, int64_t to) const {
    auto it = by_agent_.find(ip);
    if (it == by_agent_.end()) return 0;
    int64_t n = 0;
    for (auto s = it->second.lower_bound(from); s != it->second.end() && s->first < to; ++s) {
      n += s->second;
    }
    return n;
  }
  const std::map<std::string, std::map<int64_t, int>>& by_agent() const { return by_agent_; }

 private:
  const std::string path_;
  std::streamoff offset_ = 0;
  std::map<std::string, std::map<int64_t, int>> by_agent_;
};

std::string ConfigText(const std::string& ip, const std::string& zk, const std::string& dir) {
  std::ostringstream out;
  out << R"({
  "ip": ")"
      << ip << R"(",
  "zk": ")"
      << zk << R"(",
  "heartbeat": {"addr": "", "ns": "/fleet/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": ")"
      << kTransferDir << R"(", "gray": "", "enabled": true,
               "interval": 3600, "timeout": 3, "token": "fleettok01", "nopause": true},
  "interval": {"cpu": 3600, "net": 3600, "mem": 3600, "load": 1, "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")"
      << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "klog": {"path": ")"
      << dir << R"(/messages", "keywords": []},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 50, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 2, "retentiontime": 86400,
             "datadir": ")"
      << dir << R"(/resend", "datadirgray": ")" << dir << R"(/resendgray"}
})";
  return out.str();
}

// Lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string agent = testing::AgentBinary();
    ASSERT_TRUE(std::filesystem::exists(agent)) << agent;
    if (absl::Status st = zk_.Start(); !st.ok()) {
      GTEST_SKIP() << "the ZooKeeper ensemble did not start: " << st;
    }
    auto dir = testing::MakeTempDir("fleet");
    ASSERT_TRUE(dir.ok()) << dir.status();
    dir_ = *dir;
    ports_ = PickNodePorts();
    ASSERT_EQ(ports_.size(), static_cast<size_t>(kNodes)) << "no fair set of node ports found";
    began_ = std::chrono::steady_clock::now();
  }

  void TearDown() override {
    for (auto& a : agents_) (void)a->Signal(SIGTERM);
    for (auto& a : agents_) a->Stop();
    if (HasFailure()) {
      std::error_code ec;
      for (int n = 0; n < static_cast<int>(nodes_.size()); ++n) {
        std::filesystem::copy_file(nodes_[n]->output_path(),
                                   dir_ + "/received-" + std::to_string(n) + ".jsonl", ec);
        std::filesystem::copy_file(nodes_[n]->log_path(),
                                   dir_ + "/devserver-" + std::to_string(n) + ".log", ec);
      }
      std::printf("fleet files kept in %s\n", dir_.c_str());
    } else if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  void Note(const std::string& what) {
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    std::printf("[fleet +%.1fs] %s\n", t, what.c_str());
    std::fflush(stdout);
  }

  void StartNode(int n) {
    testing::DevServerOptions options;
    options.port = ports_[n];
    options.zk = zk_.ConnectString();
    options.transfer_dir = kTransferDir;
    auto dev = std::make_unique<testing::DevServer>();
    ASSERT_TRUE(dev->Start(options).ok()) << "node " << n << " on port " << ports_[n];
    receipts_.push_back(std::make_unique<Receipts>(dev->output_path()));
    nodes_.push_back(std::move(dev));
  }

  void StartAgents() {
    for (int a = 0; a < kAgents; ++a) {
      const std::string dir = dir_ + "/agent-" + AgentIp(a);
      std::filesystem::create_directories(dir);
      std::ofstream(dir + "/cfg.json") << ConfigText(AgentIp(a), zk_.ConnectString(), dir);
      auto p = std::make_unique<testing::Subprocess>();
      ASSERT_TRUE(
          p->Start({testing::AgentBinary(), "-c", dir + "/cfg.json"}, dir + "/agent.out", true)
              .ok());
      agents_.push_back(std::move(p));
    }
  }

  void Poll() {
    for (auto& r : receipts_) r->Poll();
  }

  // Waits until every agent's values collected at or after `from` reached
  // node `want[a]` (any node when -1); false after `timeout`.
  bool WaitForAgentsAt(const std::vector<int>& want, int64_t from, seconds timeout) {
    return WaitUntil(
        [&] {
          Poll();
          for (int a = 0; a < kAgents; ++a) {
            bool reached = false;
            for (int n = 0; n < static_cast<int>(receipts_.size()); ++n) {
              if (want[a] >= 0 && want[a] != n) continue;
              reached = reached || receipts_[n]->Newest(AgentIp(a)) >= std::max<int64_t>(from, 1);
            }
            if (!reached) return false;
          }
          return true;
        },
        timeout, std::chrono::milliseconds(200));
  }

  // Over the values collected in [from, to): every node of `nodes` got
  // between half and twice its fair share, and each agent's values went to
  // its node of `assign` (a batch that timed out may have gone elsewhere).
  void CheckSpread(const std::vector<int>& nodes, const std::vector<int>& assign, int64_t from,
                   int64_t to) {
    ASSERT_TRUE(WaitForAgentsAt(std::vector<int>(kAgents, -1), to + 1, seconds(30)));
    std::vector<int64_t> per_node(receipts_.size(), 0);
    int64_t total = 0;
    for (int a = 0; a < kAgents; ++a) {
      SCOPED_TRACE(AgentIp(a));
      int64_t all = 0;
      for (int n = 0; n < static_cast<int>(receipts_.size()); ++n) {
        const int64_t got = receipts_[n]->Values(AgentIp(a), from, to);
        per_node[n] += got;
        all += got;
      }
      total += all;
      EXPECT_GT(all, 0);
      EXPECT_GE(receipts_[assign[a]]->Values(AgentIp(a), from, to) * 10, all * 9)
          << "values away from the ring's node " << assign[a];
    }
    std::string figures;
    const double fair = static_cast<double>(total) / static_cast<double>(nodes.size());
    for (int n : nodes) {
      SCOPED_TRACE("node " + std::to_string(n));
      EXPECT_GE(static_cast<double>(per_node[n]), fair / 2);
      EXPECT_LE(static_cast<double>(per_node[n]), fair * 2);
      figures += " " + std::to_string(per_node[n]);
    }
    Note("values per node:" + figures + " (fair " + std::to_string(static_cast<int64_t>(fair)) +
         ")");
  }

  std::string AgentLog(int a) {
    std::string text;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(dir_ + "/agent-" + AgentIp(a) + "/log", ec)) {
      text += testing::ReadFileText(e.path().string());
    }
    return text;
  }

  // Every second from each agent's first value to `last` is at some node or
  // in the agent's resend directory. The directory is read before the nodes,
  // so a file replayed meanwhile is seen at its node.
  void CheckNothingLost(int64_t last) {
    std::vector<std::map<int64_t, int>> stored(kAgents);
    for (int a = 0; a < kAgents; ++a) {
      std::error_code ec;
      for (const auto& e :
           std::filesystem::directory_iterator(dir_ + "/agent-" + AgentIp(a) + "/resend", ec)) {
        std::istringstream in(testing::ReadFileText(e.path().string()));
        for (std::string line; std::getline(in, line);) {
          MetricValue v;
          if (cache::ParseResendLine(line, &v).ok()) ++stored[a][v.timestamp()];
        }
      }
    }
    Poll();
    for (int a = 0; a < kAgents; ++a) {
      SCOPED_TRACE(AgentIp(a));
      std::map<int64_t, int> seen = stored[a];
      for (auto& r : receipts_) {
        auto it = r->by_agent().find(AgentIp(a));
        if (it == r->by_agent().end()) continue;
        for (const auto& [ts, n] : it->second) seen[ts] += n;
      }
      ASSERT_FALSE(seen.empty());
      int64_t missing = 0;
      for (int64_t ts = seen.begin()->first; ts <= last; ++ts) {
        if (seen[ts] < 3) ++missing;
      }
      EXPECT_EQ(missing, 0) << "seconds with fewer than the 3 load values";
    }
  }

  testing::ZkEnsemble zk_;
  std::string dir_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<testing::DevServer>> nodes_;
  std::vector<std::unique_ptr<Receipts>> receipts_;
  std::vector<std::unique_ptr<testing::Subprocess>> agents_;
  std::chrono::steady_clock::time_point began_;
};

TEST_F(FleetTest, SpreadsOverTheNodesFollowsThemAndKeepsItsSessions) {
  const std::vector<int> three = {0, 1, 2}, four = {0, 1, 2, 3};
  const std::vector<int> on_three = Assign(ports_, three), on_four = Assign(ports_, four);
  for (int n = 0; n < 3; ++n) ASSERT_NO_FATAL_FAILURE(StartNode(n));
  ASSERT_NO_FATAL_FAILURE(StartAgents());
  Note("3 nodes, " + std::to_string(kAgents) + " agents started");

  // Three nodes.
  ASSERT_TRUE(WaitForAgentsAt(on_three, 1, seconds(60))) << "an agent never reached its node";
  int64_t from = WallNow() + 1;
  ASSERT_NO_FATAL_FAILURE(CheckSpread(three, on_three, from, from + 10));

  // A fourth node joins: it takes its agents of the ring, nobody else moves.
  ASSERT_NO_FATAL_FAILURE(StartNode(3));
  const int64_t joined = WallNow();
  const auto join_began = std::chrono::steady_clock::now();
  std::vector<int> to_fourth(kAgents, -1);
  for (int a = 0; a < kAgents; ++a) to_fourth[a] = on_four[a] == 3 ? 3 : -1;
  ASSERT_TRUE(WaitForAgentsAt(to_fourth, joined + 1, seconds(60)))
      << "the new node did not get its agents within 60 s";
  Note("the fourth node has its agents after " +
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - join_began)
                          .count()) +
       " ms");
  for (int a = 0; a < kAgents; ++a) {
    if (on_four[a] != 3) {
      ASSERT_EQ(on_four[a], on_three[a]);
    }
  }
  from = WallNow() + 1;
  ASSERT_NO_FATAL_FAILURE(CheckSpread(four, on_four, from, from + 10));

  // A node refuses calls for 30 s: its agents go to the others meanwhile and
  // come back once it answers.
  int refused = 0;
  for (int n = 1; n < 3; ++n) {
    if (std::count(on_four.begin(), on_four.end(), n) >
        std::count(on_four.begin(), on_four.end(), refused)) {
      refused = n;
    }
  }
  std::vector<int> of_refused(kAgents, -1);
  for (int a = 0; a < kAgents; ++a) of_refused[a] = on_four[a] == refused ? refused : -1;
  const auto down_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(nodes_[refused]->Down().ok());
  const int64_t down = WallNow();
  Note("node " + std::to_string(refused) + " refuses calls");
  // The refused node records nothing, so this is its agents served by others.
  ASSERT_TRUE(WaitForAgentsAt(std::vector<int>(kAgents, -1), down + 2, seconds(30)))
      << "an agent of the refusing node was not served by another";
  std::this_thread::sleep_until(down_at + seconds(30));  // the outage lasts 30 s
  ASSERT_TRUE(nodes_[refused]->Up().ok());
  const int64_t up = WallNow();
  const auto up_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForAgentsAt(of_refused, up + 1, seconds(60)))
      << "the node's agents did not come back within 60 s of its answering";
  Note("node " + std::to_string(refused) + " has its agents back after " +
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - up_at)
                          .count()) +
       " ms");

  // The ensemble's leader is killed: every agent loses its server, finds
  // another, keeps its session and says so.
  const int leader = zk_.Leader();
  ASSERT_GE(leader, 0);
  zk_.Kill(leader);
  const int64_t killed = WallNow();
  Note("ZooKeeper leader " + std::to_string(leader) + " killed");
  const std::string lost = "[zookeeper][session] disconnected from server ";
  const std::string regained = "[zookeeper][session] reconnected to server ";
  const bool logged = WaitUntil(
      [&] {
        for (int a = 0; a < kAgents; ++a) {
          if (LinesWith(AgentLog(a), regained).empty()) return false;
        }
        return true;
      },
      seconds(60), std::chrono::milliseconds(500));
  EXPECT_TRUE(logged) << "not every agent logged its reconnection";
  for (int a = 0; a < kAgents; ++a) {
    SCOPED_TRACE(AgentIp(a));
    const std::string text = AgentLog(a);
    const auto connected = LinesWith(text, "[zookeeper][session] connected to server ");
    ASSERT_EQ(connected.size(), 1u) << "one session, opened once";
    std::string session;
    ASSERT_TRUE(RE2::PartialMatch(connected[0], R"(, session (0x[0-9a-f]+),)", &session));
    // Each loss is followed by a reconnection (a server still electing may
    // drop a fresh connection once more).
    const auto lost_lines = LinesWith(text, lost);
    const auto regained_lines = LinesWith(text, regained);
    ASSERT_GE(lost_lines.size(), 1u);
    EXPECT_EQ(regained_lines.size(), lost_lines.size());
    EXPECT_TRUE(LinesWith(text, "[zookeeper][session] expired").empty());
    for (const auto& line : regained_lines) {
      EXPECT_NE(line.find(", session " + session + ","), std::string::npos) << line;
    }
    // The server it found last is one of the two left.
    std::string server;
    ASSERT_TRUE(
        RE2::PartialMatch(regained_lines.back(), R"(reconnected to server (\S+),)", &server));
    EXPECT_NE(server, "127.0.0.1:" + std::to_string(zk_.client_port(leader)));
  }
  // The nodes kept their registrations and the agents their values.
  auto registered = zk_.Client().Children(kTransferDir);
  ASSERT_TRUE(registered.ok()) << registered.status();
  EXPECT_EQ(registered->size(), static_cast<size_t>(kNodes));
  ASSERT_TRUE(WaitForAgentsAt(on_four, killed + 3, seconds(30)));
  Note("session lines logged; values flow on");

  CheckNothingLost(killed);
}

}  // namespace
}  // namespace agent
