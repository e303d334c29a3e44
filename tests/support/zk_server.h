// A real ZooKeeper server for integration tests: the Debian package's server
// class run with java on a free 127.0.0.1 port, with a temporary data
// directory, stopped by process id. Node helpers go through the ZooKeeper C
// client. One owner thread; not copyable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "support/subprocess.h"

typedef struct _zhandle zhandle_t;

namespace agent::testing {

// Node helpers over the ZooKeeper C client for one connection string; the
// session is opened on first use and again after it was lost. One owner
// thread; not copyable.
class ZkClient {
 public:
  explicit ZkClient(std::string connect_string);
  ~ZkClient();
  ZkClient(const ZkClient&) = delete;
  ZkClient& operator=(const ZkClient&) = delete;

  // Creates `path` holding `data`, creating missing parents (empty); an
  // existing node gets the data.
  absl::Status CreateNode(const std::string& path, const std::string& data);
  // Deletes `path` and everything under it; a missing node is no error.
  absl::Status DeleteNode(const std::string& path);
  absl::StatusOr<std::vector<std::string>> Children(const std::string& path);
  absl::StatusOr<std::string> GetData(const std::string& path);
  // Ends the session.
  void Close();

  const std::string& connect_string() const { return connect_string_; }

 private:
  absl::StatusOr<zhandle_t*> Handle();

  const std::string connect_string_;
  zhandle_t* zh_ = nullptr;
};

// The reply of a four-letter command ("ruok", "srvr") sent to a server on
// 127.0.0.1:`port`; "" when none came within a second.
std::string FourLetterWord(int port, const std::string& word);

// The java command line that runs `main_class` of the Debian package's
// server with the configuration file `config_path`.
std::vector<std::string> ZooKeeperCommand(const std::string& main_class,
                                          const std::string& config_path);

class ZkServer {
 public:
  ZkServer();
  ~ZkServer();  // stops the server and removes its directory
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // Starts the server and waits until it answers "ruok". The first start
  // picks the port; later starts reuse it.
  absl::Status Start();
  // Stops the server (SIGTERM, then SIGKILL); data stays for Restart.
  void Stop();
  // Stop and Start on the same port with the same data.
  absl::Status Restart();

  bool Serving();  // answers "ruok" right now
  int port() const { return port_; }
  std::string ConnectString() const;  // "127.0.0.1:<port>"
  std::string dir() const { return dir_; }

  // Creates `path` holding `data`, creating missing parents (empty); an
  // existing node gets the data.
  absl::Status CreateNode(const std::string& path, const std::string& data);
  // Deletes `path` and everything under it; a missing node is no error.
  absl::Status DeleteNode(const std::string& path);
  absl::StatusOr<std::vector<std::string>> Children(const std::string& path);
  absl::StatusOr<std::string> GetData(const std::string& path);

 private:
  absl::Status StartOnce();
  ZkClient& Client();

  std::string dir_;
  int port_ = 0;
  Subprocess proc_;
  std::unique_ptr<ZkClient> client_;
};

}  // namespace agent::testing
