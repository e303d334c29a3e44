/*
 * Answers requests from mini hosts by decoding the body, making the matching upload or heartbeat
 * service call under the agent's own address plus a suffix, and turning the reply into JSON. The
 * same code keeps trying to open the listener that serves these routes. The first bind runs in the
 * caller's thread and later ones run from timers on the server's loop. Both work on a shared state
 * object, whose mutex guards the stop flag, the bound flag and the last error text.
 */
#include "http/bare_metal.h"

#include <atomic>
#include <memory>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/json.h"
#include "config/config.h"
#include "define/counters.h"
#include "http/bare_metal_codec.h"
#include "http/push.h"
#include "http/stats.h"
#include "http/upload_check.h"
#include "rpc/heartbeat.h"
#include "rpc/third_part.h"
#include "telvar3.pb.h"
#include "zorvik/log/logger.h"

namespace agent::http {
namespace {

using Json = BareMetalJson;

// Heartbeat service call failed ("/heartbeat", "/process").
constexpr int64_t kRetHbsFailed = 110114;

Answer JsonAnswer(int status, const Json& doc) { return Answer{status, kJson, json::Dump(doc)}; }

Answer Outcome(int status, int64_t code, const char* message) {
  Json doc;
  doc["Message"] = message;
  doc["RetCode"] = code;
  return JsonAnswer(status, doc);
}

Answer Ok() { return Outcome(200, kRetOk, "ok"); }

std::string OwnIp() { return config::Config()->Ip; }

}  // namespace

Answer Host4MiniHost() { return JsonAnswer(200, Json(OwnIp())); }

// Every value is checked before anything is forwarded, so one bad value rejects the whole batch
// and the upload call is not made.
Answer Upload4MiniHost(std::string_view body) {
  telvar3::TransferRequest req;
  if (std::optional<std::string> bad = DecodeMiniHostBody(body, &req)) {
    ERRORF("[http][Upload4MiniHost] Invalid data Format: %s", bad->c_str());
    return Outcome(400, kRetInvalidFormat, "Invalid data Format");
  }
  Json doc;
  // Total is the number of values received; it and the session id are held here to be echoed in
  // the answers built below.
  doc["Total"] = req.metricvalues_size();
  doc["SessionId"] = req.sessionid();
  req.set_ip(OwnIp() + "-minihost");
  for (const auto& v : req.metricvalues()) {
    if (auto failed = CheckUploadValue(v, UploadChecks::kMiniHost)) {
      // Only a bad timestamp moves the failure counter; a value refused for another reason is
      // logged and answered without being counted.
      if (failed->first == kRetBadTimestamp) {
        counters::ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
      }
      ERRORF("[http][Upload4MiniHost]%s, check data failed, %s, data: %s", req.sessionid().c_str(),
             "", v.ShortDebugString().c_str());
      Json answer;
      answer["Message"] = failed->second;
      answer["RetCode"] = failed->first;
      answer["Total"] = doc["Total"];
      answer["SessionId"] = doc["SessionId"];
      return JsonAnswer(400, answer);
    }
  }
  rpc::UploadOutcome out = rpc::ThirdPartUpload(req, 0);
  if (!out.status.ok()) {
    counters::ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", req.sessionid().c_str(),
           req.ip().c_str(), std::string(out.status.message()).c_str());
    // The body here is the result document of the upload call itself, not one assembled from the
    // total and session id.
    return Answer{400, kJson, json::Dump(out.result)};
  }
  Json answer;
  answer["Message"] = "ok";
  answer["RetCode"] = kRetOk;
  answer["Total"] = doc["Total"];
  answer["SessionId"] = doc["SessionId"];
  return JsonAnswer(200, answer);
}

