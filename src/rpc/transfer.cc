/*
 * Sends batches of metrics to transfer nodes and lets a stop of the agent cut those calls short.
 * Update picks a node through TransferAddr, leases a pooled connection, and reports the result to
 * the route, the outcome and the counters; UpdateGary and StringUpdate dial a connection of their
 * own for each call. All three take their deadline from Deadline and run the call through Tracked,
 * which registers its context in the one CallRegistry. A stop first shortens the deadlines of new
 * calls, then cancels the registered ones and refuses more until Resume.
 */
#include "rpc/transfer.h"

#include <grpcpp/client_context.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "common/atomic_max.h"
#include "common/json.h"
#include "config/config.h"
#include "define/counters.h"
#include "message/render.h"
#include "prom/gauges.h"
#include "rpc/grpc_cache.h"
#include "rpc/grpc_runtime.h"
#include "rpc/grpc_status.h"
#include "rpc/transfer_route.h"
#include "rpc/uuid.h"
#include "telvar3.grpc.pb.h"
#include "zorvik/log/logger.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::rpc {

namespace {

std::string Msg(const absl::Status& s) { return std::string(s.message()); }

// A call's deadline: `timeout_seconds` away, or the end of the stop's grace
// when that comes first.
std::chrono::system_clock::time_point Deadline(int64_t timeout_seconds);

// Where one batch goes.
struct Target {
  std::string addr;
  // Decides whether NoteOutcome tells the route anything.
  bool routed = false;  // chosen by the route, not transfer.addr
};

// transfer.addr when set, else the route's node among the current
// "transferns" nodes for the agent's ip; `batch` names the batch whose
// failed nodes are passed over (empty: none).
absl::StatusOr<Target> TransferAddr(const config::GlobalConfig& cfg, const char* op,
                                    const std::string& batch) {
  // A configured address wins outright: no node lookup is made and the route is not consulted.
  if (!cfg.Transfer.Addr.empty()) return Target{cfg.Transfer.Addr, false};
  auto nodes = nameservice::GetAllServiceAddr("transferns");
  // A failed lookup and a failed pick end in the same status, so both are handled below. The cause
  // is only logged; the caller gets one fixed message.
  absl::StatusOr<std::string> addr =
      nodes.ok() ? GTransferRoute().Pick(*nodes, cfg.Ip, batch) : nodes.status();
  if (!addr.ok()) {
    ERROR(std::string(addr.status().message()));
    ERROR(std::string("[grpc][") + op + "] get transfer addr from zk failed:");
    return absl::UnavailableError("get transfer addr from zk failed");
  }
  return Target{*std::move(addr), true};
}

// Tells the route how a call to `target` ended.
void NoteOutcome(const Target& target, const std::string& batch, bool ok) {
  // The route did not choose a configured address, so its results are kept out of the route's
  // record of nodes.
  if (!target.routed) return;
  if (ok) {
    GTransferRoute().Succeeded(batch, target.addr);
  } else {
    GTransferRoute().Failed(batch, target.addr);
  }
}

// A template because Update and StringUpdate return different message types with the same five
// fields.
template <typename Resp>
std::string RespJson(const Resp& r) {
  return ResponseJson(r.total(), r.invalid(), r.latency(), r.message(), r.sessionid());
}

// Calls in flight, so that the stop can cancel them.
class CallRegistry {
 public:
  // False once cancelled: the call must not be made.
  bool Add(grpc::ClientContext* ctx) {
    // The test and the insertion share one lock, so a call racing with CancelAll is either refused
    // here or found in the set and cancelled.
    absl::MutexLock lock(&mu_);
    if (cancelled_) return false;
    calls_.insert(ctx);
    return true;
  }
  void Remove(grpc::ClientContext* ctx) {
    absl::MutexLock lock(&mu_);
    calls_.erase(ctx);
  }
  void CancelAll() {
    absl::MutexLock lock(&mu_);
    cancelled_ = true;
    // Done under the lock: Remove needs it too, so no context can leave the set and be destroyed
    // while the loop still uses it.
    for (grpc::ClientContext* ctx : calls_) ctx->TryCancel();
  }
  bool Cancelled() {
    absl::MutexLock lock(&mu_);
    return cancelled_;
  }
  void Resume() {
    absl::MutexLock lock(&mu_);
    cancelled_ = false;
    grace_end_ = absl::InfiniteFuture();
    // Makes a grace thread that is still asleep harmless: if StartGrace gave it generation 0, the
    // value is now 1 and its CancelAll(0) returns without doing anything.
    ++generation_;
  }
  // Starts the grace; returns the generation whose calls are cancelled at
  // its end.
  uint64_t StartGrace(absl::Time end) {
    absl::MutexLock lock(&mu_);
    // A second stop can only bring the end nearer: with an end in 5 s already set, a new one in 8
    // s leaves it at 5 s.
    grace_end_ = std::min(grace_end_, end);
    return generation_;
  }
  // Cancels at the end of a grace unless the calls were let through again.
  void CancelAll(uint64_t generation) {
    {
      // The lock covers only the comparison, since CancelAll takes it again and absl::Mutex is not
      // reentrant.
      absl::MutexLock lock(&mu_);
      if (generation != generation_) return;
    }
    CancelAll();
  }
  absl::Time GraceEnd() {
    absl::MutexLock lock(&mu_);
    return grace_end_;
  }

