// The local HTTP API: listener A on `ip`:port and listener B on
// 127.0.0.1:port (one listener when both are the same address) serving the
// API routes, and the bare-metal listener, all on one HttpServer, so one
// event loop serves every connection. StartHttp and StopHttp are called by
// main; InstallRoutes fills any router (tests).
#pragma once

#include <functional>
#include <string_view>

#include "absl/status/status.h"
#include "http/router.h"
#include "http/server.h"

namespace agent::http {

struct RouteOptions {
  // Whether a caller address may use the administrative routes without
  // http.remote_admin. Tests replace it to act as a remote caller.
  std::function<bool(std::string_view)> local_caller = nullptr;  // IsLoopbackCaller
  // False: only the caller check and the profiler routes (the bare-metal
  // listener adds its own routes).
  bool api_routes = true;
};

// The caller check of the administrative routes (unless http.remote_admin),
// the eleven profiler routes and the API routes. Handlers that wait on the
// network or the disk (the pushes, reload, the CPU profile) run on the pool;
// "/api/reload", "/debug/transfer" and "/debug/zk" refuse HEAD.
void InstallRoutes(Router& r, const RouteOptions& options = {});

// The limits of listeners A and B: 8 MiB bodies, the head and the body
// within 10 s each, 5 s idle between requests.
ConnectionLimits ApiLimits();

// Opens listeners A and B (A is every address when `ip` is empty) and the
// bare-metal listener, and returns; nothing when http.enabled is false. A
// listener A or B that cannot be opened is returned as
// "listen tcp <addr>: bind: <reason>" (the caller ends the agent); the
// bare-metal listener's failure is only logged. Call once.
absl::Status StartHttp();

// Closes every listening socket at once, so another agent can bind the
// ports while this one stops; returns within about a second. Requests in
// progress are not waited for.
void StopHttp();

}  // namespace agent::http