Answer Heartbeat4MiniHost(std::string_view body) {
  telvar3::HeartbeatAliveRequest req;
  if (std::optional<std::string> bad = DecodeMiniHostBody(body, &req)) {
    ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %s", bad->c_str());
    return Outcome(400, kRetInvalidFormat, "Invalid data Format");
  }
  auto r = rpc::MineHeartbeatAlive(req.count(), OwnIp() + "-mini");
  if (!r.ok()) {
    ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %s",
           std::string(r.status().message()).c_str());
    // Status and message are the same as for a body that does not decode; the code is
    // kRetHbsFailed here.
    return Outcome(400, kRetHbsFailed, "Invalid data Format");
  }
  return Ok();
}

Answer ProcessCollectTask4MiniHost(std::string_view body) {
  // The agent heartbeat request ("Ip", "SessionId", "AgentVersion") has no
  // message of its own on the wire; its first two fields are checked.
  telvar3::MonitorItemsRequest req;
  // The decoded request is not used afterwards. Decoding serves only to refuse a malformed body
  // before the service is called.
  if (std::optional<std::string> bad = DecodeMiniHostBody(body, &req)) {
    ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %s", bad->c_str());
    return Outcome(400, kRetInvalidFormat, "Invalid data Format");
  }
  auto r = rpc::MinePlugins(OwnIp() + "-mini");
  if (!r.ok()) {
    ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %s",
           std::string(r.status().message()).c_str());
    return Outcome(400, kRetHbsFailed, "Invalid data Format");
  }
  Json doc;
  // The document keeps insertion order, so these two keys come before the port and process lists
  // appended below.
  doc["Message"] = "ok";
  doc["RetCode"] = kRetOk;
  AppendProcessAnswer(*r, &doc);
  return JsonAnswer(200, doc);
}

// The body is ignored, so no input can be refused as malformed. The keywords are asked for under
// the fixed name "minihost", not under an address.
Answer KLogConfMiniHost(std::string_view) {
  auto r = rpc::MineKernelLogKeywords("minihost");
  if (!r.ok()) {
    ERRORF("[http][KLogConfMiniHost] get raw data error: %s",
           std::string(r.status().message()).c_str());
    return Outcome(400, kRetErrorData, "Error data");
  }
  Json doc;
  doc["Message"] = "ok";
  doc["RetCode"] = kRetOk;
  doc["DataSet"] = KlogDataSet(*r);
  return JsonAnswer(200, doc);
}

void InstallBareMetalRoutes(Router& r, const RouteOptions& options) {
  // Works on a copy so that a replaced caller check in the options still applies while the main
  // API routes are left out.
  RouteOptions common = options;
  common.api_routes = false;
  InstallRoutes(r, common);
  // The helper borrows the router only during this call, but each stored handler lives on, so it
  // captures its function pointer by value.
  auto post = [&r](const char* path, Answer (*fn)(std::string_view)) {
    r.Post(
        path, [fn](const Request& req) { return fn(req.body); }, Runs::kOnPool);
  };
  r.Get("/host", [](const Request&) { return Host4MiniHost(); });
  post("/upload", Upload4MiniHost);
  post("/heartbeat", Heartbeat4MiniHost);
  post("/process", ProcessCollectTask4MiniHost);
  post("/klog", KLogConfMiniHost);
}

ConnectionLimits BareMetalLimits() {
  // Starts from the main limits, so a change there carries over to this listener; only the idle
  // time differs.
  ConnectionLimits limits = ApiLimits();
  limits.idle_timeout = absl::Seconds(600);
  return limits;
}

// ---- listener ----

struct BareMetalListener::State : std::enable_shared_from_this<State> {
  // Borrowed, not owned: the server must outlive the timers scheduled on it. This and the fields
  // down to the router are set in the constructor and only read later, which is why they need no
  // lock.
  HttpServer* server = nullptr;
  std::string host;
  int port = 0;
  std::string addr;
  absl::Duration retry;
  std::shared_ptr<const Router> router;

  absl::Mutex mu;
  // Never set back to false, so a retry that finds it set ends the chain for good.
  bool stopping ABSL_GUARDED_BY(mu) = false;
  bool bound ABSL_GUARDED_BY(mu) = false;
  std::string last_error ABSL_GUARDED_BY(mu);