 private:
  absl::Mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  absl::Time grace_end_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;
  std::set<grpc::ClientContext*> calls_ ABSL_GUARDED_BY(mu_);
};

CallRegistry& Calls() {
  // Never deleted, because the detached grace thread and calls on other threads may still use it
  // while the process exits.
  static CallRegistry* calls = new CallRegistry();
  return *calls;
}

std::chrono::system_clock::time_point Deadline(int64_t timeout_seconds) {
  const auto by_timeout = std::chrono::system_clock::now() + std::chrono::seconds(timeout_seconds);
  const absl::Time grace_end = Calls().GraceEnd();
  if (grace_end == absl::InfiniteFuture()) return by_timeout;
  // With a timeout of 30 s and 5 s of grace left, a new call gets 5 s. Calls already running keep
  // the deadline they were given and are ended by the cancellation instead.
  return std::min(by_timeout, absl::ToChronoTime(grace_end));
}

// Makes one unary call registered for cancellation.
template <typename Fn>
grpc::Status Tracked(grpc::ClientContext* ctx, Fn&& call) {
  // A refused call is never sent, yet its caller sees an ordinary gRPC error and goes through its
  // usual failure path.
  if (!Calls().Add(ctx)) return grpc::Status(grpc::CANCELLED, "agent stopping");
  // Taken after the refusal test, so only calls really made bring gRPC's timers back to every
  // beat.
  CallInFlight in_flight;
  grpc::Status s = call();
  // The context is a local variable of the caller, so it must leave the registry before this
  // function returns.
  Calls().Remove(ctx);
  return s;
}

// Exposition gauge transfer_connections_create{connections="TransferCreate"}.
void SetConnCreateGauge(int64_t total) {
  prom::TransferConnectionsCreateGauge()
      .WithLabelValues({"TransferCreate"})
      .Set(static_cast<double>(total));
}

}  // namespace

void CancelTransferCalls() { Calls().CancelAll(); }

void CancelTransferCallsAfter(absl::Duration grace) {
  // Without a grace the cancellation happens on the calling thread and is complete on return.
  if (grace <= absl::ZeroDuration()) {
    CancelTransferCalls();
    return;
  }
  // Set before the thread starts, so calls begun from here on already have their deadline capped.
  const uint64_t generation = Calls().StartGrace(absl::Now() + grace);
  // Detached, so the caller does not wait for the grace to pass.
  std::thread([grace, generation] {
    pthread_setname_np(pthread_self(), "transfer-stop");
    absl::SleepFor(grace);
    Calls().CancelAll(generation);
  }).detach();
}

namespace {
// A plain running total that orders no other data, so relaxed access is enough.
std::atomic<int64_t> failed_values{0};

void NoteUpdateFailure(const absl::Status& err, const std::string& addr, size_t values) {
  TransferOutcome().Failure(std::string(err.message()), addr);
  // Counts per failed attempt, not per batch: 100 values that fail twice add 200.
  failed_values.fetch_add(static_cast<int64_t>(values), std::memory_order_relaxed);
}
}  // namespace

common::Outcome& TransferOutcome() {
  static auto* outcome = new common::Outcome;
  return *outcome;
}

int64_t TransferFailedValues() { return failed_values.load(std::memory_order_relaxed); }
void ResumeTransferCallsForTest() { Calls().Resume(); }
bool TransferCallsCancelled() { return Calls().Cancelled(); }

