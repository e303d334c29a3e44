/*
 * Runs kServers java processes as one ZooKeeper quorum on loopback. Start gives every peer its
 * ports, writes all directories and configurations, launches the processes and polls them until
 * each reports a role. The Peer records keep ports and process together, so Kill and StartServer
 * act on one index and a killed server comes back on its old address with its old data. Mode,
 * which reads the "srvr" reply, is the one source for both readiness and leadership.
 */
#include "support/zk_ensemble.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace agent::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(90);
constexpr int kStartAttempts = 2;

}  // namespace

ZkEnsemble::ZkEnsemble() = default;

ZkEnsemble::~ZkEnsemble() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ZkEnsemble::ConnectString() const {
  std::vector<std::string> hosts;
  for (const Peer& p : peers_) hosts.push_back(absl::StrCat("127.0.0.1:", p.client_port));
  return absl::StrJoin(hosts, ",");
}

std::string ZkEnsemble::PeerDir(int i) const { return absl::StrCat(dir_, "/server", i + 1); }

absl::Status ZkEnsemble::Start() {
  if (dir_.empty()) {
    auto dir = MakeTempDir("zk-ensemble");
    if (!dir.ok()) return dir.status();
    dir_ = *dir;
  }
  absl::Status last;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Nine distinct ports: client, quorum and election for each server.
    std::set<int> ports;
    // The set drops a port that is picked twice, so the loop goes on until 3 * 3 = 9 different
    // ones are held.
    while (ports.size() < 3 * kServers) {
      auto port = PickFreePort();
      if (!port.ok()) return port.status();
      ports.insert(*port);
    }
    auto it = ports.begin();
    for (Peer& p : peers_) {
      p.client_port = *it++;
      p.quorum_port = *it++;
      p.election_port = *it++;
    }
    // Each configuration names the ports of all peers, so every port must be assigned before the
    // first file is written.
    if (last = WriteConfigs(); !last.ok()) return last;
    for (int i = 0; i < kServers && last.ok(); ++i) last = StartProcess(i);
    if (last.ok()) last = WaitServing({0, 1, 2});
    if (last.ok()) return last;
    // Ends whatever part of the ensemble came up; the next attempt starts over with new ports and
    // empty directories.
    Stop();
  }
  return last;
}

absl::Status ZkEnsemble::WriteConfigs() {
  for (int i = 0; i < kServers; ++i) {
    const std::string dir = PeerDir(i);
    std::error_code ec;
    // Wipes data of an earlier attempt or Start. StartServer skips this method, which is how a
    // killed server keeps its data.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir + "/data", ec);
    if (ec) return absl::InternalError("cannot make " + dir + ": " + ec.message());
    // The id must match the N of this server's "server.N" line below: index 0 writes 1 and is
    // listed as server.1.
    std::ofstream(dir + "/data/myid") << i + 1 << "\n";
    std::ofstream cfg(dir + "/zoo.cfg", std::ios::trunc);
    // The two limits count ticks: 20 * 500 ms gives a follower 10 s to join and sync, and 5 * 500
    // ms lets it lag 2.5 s.
    cfg << "tickTime=500\n"
        << "initLimit=20\n"
        << "syncLimit=5\n"
        << "minSessionTimeout=1000\n"
        << "maxSessionTimeout=10000\n"
        << "dataDir=" << dir << "/data\n"
        << "clientPort=" << peers_[i].client_port << "\n"
        << "clientPortAddress=127.0.0.1\n"
        << "admin.enableServer=false\n"
        << "4lw.commands.whitelist=ruok,srvr\n"
        << "forceSync=no\n";
    for (int j = 0; j < kServers; ++j) {
      cfg << "server." << j + 1 << "=127.0.0.1:" << peers_[j].quorum_port << ":"
          << peers_[j].election_port << "\n";
    }
    if (!cfg) return absl::InternalError("cannot write " + dir + "/zoo.cfg");
  }
  return absl::OkStatus();
}

absl::Status ZkEnsemble::StartProcess(int i) {
  const std::string dir = PeerDir(i);
  return peers_[i].proc.Start(
      ZooKeeperCommand("org.apache.zookeeper.server.quorum.QuorumPeerMain", dir + "/zoo.cfg"),
      dir + "/server.log", /*stdout_to_log=*/true);
}

absl::Status ZkEnsemble::WaitServing(const std::vector<int>& which) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    bool all = true;
    for (int i : which) {
      // A dead process fails the wait at once instead of using up the 90 seconds.
      if (!peers_[i].proc.Running()) {
        return absl::UnavailableError(absl::StrCat(
            "zookeeper server ", i + 1, " exited during start, see ", PeerDir(i), "/server.log"));
      }
      // After the first peer without a role, the short circuit spares the remaining queries of
      // this pass, but their processes are still checked.
      all = all && !Mode(i).empty();
    }
    if (all) return absl::OkStatus();
    if (std::chrono::steady_clock::now() > deadline) {
      return absl::DeadlineExceededError(
          absl::StrCat("zookeeper ensemble not serving on ", ConnectString(), ", see ", dir_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void ZkEnsemble::Stop() {
  if (client_) client_->Close();
  for (Peer& p : peers_) p.proc.Stop();
}

void ZkEnsemble::Kill(int i) {
  Subprocess& proc = peers_[i].proc;
  if (!proc.Running()) return;
  (void)proc.Signal(SIGKILL);
  proc.Stop();  // reaps it
}

absl::Status ZkEnsemble::StartServer(int i) {
  if (auto st = StartProcess(i); !st.ok()) return st;
  // A majority of three is two, so this succeeds only if at least one other server is up to form a
  // quorum.
  return WaitServing({i});
}

std::string ZkEnsemble::Mode(int i) {
  const std::string reply = FourLetterWord(peers_[i].client_port, "srvr");
  // A server outside a quorum reports neither mode, so answering on the port is not enough to
  // count as serving.
  for (const char* mode : {"leader", "follower"}) {
    if (reply.find(absl::StrCat("Mode: ", mode)) != std::string::npos) return mode;
  }
  return "";
}

int ZkEnsemble::Leader() {
  for (int i = 0; i < kServers; ++i) {
    if (Mode(i) == "leader") return i;
  }
  return -1;
}

ZkClient& ZkEnsemble::Client() {
  if (!client_) client_ = std::make_unique<ZkClient>(ConnectString());
  return *client_;
}

}  // namespace agent::testing
