// The handlers of the API routes as functions from the request's inputs to
// an answer, so they can be called without a server, and the caller check
// of the administrative routes. Safe from any thread; the reload is
// serialised internally.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::http {

inline constexpr char kJson[] = "application/json; charset=utf-8";
inline constexpr char kText[] = "text/plain; charset=utf-8";
// The Prometheus text format.
inline constexpr char kExposition[] = "text/plain; version=0.0.4; charset=utf-8";

struct Answer {
  int status = 200;
  std::string content_type = kJson;
  std::string body;
};

// "/api": the route descriptions, keys sorted.
Answer RouteTable();
// "/api/version": status, version and the build's source revision.
Answer Version(std::string_view commit);
// "/debug/transfer", "/debug/zk": set transfer.ns / zk in the live record to
// `addr` (empty when absent) and answer the new value as a JSON string.
Answer SetTransferNs(const std::optional<std::string>& addr);
Answer SetZk(const std::optional<std::string>& addr);
// "/api/config": the live record without transfer.token.
Answer ShowConfig();
// "/api/collect": the metric catalogue.
Answer Collect();
// "/api/stats": a statistics document built for this call.
Answer Stats();
// "/api/metrics": the default registry, with its scrape accounting.
Answer Metrics();
// "/api/cache": "disk", "proc", or the string "No this Map".
Answer Cache(const std::optional<std::string>& type);
// "/api/resend": the resend document of the configured directories, from
// the buffer's memory (the first look at a directory reads its files).
Answer Resend();
// "/api/status": the status document (http/status.h), built for this call.
Answer Status();
// "/api/reload": config::Reload. A reload that fails leaves the
// configuration and the logger as they are and answers 500 with the reason;
// a good one answers "ok".
Answer Reload();

// The build's source revision: 40 hex digits, zeros outside a checkout.
std::string_view CommitNo();

// Callers in 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopbackCaller(std::string_view remote_addr);
// "/api/reload", "/api/resend", "/api/status", "/debug/transfer",
// "/debug/zk" and everything under "/debug/pprof".
bool IsAdminPath(std::string_view path);
// Whether a request for `path` from `remote_addr` may be served.
bool AdminAllowed(std::string_view path, std::string_view remote_addr, bool remote_admin);

}  // namespace agent::http
