#include "http/bare_metal.h"

#include <pthread.h>

#include <cerrno>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/json.h"
#include "config/config.h"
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

Answer Upload4MiniHost(std::string_view body) {
  telvar3::TransferRequest req;
  if (std::optional<std::string> bad = DecodeMiniHostBody(body, &req)) {
    ERRORF("[http][Upload4MiniHost] Invalid data Format: %s", bad->c_str());
    return Outcome(400, kRetInvalidFormat, "Invalid data Format");
  }
  Json doc;
  doc["Total"] = req.metricvalues_size();
  doc["SessionId"] = req.sessionid();
  req.set_ip(OwnIp() + "-minihost");
  for (const auto& v : req.metricvalues()) {
    if (auto failed = CheckUploadValue(v, UploadChecks::kMiniHost)) {
      if (failed->first == kRetBadTimestamp) {
        ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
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
    ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", req.sessionid().c_str(),
           req.ip().c_str(), std::string(out.status.message()).c_str());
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
    return Outcome(400, kRetHbsFailed, "Invalid data Format");
  }
  return Ok();
}

Answer ProcessCollectTask4MiniHost(std::string_view body) {
  // The agent heartbeat request ("Ip", "SessionId", "AgentVersion") has no
  // message of its own on the wire; its first two fields are checked.
  telvar3::MonitorItemsRequest req;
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
  doc["Message"] = "ok";
  doc["RetCode"] = kRetOk;
  AppendProcessAnswer(*r, &doc);
  return JsonAnswer(200, doc);
}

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

void InstallBareMetalRoutes(httplib::Server& s, const ServerOptions& options) {
  ServerOptions common = options;
  common.api_routes = false;
  InstallRoutes(s, common);
  auto post = [&s](const char* path, Answer (*fn)(std::string_view)) {
    s.Post(path, Recover([fn](const httplib::Request& req, httplib::Response& res) {
             Answer a = fn(req.body);
             res.status = a.status;
             res.set_content(a.body, a.content_type.c_str());
           }));
  };
  s.Get("/host", Recover([](const httplib::Request&, httplib::Response& res) {
          Answer a = Host4MiniHost();
          res.status = a.status;
          res.set_content(a.body, a.content_type.c_str());
        }));
  post("/upload", Upload4MiniHost);
  post("/heartbeat", Heartbeat4MiniHost);
  post("/process", ProcessCollectTask4MiniHost);
  post("/klog", KLogConfMiniHost);
}

// ---- listener ----

struct BareMetalListener::State {
  std::string host;
  int port = 0;
  std::string addr;
  std::chrono::milliseconds retry{0};

  absl::Mutex mu;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  bool bound ABSL_GUARDED_BY(mu) = false;
  std::unique_ptr<httplib::Server> server ABSL_GUARDED_BY(mu);
  std::thread retry_thread;

  // A new server bound to the address, or the bind error's text.
  std::string Bind() {
    auto s = std::make_unique<httplib::Server>();
    ServerOptions opts;
    opts.keep_alive_timeout_s = 600;  // the idle time-out of mini-host connections
    InstallBareMetalRoutes(*s, opts);
    errno = 0;
    if (!s->bind_to_port(host, port)) return ListenError(addr, errno);
    absl::MutexLock lock(&mu);
    if (stopping) return "stopped";
    server = std::move(s);
    bound = true;
    return "";
  }

  // Serves the bound server until it is stopped.
  absl::Status ServeBound() {
    httplib::Server* s;
    {
      absl::MutexLock lock(&mu);
      s = server.get();
    }
    bool ok = s->listen_after_bind();
    {
      absl::MutexLock lock(&mu);
      bound = false;
      if (!ok && !stopping) {
        std::string err = "accept tcp " + addr + ": serving ended";
        ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr.c_str(),
               err.c_str());
        return absl::UnavailableError(err);
      }
    }
    INFOF("[http][startHttp4BareMetal] http server listen %s succeed", addr.c_str());
    return absl::OkStatus();
  }

  void RetryLoop(std::string last_error) {
    pthread_setname_np(pthread_self(), "http-bm-retry");
    for (;;) {
      {
        absl::MutexLock lock(&mu);
        auto stop = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return stopping; };
        if (mu.AwaitWithTimeout(absl::Condition(&stop), absl::FromChrono(retry))) return;
      }
      std::string err = Bind();
      if (err == "stopped") return;
      if (err.empty()) {
        INFOF("[http][startHttp4BareMetal] http server listen %s bound after retrying",
              addr.c_str());
        (void)ServeBound();
        return;
      }
      if (err != last_error) {
        ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr.c_str(),
               err.c_str());
        last_error = err;
      }
    }
  }
};

BareMetalListener::BareMetalListener(std::string host, int port, std::chrono::milliseconds retry)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->port = port;
  state_->addr = state_->host + ":" + std::to_string(port);
  state_->retry = retry;
}

BareMetalListener::~BareMetalListener() { Stop(); }

absl::Status BareMetalListener::Serve() {
  std::string err = state_->Bind();
  if (!err.empty()) {
    ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s",
           state_->addr.c_str(), err.c_str());
    if (state_->retry.count() > 0 && !state_->retry_thread.joinable()) {
      State* st = state_.get();
      state_->retry_thread = std::thread([st, err] { st->RetryLoop(err); });
    }
    return absl::UnavailableError(err);
  }
  return state_->ServeBound();
}

void BareMetalListener::Stop() {
  {
    absl::MutexLock lock(&state_->mu);
    state_->stopping = true;
    if (state_->server) state_->server->stop();
  }
  if (state_->retry_thread.joinable()) state_->retry_thread.join();
}

bool BareMetalListener::BoundForTest() {
  absl::MutexLock lock(&state_->mu);
  return state_->bound && state_->server && state_->server->is_running();
}

absl::Status startHttp4BareMetal() {
  auto cfg = config::Config();
  if (!cfg->Http.Enabled) return absl::UnavailableError("http server is unavailable");
  static auto* listener = new BareMetalListener(
      kBareMetalHost, static_cast<int>(cfg->Http.ListenPort), std::chrono::seconds(60));
  return listener->Serve();
}

}  // namespace agent::http
