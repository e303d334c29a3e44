#include "http/http_server.h"

#include <pthread.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/config.h"
#include "http/bare_metal.h"
#include "http/pprof.h"
#include "http/push.h"
#include "http/routes.h"
#include "zorvik/log/logger.h"

namespace agent::http {
namespace {

void Reply(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_content(a.body, a.content_type.c_str());
}

std::optional<std::string> Param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

void ReportFailure(const httplib::Request& req, const char* what) {
  STDLOGF("[http][recovery] %s %s: handler failed: %s", req.method.c_str(), req.path.c_str(),
          what);
}

// Drops what a failed handler had set and answers 500.
void Fail(httplib::Response& res) {
  res.headers.clear();
  res.body.clear();
  res.status = 500;
  res.set_content("internal server error", kText);
}

// The process-wide listeners; never destroyed, the threads run until exit.
struct Listeners {
  httplib::Server a;
  httplib::Server b;
  std::thread serve_a;
  std::thread serve_b;
  std::thread bare_metal;
};

void NameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

std::string ListenError(const std::string& addr, int err) {
  std::string reason = err != 0 ? std::strerror(err) : "cannot listen";
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return "listen tcp " + addr + ": bind: " + reason;
}

httplib::Server::Handler Recover(httplib::Server::Handler h) {
  return [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    try {
      h(req, res);
    } catch (const std::exception& e) {
      ReportFailure(req, e.what());
      Fail(res);
    } catch (...) {
      ReportFailure(req, "unknown exception");
      Fail(res);
    }
  };
}

void InstallRoutes(httplib::Server& s, const ServerOptions& options) {
  s.set_payload_max_length(options.payload_max_bytes);
  s.set_read_timeout(options.read_timeout_s, 0);
  s.set_write_timeout(options.write_timeout_s, 0);
  s.set_keep_alive_timeout(options.keep_alive_timeout_s);
  // Headers and body leave in separate writes; without this a kept-alive
  // client waits on its delayed acknowledgement (40 ms) for every answer.
  s.set_tcp_nodelay(true);
  // Failures outside a wrapped handler (the library's own) end the same way.
  s.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          if (ep) std::rethrow_exception(ep);
          ReportFailure(req, "unknown exception");
        } catch (const std::exception& e) {
          ReportFailure(req, e.what());
        } catch (...) {
          ReportFailure(req, "unknown exception");
        }
        Fail(res);
      });
  std::function<bool(std::string_view)> local =
      options.local_caller ? options.local_caller : IsLoopbackCaller;
  s.set_pre_routing_handler([local](const httplib::Request& req, httplib::Response& res) {
    if (!IsAdminPath(req.path) || local(req.remote_addr) || config::Config()->Http.RemoteAdmin) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content("forbidden: this route answers loopback callers only", kText);
    return httplib::Server::HandlerResponse::Handled;
  });

  auto get = [&s](const char* path, std::function<Answer(const httplib::Request&)> fn) {
    s.Get(path, Recover([fn = std::move(fn)](const httplib::Request& req,
                                             httplib::Response& res) { Reply(res, fn(req)); }));
  };

  // Profiler routes.
  get("/debug/pprof/", [](const httplib::Request&) { return PprofIndex(); });
  get("/debug/pprof/heap", [](const httplib::Request&) { return PprofHeap(); });
  get("/debug/pprof/goroutine", [](const httplib::Request&) { return PprofThreads(); });
  get("/debug/pprof/block", [](const httplib::Request&) { return PprofNotAvailable("block"); });
  get("/debug/pprof/threadcreate", [](const httplib::Request&) { return PprofThreads(); });
  get("/debug/pprof/cmdline", [](const httplib::Request&) { return PprofCmdline(); });
  get("/debug/pprof/profile", [](const httplib::Request& req) {
    return PprofProfile(req.get_param_value("seconds"), req.has_param("seconds"));
  });
  get("/debug/pprof/symbol", [](const httplib::Request&) { return PprofSymbolCount(); });
  s.Post("/debug/pprof/symbol", Recover([](const httplib::Request& req, httplib::Response& res) {
           Reply(res, PprofSymbolLookup(req.body));
         }));
  get("/debug/pprof/trace", [](const httplib::Request&) { return PprofNotAvailable("trace"); });
  get("/debug/pprof/mutex", [](const httplib::Request&) { return PprofNotAvailable("mutex"); });

  if (!options.api_routes) return;
  // API routes.
  get("/api", [](const httplib::Request&) { return RouteTable(); });
  get("/debug/transfer",
      [](const httplib::Request& req) { return SetTransferNs(Param(req, "addr")); });
  get("/debug/zk", [](const httplib::Request& req) { return SetZk(Param(req, "addr")); });
  get("/api/config", [](const httplib::Request&) { return ShowConfig(); });
  get("/api/collect", [](const httplib::Request&) { return Collect(); });
  get("/api/version", [](const httplib::Request&) { return Version(CommitNo()); });
  get("/api/stats", [](const httplib::Request&) { return Stats(); });
  get("/api/reload", [](const httplib::Request&) { return Reload(); });
  get("/api/metrics", [](const httplib::Request&) { return Metrics(); });
  get("/api/cache", [](const httplib::Request& req) { return Cache(Param(req, "type")); });
  s.Post("/api/update", Recover(HandleUpdate));
  s.Post("/api/upload", Recover(HandleUpload));
}

void StartHttp() {
  auto cfg = config::Config();
  if (!cfg->Http.Enabled) return;
  const std::string port = std::to_string(cfg->Http.ListenPort);
  const std::string addr_a = cfg->Ip + ":" + port;
  const std::string addr_b = "127.0.0.1:" + port;

  static auto* l = new Listeners;
  InstallRoutes(l->a);
  InstallRoutes(l->b);
  STDLOGF("[INFO][http][StartHttp] http listening %s %s", addr_a.c_str(), addr_b.c_str());

  // Bind both before serving, so a port in use ends the agent at start.
  const std::string host_a = cfg->Ip.empty() ? "0.0.0.0" : cfg->Ip;
  errno = 0;
  if (!l->a.bind_to_port(host_a, static_cast<int>(cfg->Http.ListenPort))) {
    STDFATALF("[ERROR][http][StartHttp] %s", ListenError(addr_a, errno).c_str());
  }
  errno = 0;
  if (!l->b.bind_to_port("127.0.0.1", static_cast<int>(cfg->Http.ListenPort))) {
    STDFATALF("[ERROR][http][StartHttp] %s", ListenError(addr_b, errno).c_str());
  }

  l->serve_a = std::thread([addr_a] {
    NameThread("http-a");
    if (!l->a.listen_after_bind()) {
      STDFATALF("[ERROR][http][StartHttp] %s", ("accept tcp " + addr_a + ": serving ended").c_str());
    }
  });
  l->bare_metal = std::thread([addr_a] {
    NameThread("http-baremetal");
    absl::Status st = startHttp4BareMetal();
    if (!st.ok()) {
      ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", addr_a.c_str(),
             std::string(st.message()).c_str());
    } else {
      INFOF("[http][StartHttp] listening address: %s for BareMetal", addr_a.c_str());
    }
  });
  l->serve_b = std::thread([addr_b] {
    NameThread("http-b");
    if (!l->b.listen_after_bind()) {
      STDFATALF("[ERROR][http][StartHttp] %s", ("accept tcp " + addr_b + ": serving ended").c_str());
    }
  });
}

}  // namespace agent::http