  // Binds; the bind error's text, or "" once bound.
  std::string Bind() {
    // The mutex is taken only after Listen returns, so Stop() does not have to wait for a bind
    // attempt.
    absl::StatusOr<int> r = server->Listen(host, port, router, BareMetalLimits());
    if (!r.ok()) return std::string(r.status().message());
    absl::MutexLock lock(&mu);
    bound = true;
    return "";
  }

  void ScheduleRetry() {
    // A weak pointer keeps a pending timer from prolonging the state's life; once the listener is
    // gone, the timer finds nothing and does nothing.
    std::weak_ptr<State> weak = weak_from_this();
    server->RunAfter(retry, [weak] {
      if (auto st = weak.lock()) st->Retry();
    });
  }

  // On the server's loop.
  void Retry() {
    {
      absl::MutexLock lock(&mu);
      if (stopping) return;
    }
    std::string err = Bind();
    if (err.empty()) {
      INFOF("[http][startHttp4BareMetal] http server listen %s bound after retrying", addr.c_str());
      return;
    }
    {
      absl::MutexLock lock(&mu);
      // Checked a second time because the mutex was free during the bind and Stop() may have run
      // meanwhile.
      if (stopping) return;
      // For failures A, A, B, the second A is silent and B is logged and remembered.
      if (err != last_error) {
        ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr.c_str(),
               err.c_str());
        last_error = err;
      }
    }
    // The next timer is set only after this attempt has failed and the lock is released, so
    // attempts of one chain never overlap.
    ScheduleRetry();
  }
};

BareMetalListener::BareMetalListener(HttpServer* server, std::string host, int port,
                                     absl::Duration retry)
    : state_(std::make_shared<State>()) {
  state_->server = server;
  state_->host = std::move(host);
  state_->port = port;
  state_->addr = state_->host + ":" + std::to_string(port);
  state_->retry = retry;
  auto router = std::make_shared<Router>();
  InstallBareMetalRoutes(*router);
  state_->router = std::move(router);
}

BareMetalListener::~BareMetalListener() { Stop(); }

// An error means "not bound yet" rather than "given up" when the retry interval is positive, since
// a retry is already scheduled by then.
absl::Status BareMetalListener::Start() {
  std::string err = state_->Bind();
  if (err.empty()) return absl::OkStatus();
  ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", state_->addr.c_str(),
         err.c_str());
  {
    absl::MutexLock lock(&state_->mu);
    // Stored before the first retry is scheduled, so that a retry failing with the same text is
    // not logged again.
    state_->last_error = err;
  }
  // A zero or negative interval means a single attempt.
  if (state_->retry > absl::ZeroDuration()) state_->ScheduleRetry();
  return absl::UnavailableError(err);
}

// Only sets the flag: it neither waits for a retry in progress nor closes a socket.
void BareMetalListener::Stop() {
  absl::MutexLock lock(&state_->mu);
  state_->stopping = true;
}

bool BareMetalListener::BoundForTest() {
  absl::MutexLock lock(&state_->mu);
  return state_->bound;
}

namespace {
std::atomic<BareMetalListener*> g_bare_metal{nullptr};
}  // namespace

absl::Status startHttp4BareMetal(HttpServer& server) {
  auto cfg = config::Config();
  if (!cfg->Http.Enabled) return absl::UnavailableError("http server is unavailable");
  auto* listener = new BareMetalListener(&server, kBareMetalHost,
                                         static_cast<int>(cfg->Http.ListenPort), absl::Seconds(60));
  // Published before Start() so that the stop function can end the retries even when the first
  // bind fails. It stays null if HTTP is disabled, and stopping then does nothing.
  g_bare_metal.store(listener);
  return listener->Start();
}

void stopHttp4BareMetal() {
  if (BareMetalListener* l = g_bare_metal.load()) l->Stop();
}

}  // namespace agent::http