std::string ResponseJson(int64_t total, int64_t invalid, int64_t latency,
                         const std::string& message, const std::string& session_id) {
  nlohmann::ordered_json j;
  j["Total"] = total;
  j["Invalid"] = invalid;
  j["Latency"] = latency;
  j["Message"] = message;
  j["SessionId"] = session_id;
  return json::Dump(j);
}

// Leaves the token out. StringUpdate sets the token before it logs this text, so a token field
// added here would end up in the log.
std::string formatTransferStringRequest(const telvar3::TransferStringRequest& req) {
  nlohmann::ordered_json j;
  j["sessionid"] = req.sessionid();
  j["ip"] = req.ip();
  auto values = nlohmann::ordered_json::array();
  for (const auto& v : req.metricvalues()) {
    nlohmann::ordered_json m;
    m["metric"] = v.metric();
    m["endpoint"] = v.endpoint();
    m["tags"] = v.tags();
    m["value"] = v.value();
    m["timestamp"] = v.timestamp();
    values.push_back(std::move(m));
  }
  j["metricvalues"] = std::move(values);
  return json::Dump(j);
}

absl::Status Update(MetricBatch& values, int attempt, const std::string& session_id) {
  // An empty batch counts as sent without any call, and touches neither the outcome nor the
  // counters.
  if (values.empty()) return absl::OkStatus();
  auto cfg = config::Config();
  // The session id doubles as the batch name: a retry with the same id passes over the nodes that
  // failed it before, while an empty id passes over none.
  auto target = TransferAddr(*cfg, "Update", session_id);
  if (!target.ok()) {
    // No node was chosen, so the address stays empty and there is nothing to tell the route.
    NoteUpdateFailure(target.status(), "", values.size());
    return target.status();
  }
  std::string addr = target->addr;

  auto lease = GGrpcCache().GetOneConn(addr);
  if (!lease.ok()) {
    ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", addr.c_str(),
           Msg(lease.status()).c_str());
    NoteUpdateFailure(lease.status(), addr, values.size());
    NoteOutcome(*target, session_id, false);
    return lease.status();
  }
  // The pool may hand out a connection to another node than the one asked for; from here addr
  // names the node really called, for the logs, the outcome and ClearConn.
  if (!lease->reused_addr.empty()) addr = lease->reused_addr;
  GrpcConnPtr conn = std::move(lease->conn);
  if (lease->created) {
    SetConnCreateGauge(counters::TransferCreateGrpcConnections.fetch_add(1) + 1);
  }

  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(cfg->Transfer.Timeout));
  telvar3::TransferRequest req;
  req.set_ip(cfg->Ip);
  // The generated id goes into the request only; the route is still given the session_id that was
  // passed in.
  req.set_sessionid(session_id.empty() ? NewUUID() : session_id);
  // Swapped in to avoid copying the batch. Until the swap back `values` is empty, so no return may
  // come in between.
  req.mutable_metricvalues()->Swap(&values);
  // Logged before the token is set, so the token never reaches the log.
  if (attempt == 0) {
    DEBUGF("[grpc][Update] request to transfer: %s,body: %s", addr.c_str(),
           message::ToText(req).c_str());
  }
  req.set_token(cfg->Transfer.Token);

  telvar3::TransferResponse resp;
  auto stub = telvar3::Transfer::NewStub(conn->C);
  grpc::Status s = Tracked(&ctx, [&] { return stub->Update(&ctx, req, &resp); });
  // Restores the caller's batch whether or not the call succeeded, so that it can be sent again;
  // the value counts below also rely on it.
  req.mutable_metricvalues()->Swap(&values);
  Close(std::move(conn));
  NoteOutcome(*target, session_id, s.ok());
  if (!s.ok()) {
    absl::Status err = FromGrpc(s);
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", addr.c_str(), Msg(err).c_str());
    NoteUpdateFailure(err, addr, values.size());
    // Reached after any gRPC error, whatever its code, so the next attempt does not count on the
    // pooled connections to this address.
    GGrpcCache().ClearConn({addr});
    return err;
  }
  TransferOutcome().Success(addr);
  // Counts the whole batch, including values that the response reports as invalid.
  counters::TransferSuccessNum.fetch_add(values.size(), std::memory_order_relaxed);
  counters::TransferCurrentLatency.store(resp.latency(), std::memory_order_relaxed);
  RaiseMax(counters::TransferMaxLatency, resp.latency());
  DEBUGF("[grpc][Update] response from transfer: %s,body: %s", addr.c_str(),
         RespJson(resp).c_str());
  return absl::OkStatus();
}

