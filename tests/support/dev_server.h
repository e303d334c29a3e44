// The development transfer + heartbeat server (build/bin/devserver) as a
// child process for integration tests: started with options, its port read
// from its first output line, taken down and brought back with signals, its
// faults changed at run time through its control file, stopped by process
// id. One owner thread; not copyable.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "support/subprocess.h"
#include "telvar3.pb.h"

namespace agent::testing {

struct DevServerOptions {
  int port = 0;              // 0: a free port chosen by the server
  std::string zk;            // connection string; empty: no registration
  std::string transfer_dir;  // ZooKeeper directories to register under
  std::string heartbeat_dir;
  std::string gray_dir;
  double fail_rate = 0;        // share of Transfer calls answered UNAVAILABLE
  int delay_ms = 0;            // every answer this late (values recorded first)
  bool invalid = false;        // report every value invalid
  std::string invalid_metric;  // report invalid the values whose metric contains this
  std::string answers_file;    // JSON answers for the heartbeat methods
  std::vector<std::string> extra_args;
};

class DevServer {
 public:
  DevServer();
  ~DevServer();  // stops the server and removes its directory
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Starts the server and waits until it listens (and is registered).
  absl::Status Start(const DevServerOptions& options = {});
  // SIGTERM: the server removes its ZooKeeper nodes and exits.
  void Stop();
  // SIGUSR1: the gRPC server shuts down (calls fail UNAVAILABLE); returns
  // once it has.
  absl::Status Down();
  // SIGUSR2: serves again on the same port; returns once it does.
  absl::Status Up();
  // From now on answers every call `delay_ms` late and fails a share
  // `fail_rate` of Transfer calls, in place of the options' values. Writes
  // the control file (a temporary file renamed over it) and returns once the
  // server reports having applied it.
  absl::Status SetFaults(int delay_ms, double fail_rate);

  int port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  std::string output_path() const { return dir_ + "/received.jsonl"; }
  std::string log_path() const { return dir_ + "/devserver.log"; }
  std::string control_path() const { return dir_ + "/faults.json"; }

  // Transfer calls whose session id had been recorded before, answered
  // without recording their values again (counted from the server's log).
  size_t DroppedRepeats() const;

  // The heartbeat calls received so far, in arrival order, as
  // "<Method> <Ip>[ count=<n> | version=<v>]" (from the server's log).
  std::vector<std::string> HeartbeatCalls() const;

  // Every value received so far, one JSON line each, in arrival order.
  std::vector<std::string> ReceivedLines() const;
  // The same lines decoded.
  absl::StatusOr<std::vector<telvar3::TransferRequest::MetricValue>> ReceivedValues() const;
  // Waits until at least `n` values were received.
  absl::Status WaitForValues(size_t n, std::chrono::milliseconds timeout);

  static std::string BinaryPath();  // $AGENT_DEVSERVER or <build>/bin/devserver

 private:
  absl::Status WaitForLine(const std::string& prefix, std::string* line);

  std::string dir_;
  int port_ = 0;
  Subprocess proc_;
};

}  // namespace agent::testing
