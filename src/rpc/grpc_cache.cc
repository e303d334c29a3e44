/*
 * Keeps idle gRPC channels in one list per node address and lends each to a single caller at a
 * time. takeOrDial pops a connection or dials one, the caller uses it, and Close either drops it
 * or sends it through RestoreConn to the back of its list. An address's entry in the map doubles
 * as permission to pool: a dial creates it, ClearConn erases it, and a connection that comes back
 * without one is closed. A periodic pass clears addresses the name service no longer lists.
 */
#include "rpc/grpc_cache.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cstdint>
#include <ctime>

#include "absl/status/status.h"
#include "config/config.h"
#include "rpc/grpc_runtime.h"
#include "rpc/hash_ring.h"
#include "zorvik/log/logger.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::rpc {
namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

const char* StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "Invalid-State";
}

std::string FormatLocal(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Dropping the last reference to a channel closes its connection; gRPC
// reports no error for it.
void CloseConn(GrpcConnPtr conn) { conn.reset(); }

}  // namespace

// GetState(false) only looks; passing true would make an idle channel start connecting. IDLE and
// CONNECTING count as usable.
bool Unusable(grpc::Channel& channel) {
  auto s = channel.GetState(false);
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

// Success does not mean the node is reachable: the channel connects later, when it is first used.
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialPlain(const std::string& addr,
                                                         bool ignore_proxy) {
  if (addr.empty()) return absl::InvalidArgumentError("empty target address");
  // Has to come before the channel is created, since gRPC reads this setting once, when it
  // initialises.
  TurnOffBackupPolling();
  grpc::ChannelArguments args;
  // Without this, channels to one address with equal arguments would share a subchannel, and so
  // one TCP connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (ignore_proxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  if (!channel) return absl::UnavailableError("cannot create channel to " + addr);
  return channel;
}

// The pruning callback holds a raw `this`, so the task is stopped before the map and its lock go
// away.
GrpcCache::~GrpcCache() {
  if (pruner_) pruner_->Stop();
}

// Tries at most one pooled connection. With a broken A and a ready B in the list, A is closed, a
// new connection is dialled and B stays for the next call.
absl::StatusOr<ConnLease> GrpcCache::takeOrDial(const std::string& addr, bool log_state) {
  GrpcConnPtr taken;
  {
    absl::MutexLock lock(&mu_);
    auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end() && !it->second.empty()) {
      // The move leaves a null pointer at the front, so the pop must follow under the same lock.
      taken = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (taken) {
    auto state = taken->C->GetState(false);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n",
             taken->addr.c_str());
      CloseConn(std::move(taken));
    } else {
      if (log_state && state != GRPC_CHANNEL_READY) {
        INFOF("[grpc][GetOneConn] status info,status:%s, addr:%s\n", StateName(state),
              taken->addr.c_str());
      }
      ConnLease lease;
      // Copied before the move below, which leaves `taken` null.
      lease.reused_addr = taken->addr;
      lease.conn = std::move(taken);
      return lease;
    }
  }
  auto conn = std::make_unique<GrpcConn>();
  conn->addr = addr;
  conn->timeStamp = NowUnix();
  conn->gCache = this;
  auto channel = DialPlain(addr, /*ignore_proxy=*/true);
  if (!channel.ok()) {
    ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n",
           std::string(channel.status().message()).c_str(), addr.c_str());
    return channel.status();
  }
  conn->C = *std::move(channel);
  // Without an entry RestoreConn would close this connection instead of pooling it. A failed dial
  // returns earlier and adds none.
  mallocGrpcCache(addr);
  ConnLease lease;
  lease.conn = std::move(conn);
  lease.created = true;
  return lease;
}

absl::StatusOr<ConnLease> GrpcCache::GetOneConn(const std::string& addr) {
  return takeOrDial(addr, /*log_state=*/true);
}

absl::StatusOr<ConnLease> GrpcCache::GetOneHbsConn() {
  auto addrs = nameservice::GetAllServiceAddr("heartbeatns");
  if (!addrs.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n",
           std::string(addrs.status().message()).c_str());
    return addrs.status();
  }
  // Built afresh on each call, so a change in the node list counts from the next call on.
  HashRing ring;
  for (const auto& a : *addrs) ring.Add(a);
  auto chosen = ring.Get(config::Config()->Ip);
  if (!chosen.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n",
           std::string(chosen.status().message()).c_str());
    return chosen.status();
  }
  return takeOrDial(*chosen, /*log_state=*/false);
}

