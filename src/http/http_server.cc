/*
 * Builds the route table and runs the start and stop of the HTTP listeners. InstallRoutes puts the
 * caller check in front of the routes and marks those that must leave the event loop. StartHttp
 * fills one router, binds the main listeners with it and then starts the bare-metal listener on
 * the same server. The server pointer is kept in an atomic global, through which StopHttp finds
 * the sockets to close.
 */
#include "http/http_server.h"

#include <atomic>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/bare_metal.h"
#include "http/pprof.h"
#include "http/push.h"
#include "http/routes.h"
#include "zorvik/log/logger.h"

namespace agent::http {
namespace {

// The process-wide server: created by StartHttp, never destroyed.
std::atomic<HttpServer*> g_server{nullptr};

}  // namespace

void InstallRoutes(Router& r, const RouteOptions& options) {
  std::function<bool(std::string_view)> local =
      options.local_caller ? options.local_caller : IsLoopbackCaller;
  r.SetGate([local](const Request& req) -> std::optional<Answer> {
    if (!IsAdminPath(req.path) || local(req.remote_addr) || config::Config()->Http.RemoteAdmin) {
      return std::nullopt;
    }
    return Answer{403, kText, "forbidden: this route answers loopback callers only"};
  });

  // Profiler routes.
  r.Get("/debug/pprof/", [](const Request&) { return PprofIndex(); });
  r.Get("/debug/pprof/heap", [](const Request&) { return PprofHeap(); });
  r.Get("/debug/pprof/goroutine", [](const Request&) { return PprofThreads(); });
  r.Get("/debug/pprof/block", [](const Request&) { return PprofNotAvailable("block"); });
  r.Get("/debug/pprof/threadcreate", [](const Request&) { return PprofThreads(); });
  r.Get("/debug/pprof/cmdline", [](const Request&) { return PprofCmdline(); });
  r.Get(
      "/debug/pprof/profile",
      [](const Request& req) {
        // An absent parameter and an empty one both arrive as "", so the flag is what tells the
        // default duration from a bad value.
        return PprofProfile(req.Param("seconds").value_or(""), req.HasParam("seconds"));
      },
      Runs::kOnPool);
  r.Get("/debug/pprof/symbol", [](const Request&) { return PprofSymbolCount(); });
  r.Post("/debug/pprof/symbol", [](const Request& req) { return PprofSymbolLookup(req.body); });
  r.Get("/debug/pprof/trace", [](const Request&) { return PprofNotAvailable("trace"); });
  r.Get("/debug/pprof/mutex", [](const Request&) { return PprofNotAvailable("mutex"); });

  // The gate and the profiler routes are already in place here, so a listener that brings its own
  // routes still has both.
  if (!options.api_routes) return;
  // API routes.
  r.Get("/api", [](const Request&) { return RouteTable(); });
  r.GetChanging("/debug/transfer",
                [](const Request& req) { return SetTransferNs(req.Param("addr")); });
  r.GetChanging("/debug/zk", [](const Request& req) { return SetZk(req.Param("addr")); });
  r.Get("/api/config", [](const Request&) { return ShowConfig(); });
  r.Get("/api/collect", [](const Request&) { return Collect(); });
  r.Get("/api/version", [](const Request&) { return Version(CommitNo()); });
  r.Get("/api/stats", [](const Request&) { return Stats(); });
  // Registered as changing state, so a HEAD request is refused instead of triggering a reload.
  r.GetChanging(
      "/api/reload", [](const Request&) { return Reload(); }, Runs::kOnPool);
  r.Get(
      "/api/resend", [](const Request&) { return Resend(); }, Runs::kOnPool);
  // Waits up to a second for each resend directory to answer.
  r.Get(
      "/api/status", [](const Request&) { return Status(); }, Runs::kOnPool);
  r.Get("/api/metrics", [](const Request&) { return Metrics(); });
  r.Get("/api/cache", [](const Request& req) { return Cache(req.Param("type")); });
  r.Post(
      "/api/update", [](const Request& req) { return UpdateAnswer(req.body); }, Runs::kOnPool);
  r.Post(
      "/api/upload", [](const Request& req) { return UploadAnswer(req.body); }, Runs::kOnPool);
}

ConnectionLimits ApiLimits() { return ConnectionLimits{}; }

// When HTTP is disabled this returns OK before creating a server, so g_server stays null and
// StopHttp has no sockets to close.
absl::Status StartHttp() {
  auto cfg = config::Config();
  if (!cfg->Http.Enabled) return absl::OkStatus();
  const int port = static_cast<int>(cfg->Http.ListenPort);
  const std::string addr_a = cfg->Ip + ":" + std::to_string(port);
  const std::string addr_b = "127.0.0.1:" + std::to_string(port);

  auto* server = new HttpServer();
  g_server.store(server);
  // Both listeners share this router. It is filled before the first Listen because requests may be
  // routed from then on, and a Router is read-only once serving starts.
  auto router = std::make_shared<Router>();
  InstallRoutes(*router);

  // Both are bound before this returns, so a port in use ends the agent at
  // start. An agent whose address is 127.0.0.1 has one listener for both.
  if (addr_a != addr_b) {
    absl::StatusOr<int> a = server->Listen(cfg->Ip, port, router, ApiLimits());
    if (!a.ok()) return a.status();
  }
  absl::StatusOr<int> b = server->Listen("127.0.0.1", port, router, ApiLimits());
  if (!b.ok()) {
    // Listener A may already be bound, and it must not stay open when the start is reported as
    // failed. If A itself fails, nothing has been bound yet.
    server->CloseListeners();
    return b.status();
  }
  // Only once both listen: a port in use is never announced as listening.
  STDLOGF("[INFO][http][StartHttp] http listening %s %s", addr_a.c_str(), addr_b.c_str());

  // A failure here does not change the result: the address may be absent on this machine, and the
  // main listeners work without it.
  absl::Status bm = startHttp4BareMetal(*server);
  if (!bm.ok()) {
    ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", addr_a.c_str(),
           std::string(bm.message()).c_str());
  } else {
    INFOF("[http][StartHttp] listening address: %s for BareMetal", addr_a.c_str());
  }
  return absl::OkStatus();
}

void StopHttp() {
  // Retries end first; otherwise one could bind the bare-metal address again after the sockets
  // were closed.
  stopHttp4BareMetal();
  if (HttpServer* server = g_server.load()) server->CloseListeners();
}

}  // namespace agent::http