absl::Status Update(const std::vector<MetricValue>& values, int attempt) {
  // Swap needs a batch it may change, so the values are copied and the caller's vector stays
  // untouched.
  MetricBatch batch;
  batch.Reserve(static_cast<int>(values.size()));
  for (const auto& v : values) *batch.Add() = v;
  return Update(batch, attempt);
}

absl::Status UpdateGary(MetricBatch& values, const std::string& session_id) {
  auto cfg = config::Config();
  auto [ip, port] = nameservice::GetInstance("transfergray");
  // An empty ip or a zero port is how a missing node shows here, since GetInstance gives back no
  // status.
  if (ip.empty() || port == 0) {
    ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return absl::UnavailableError("get UpdateGary addr from zk failed");
  }
  std::string addr = nameservice::JoinHostPort(ip, port);
  // This connection belongs to the one call: it is neither taken from the pool nor given back to
  // it, and the route, TransferOutcome and the value counters are left alone.
  auto channel = DialPlain(addr, /*ignore_proxy=*/false);
  if (!channel.ok()) {
    ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", addr.c_str(),
           Msg(channel.status()).c_str());
    return channel.status();
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(cfg->Transfer.Timeout));
  telvar3::TransferRequest req;
  req.set_ip(cfg->Ip);
  req.set_sessionid(session_id.empty() ? NewUUID() : session_id);
  // There is no early return for an empty batch as in Update, so a request without values is still
  // sent.
  req.mutable_metricvalues()->Swap(&values);
  INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", addr.c_str(),
        message::ToText(req).c_str());
  // Set after the request has been logged, which keeps the token out of the text.
  req.set_token(cfg->Transfer.Token);
  telvar3::TransferResponse resp;
  auto stub = telvar3::Transfer::NewStub(*channel);
  grpc::Status s = Tracked(&ctx, [&] { return stub->Update(&ctx, req, &resp); });
  req.mutable_metricvalues()->Swap(&values);
  if (!s.ok()) {
    absl::Status err = FromGrpc(s);
    ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", addr.c_str(), Msg(err).c_str());
    return err;
  }
  INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", addr.c_str(),
        RespJson(resp).c_str());
  return absl::OkStatus();
}

absl::Status UpdateGary(const std::vector<MetricValue>& values) {
  MetricBatch batch;
  for (const auto& v : values) *batch.Add() = v;
  return UpdateGary(batch);
}

absl::Status StringUpdate(const std::vector<telvar3::TransferStringRequest_MetricValue>& values) {
  auto cfg = config::Config();
  // These values have no batch name, so no node is passed over; the result is still reported to
  // the route under the empty name.
  auto target = TransferAddr(*cfg, "StringUpdate", /*batch=*/"");
  if (!target.ok()) return target.status();
  const std::string& addr = target->addr;
  auto channel = DialPlain(addr, /*ignore_proxy=*/false);
  if (!channel.ok()) {
    ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", addr.c_str(),
           Msg(channel.status()).c_str());
    NoteOutcome(*target, "", false);
    return channel.status();
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(cfg->Transfer.Timeout));
  telvar3::TransferStringRequest req;
  req.set_ip(cfg->Ip);
  req.set_sessionid(NewUUID());
  // Copied, since the input is const and cannot be swapped in.
  for (const auto& v : values) *req.add_metricvalues() = v;
  req.set_token(cfg->Transfer.Token);
  INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", addr.c_str(),
        formatTransferStringRequest(req).c_str());
  telvar3::TransferStringResponse resp;
  auto stub = telvar3::Transfer::NewStub(*channel);
  grpc::Status s = Tracked(&ctx, [&] { return stub->StringUpdate(&ctx, req, &resp); });
  NoteOutcome(*target, "", s.ok());
  if (!s.ok()) {
    absl::Status err = FromGrpc(s);
    ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", addr.c_str(),
           Msg(err).c_str());
    return err;
  }
  INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", addr.c_str(),
        RespJson(resp).c_str());
  return absl::OkStatus();
}

}  // namespace agent::rpc