void GrpcCache::RestoreConn(GrpcConnPtr conn, const std::string& addr) {
  if (!conn) return;
  {
    absl::MutexLock lock(&mu_);
    // A plain lookup, not operator[], which would bring a cleared address back.
    auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end()) {
      conn->timeStamp = NowUnix();
      it->second.push_back(std::move(conn));
      return;
    }
  }
  CloseConn(std::move(conn));
}

// Reaches idle connections only. One on loan is closed when it comes back, unless a new dial has
// recreated the entry by then.
void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    std::deque<GrpcConnPtr> list;
    {
      absl::MutexLock lock(&mu_);
      auto it = grpcCache_.find(addr);
      if (it == grpcCache_.end()) continue;
      list = std::move(it->second);
      grpcCache_.erase(it);
    }
    for (auto& conn : list) CloseConn(std::move(conn));
  }
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  absl::MutexLock lock(&mu_);
  // Leaves an existing list and its connections untouched.
  grpcCache_.try_emplace(addr);
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() {
  std::map<std::string, int64_t> out;
  absl::ReaderMutexLock lock(&mu_);
  // An address whose connections are all on loan shows 0.
  for (const auto& [addr, list] : grpcCache_) out[addr] = static_cast<int64_t>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() {
  // Raw stamps are copied under the lock and formatted after it is released, which keeps the lock
  // short.
  std::map<std::string, std::vector<int64_t>> stamps;
  {
    absl::ReaderMutexLock lock(&mu_);
    for (const auto& [addr, list] : grpcCache_) {
      auto& v = stamps[addr];
      for (const auto& conn : list) v.push_back(conn->timeStamp);
    }
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [addr, v] : stamps) {
    auto& dst = out[addr];
    for (int64_t t : v) dst.push_back(FormatLocal(t));
  }
  return out;
}

void GrpcCache::ClearExpireConnsOnce(const std::string& short_name) {
  auto current = nameservice::GetAllServiceAddr(short_name);
  if (!current.ok()) {
    ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n",
           std::string(current.status().message()).c_str());
    // A failed lookup clears nothing, so the pool outlives a name service outage.
    return;
  }
  std::vector<std::string> expired;
  {
    absl::ReaderMutexLock lock(&mu_);
    for (const auto& [addr, list] : grpcCache_) {
      // With a, b pooled and b, c current, only a expires; c gets no entry until it is dialled.
      if (!current->contains(addr)) expired.push_back(addr);
    }
  }
  if (expired.empty()) return;
  std::string joined = "[";
  for (size_t i = 0; i < expired.size(); ++i) joined += (i ? " " : "") + expired[i];
  joined += "]";
  INFOF("[grpc][ClearExpireConns] expire transfer nodes: %s\n", joined.c_str());
  // Called with the lock released, because ClearConn takes it itself and absl::Mutex is not
  // reentrant.
  ClearConn(expired);
}

void GrpcCache::StartClearExpireConns(const std::string& short_name, absl::Duration period,
                                      Timer* timer) {
  if (pruner_) return;
  const auto pause = absl::ToChronoNanoseconds(period);
  // `short_name` is captured by value, as the caller's string may be gone when a pass runs.
  pruner_ = std::make_unique<PeriodicTask>(
      timer, "ClearExpireConn", PeriodicTask::RunOn::kTimer,
      [this, short_name] { ClearExpireConnsOnce(short_name); }, [pause] { return pause; });
  pruner_->Start(pause);
}

void Close(GrpcConnPtr conn) {
  if (!conn) return;
  if (Unusable(*conn->C) || conn->gCache == nullptr) {
    CloseConn(std::move(conn));
    return;
  }
  GrpcCache* pool = conn->gCache;
  // A copy, because the connection is moved into the call and may be destroyed there.
  std::string addr = conn->addr;
  pool->RestoreConn(std::move(conn), addr);
}

GrpcCache& GGrpcCache() {
  // Allocated and never deleted, so connections can still be given back while the process exits.
  static GrpcCache* pool = new GrpcCache();
  return *pool;
}

GrpcCache& HbsGrpcCache() {
  static GrpcCache* pool = new GrpcCache();
  return *pool;
}

void InitGrpcCaches() {
  constexpr absl::Duration kPrunePeriod = absl::Seconds(1800);
  GGrpcCache().StartClearExpireConns("transferns", kPrunePeriod);
  // Must be the service GetOneHbsConn picks from; under another name the pass would clear nodes
  // still in use.
  HbsGrpcCache().StartClearExpireConns("heartbeatns", kPrunePeriod);
}

}  // namespace agent::rpc
