/*
 * Makes the unary calls to the heartbeat service and logs what was sent and what came back. Each
 * call opens an HbsCall, which leases a pooled connection and sets the deadline, session id and
 * stub; the method then fills its request, calls through the stub and turns a gRPC error into an
 * absl::Status. The HbsCall lives until the method returns, so the connection is given up on
 * success and failure alike. Only the alive signal records how it went in HeartbeatOutcome, and
 * only the keyword load hands its response on to other code.
 */
#include "rpc/heartbeat.h"

#include <grpcpp/client_context.h>

#include <chrono>
#include <ctime>

#include "common/json.h"
#include "config/config.h"
#include "define/counters.h"
#include "funcs/klog_keywords.h"
#include "message/render.h"
#include "prom/gauges.h"
#include "rpc/grpc_cache.h"
#include "rpc/grpc_runtime.h"
#include "rpc/grpc_status.h"
#include "rpc/uuid.h"
#include "telvar3.grpc.pb.h"
#include "zorvik/log/logger.h"

namespace agent::rpc {

namespace {

std::string Msg(const absl::Status& s) { return std::string(s.message()); }

// What every call shares: a pooled connection to the node of the configured
// ip, a deadline of heartbeat.timeout, a fresh session id. Gives the
// connection back (or closes it) when it goes out of scope.
class HbsCall {
 public:
  // `op` names the operation in the connect-failure line.
  static absl::StatusOr<std::unique_ptr<HbsCall>> Open(const char* op) {
    auto cfg = config::Config();
    const int64_t timeout = cfg->Heartbeat.Timeout;
    // The lease comes before the HbsCall exists, so a failed connect returns with nothing to give
    // back.
    auto lease = HbsGrpcCache().GetOneHbsConn();
    if (!lease.ok()) {
      // No node address is known at this point: the line names the service
      // directory whose node could not be reached.
      ERRORF("[grpc][%s] connect to hbs failed, add:%s, error:%s\n", op, cfg->Heartbeat.Ns.c_str(),
             Msg(lease.status()).c_str());
      return lease.status();
    }
    // The constructor is private, which rules out std::make_unique; a caller can only get an
    // HbsCall that Open has filled completely.
    auto call = std::unique_ptr<HbsCall>(new HbsCall);
    // The deadline is an absolute time taken after the connection is in hand: with a timeout of 5
    // the call itself has 5 seconds, however long the lease took.
    call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout));
    if (lease->created) {
      // fetch_add returns the count before the addition, so 1 is added to show the new total:
      // after four connections it returns 4 and the gauge is set to 5. A reused connection changes
      // neither.
      const int64_t n = counters::HbsCreateGrpcConnections.fetch_add(1) + 1;
      prom::HeartbeatConnectionsCreateGauge()
          .WithLabelValues({"HbsCreate"})
          .Set(static_cast<double>(n));
    }
    call->conn = std::move(lease->conn);
    // Copied, so that the log lines do not depend on the connection object.
    call->addr = call->conn->addr;
    call->session_id = NewUUID();
    call->stub = telvar3::HeartBeater::NewStub(call->conn->C);
    return call;
  }
  // Runs before any member is destroyed, and on every path by which a caller leaves after a
  // successful Open.
  ~HbsCall() { Close(std::move(conn)); }

  // Declared first, so it is built before the context and destroyed after all the other members:
  // gRPC's timers stay on every beat until the connection has been released.
  CallInFlight in_flight;
  grpc::ClientContext ctx;
  GrpcConnPtr conn;
  std::string addr;
  std::string session_id;
  std::unique_ptr<telvar3::HeartBeater::Stub> stub;

 private:
  HbsCall() = default;
};

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// The ordered JSON type keeps the keys in the order they are assigned; the plain one would sort
// them and put Count before Ip.
std::string AgentAliveResponseJson(const telvar3::HeartbeatAliveResponse& r) {
  nlohmann::ordered_json j;
  j["Ip"] = r.ip();
  j["Count"] = r.count();
  j["TimeStamp"] = r.timestamp();
  return json::Dump(j);
}

std::string KlogResponseJson(const telvar3::KernelLogConfResponse& r) {
  nlohmann::ordered_json j;
  // Without this case an empty list would render as []; here a response with session id "s" and no
  // keyword gives {"Items":null,"SessionId":"s"}.
  if (r.klogconfs().empty()) {
    j["Items"] = nullptr;
  } else {
    auto items = nlohmann::ordered_json::array();
    for (const auto& k : r.klogconfs()) {
      nlohmann::ordered_json item;
      item["Id"] = k.id();
      item["Name"] = k.name();
      item["Content"] = k.content();
      item["ShortName"] = k.shortname();
      items.push_back(std::move(item));
    }
    j["Items"] = std::move(items);
  }
  j["SessionId"] = r.sessionid();
  return json::Dump(j);
}

