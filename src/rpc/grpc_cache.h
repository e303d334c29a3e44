// gRPC connection pools of the transfer and heartbeat nodes. A call takes an
// idle connection out of a pool, uses it alone and gives it back with Close.
// Every GrpcCache method is safe from any thread; the pool lock guards only
// the map and its lists, and no dial, close or network call happens under it.
#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/timer.h"

namespace agent::rpc {

class GrpcCache;

// One pooled connection. It is in no pool list while a call holds it.
struct GrpcConn {
  std::shared_ptr<grpc::Channel> C;
  std::string addr;
  // Unix seconds of creation, then of the last give-back.
  int64_t timeStamp = 0;
  GrpcCache* gCache = nullptr;
};
using GrpcConnPtr = std::unique_ptr<GrpcConn>;

// What GetOneConn / GetOneHbsConn hand out.
struct ConnLease {
  GrpcConnPtr conn;
  bool created = false;     // dialled by this call rather than reused
  std::string reused_addr;  // address of the reused connection, empty when dialled
};

class GrpcCache {
 public:
  GrpcCache() = default;
  ~GrpcCache();
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Transfer pool: reuses an idle connection to `addr`, else dials it.
  // Connections are pooled per node: the caller's choice of node holds.
  absl::StatusOr<ConnLease> GetOneConn(const std::string& addr);

  // Heartbeat pool: picks the node of the agent's ip on the hash ring of the
  // "heartbeatns" nodes and reuses or dials a connection to it.
  absl::StatusOr<ConnLease> GetOneHbsConn();

  // Gives a connection back to the end of its address's list, or closes it
  // when the address was cleared meanwhile.
  void RestoreConn(GrpcConnPtr conn, const std::string& addr);

  // Forgets the addresses and closes their idle connections.
  void ClearConn(const std::vector<std::string>& addrs);

  // Makes sure `addr` has an (empty) entry.
  void mallocGrpcCache(const std::string& addr);

  // Address -> number of idle connections.
  std::map<std::string, int64_t> GetConnNums();

  // Address -> local "YYYY-MM-DD hh:mm:ss" time stamps of the idle
  // connections, in list order.
  std::map<std::string, std::vector<std::string>> GetConnInfo();

  // One pruning pass: clears every address that is not a current node of
  // `short_name` in the name service.
  void ClearExpireConnsOnce(const std::string& short_name);

  // Schedules a pruning pass every `period` on `timer` (a pass reads the
  // name container and drops channels: short); it runs until the pool is
  // destroyed. Once; later calls do nothing.
  void StartClearExpireConns(const std::string& short_name, absl::Duration period,
                             Timer* timer = &SharedTimer());

 private:
  absl::StatusOr<ConnLease> takeOrDial(const std::string& addr, bool log_state);

  absl::Mutex mu_;
  std::map<std::string, std::deque<GrpcConnPtr>> grpcCache_ ABSL_GUARDED_BY(mu_);

  std::unique_ptr<PeriodicTask> pruner_;  // set once by StartClearExpireConns
};

// Done with a pooled connection: closes it when unusable, else gives it back
// to its pool.
void Close(GrpcConnPtr conn);

// TRANSIENT_FAILURE or SHUTDOWN.
bool Unusable(grpc::Channel& channel);

// Plaintext channel with its own subchannel pool (its own TCP connection).
// `ignore_proxy` turns off the proxy settings of the environment.
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialPlain(const std::string& addr,
                                                         bool ignore_proxy);

// The process-wide pools, created by InitGrpcCaches.
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();

// Creates the two empty pools and schedules their pruning (every 1800 s) on
// the shared timer.
void InitGrpcCaches();

}  // namespace agent::rpc
