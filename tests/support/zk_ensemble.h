// A real three-server ZooKeeper ensemble for integration tests: the Debian
// package's QuorumPeerMain run with java, each server with its client,
// quorum and election ports free on 127.0.0.1 and a data directory of its
// own, stopped by process id. A test can kill one server (the leader, say)
// and start it again. One owner thread; not copyable.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "support/subprocess.h"
#include "support/zk_server.h"

namespace agent::testing {

class ZkEnsemble {
 public:
  static constexpr int kServers = 3;

  ZkEnsemble();
  ~ZkEnsemble();  // stops every server and removes the directory
  ZkEnsemble(const ZkEnsemble&) = delete;
  ZkEnsemble& operator=(const ZkEnsemble&) = delete;

  // Starts every server and waits until each serves as leader or follower.
  absl::Status Start();
  // Stops every server (SIGTERM, then SIGKILL).
  void Stop();

  // SIGKILL to server `i`; returns once it is gone.
  void Kill(int i);
  // Starts server `i` again on its ports with its data and waits until it
  // serves.
  absl::Status StartServer(int i);

  // "leader", "follower", or "" while server `i` does not serve.
  std::string Mode(int i);
  // The index of the leader, -1 when no server says it leads.
  int Leader();

  int client_port(int i) const { return peers_[i].client_port; }
  // "127.0.0.1:<p0>,127.0.0.1:<p1>,127.0.0.1:<p2>"
  std::string ConnectString() const;
  std::string dir() const { return dir_; }

  // Node helpers through the whole ensemble.
  ZkClient& Client();

 private:
  struct Peer {
    int client_port = 0;
    int quorum_port = 0;
    int election_port = 0;
    Subprocess proc;
  };

  absl::Status WriteConfigs();
  absl::Status StartProcess(int i);
  // Waits until every server in `which` serves.
  absl::Status WaitServing(const std::vector<int>& which);
  std::string PeerDir(int i) const;

  std::string dir_;
  std::array<Peer, kServers> peers_;
  std::unique_ptr<ZkClient> client_;
};

}  // namespace agent::testing