common::Outcome& HeartbeatOutcome() {
  // Never deleted, so a thread still reporting while the process exits does not touch a destroyed
  // object.
  static auto* outcome = new common::Outcome;
  return *outcome;
}

absl::StatusOr<telvar3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                   const std::string& ip) {
  auto call = HbsCall::Open("MineHeartbeatAlive");
  if (!call.ok()) {
    // No node is known yet, so the failure is recorded without an address, unlike the one after
    // the call.
    HeartbeatOutcome().Failure(std::string(call.status().message()));
    return call.status();
  }
  HbsCall& c = **call;
  telvar3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_sessionid(c.session_id);
  req.set_timestamp(NowUnix());
  req.set_count(count);
  DEBUGF("[grpc][MineHeartbeatAlive] request to hbs %s,body: %s", c.addr.c_str(),
         message::ToJson(req).c_str());
  telvar3::HeartbeatAliveResponse resp;
  grpc::Status s = c.stub->HeartbeatAlive(&c.ctx, req, &resp);
  // The response is read only past this check; on an error it holds nothing the caller may use.
  if (!s.ok()) {
    absl::Status err = FromGrpc(s);
    ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s", c.addr.c_str(),
           Msg(err).c_str());
    HeartbeatOutcome().Failure(std::string(err.message()), c.addr);
    return err;
  }
  HeartbeatOutcome().Success(c.addr);
  INFOF("[grpc][MineHeartbeatAlive] response from hbs %s,body: %s", c.addr.c_str(),
        AgentAliveResponseJson(resp).c_str());
  return resp;
}

absl::Status ReportVersion(const std::string& ip, const std::string& version) {
  auto call = HbsCall::Open("ReportVersion");
  if (!call.ok()) return call.status();
  HbsCall& c = **call;
  telvar3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  req.set_sessionid(c.session_id);
  DEBUGF("[grpc][ReportVersion] request to hbs %s,body: %s", c.addr.c_str(),
         message::ToText(req).c_str());
  telvar3::ReportVersionResponse resp;
  grpc::Status s = c.stub->ReportVersion(&c.ctx, req, &resp);
  if (!s.ok()) {
    absl::Status err = FromGrpc(s);
    ERRORF("[grpc][ReportVersion] failed: %s", Msg(err).c_str());
    return err;
  }
  DEBUGF("[grpc][ReportVersion] response from hbs %s,body: %s", c.addr.c_str(),
         message::ToText(resp).c_str());
  // The response carries nothing to the caller; its body is only logged.
  return absl::OkStatus();
}

absl::StatusOr<telvar3::MonitorItemsResponse> MinePlugins(const std::string& ip) {
  auto call = HbsCall::Open("MinePlugins");
  if (!call.ok()) return call.status();
  HbsCall& c = **call;
  telvar3::MonitorItemsRequest req;
  req.set_ip(ip);
  req.set_sessionid(c.session_id);
  DEBUGF("[grpc][MinePlugins] request to hbs %s,body: %s", c.addr.c_str(),
         message::ToText(req).c_str());
  telvar3::MonitorItemsResponse resp;
  grpc::Status s = c.stub->MonitorItems(&c.ctx, req, &resp);
  if (!s.ok()) {
    absl::Status err = FromGrpc(s);
    ERRORF("[grpc][MinePlugins] sync my plugins from hbs %s failed: %s", c.addr.c_str(),
           Msg(err).c_str());
    return err;
  }
  INFOF("[grpc][MinePlugins] response from hbs %s,body: %s", c.addr.c_str(),
        message::ToText(resp).c_str());
  // The response is logged before the return, so the connection stays leased while the text is
  // built.
  return resp;
}

absl::StatusOr<telvar3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) {
  auto call = HbsCall::Open("MineKernelLogKeywords");
  if (!call.ok()) return call.status();
  HbsCall& c = **call;
  telvar3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_sessionid(c.session_id);
  req.set_timestamp(NowUnix());
  DEBUGF("[grpc][MineKernelLogKeywords] request to hbs %s,body: %s", c.addr.c_str(),
         message::ToJson(req).c_str());
  telvar3::KernelLogConfResponse resp;
  grpc::Status s = c.stub->KernelLogConf(&c.ctx, req, &resp);
  if (!s.ok()) {
    absl::Status err = FromGrpc(s);
    ERRORF("[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s", c.addr.c_str(),
           Msg(err).c_str());
    return err;
  }
  INFOF("[grpc][MineKernelLogKeywords] response from hbs %s,body: %s", c.addr.c_str(),
        KlogResponseJson(resp).c_str());
  return resp;
}

absl::Status LoadKernelLogKeywords(const std::string& ip) {
  // An OK response without keywords is not treated as a failure: it is passed on like any other
  // and replaces the list.
  absl::StatusOr<telvar3::KernelLogConfResponse> r = MineKernelLogKeywords(ip);
  if (!r.ok()) return r.status();
  funcs::SetHeartbeatKernelLogKeywords(*r);
  return absl::OkStatus();
}

}  // namespace agent::rpc
