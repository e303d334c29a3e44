// The local HTTP API: listeners on `ip`:port and 127.0.0.1:port serving the
// same routes, each request on a worker thread of its listener. StartHttp is
// called once by main; InstallRoutes may be used on any server (tests).
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace agent::http {

// Bounds every listener applies, so a slow or oversized client cannot hold
// a worker or the memory; and who counts as a local caller.
struct ServerOptions {
  size_t payload_max_bytes = 8u << 20;  // larger bodies: 413
  time_t read_timeout_s = 10;
  time_t write_timeout_s = 10;
  time_t keep_alive_timeout_s = 5;
  // Whether a caller address may use the administrative routes without
  // http.remote_admin. Tests replace it to act as a remote caller.
  std::function<bool(std::string_view)> local_caller = nullptr;  // IsLoopbackCaller
  // False: only the limits, the recovery, the caller check and the profiler
  // routes (the bare-metal listener adds its own routes).
  bool api_routes = true;
};

// A bind error as "listen tcp <addr>: bind: <reason>" (errno `err`).
std::string ListenError(const std::string& addr, int err);

// Wraps `h` so that an exception it throws is written to standard error
// and answered with status 500; the server goes on.
httplib::Server::Handler Recover(httplib::Server::Handler h);

// Sets the limits, the recovery, the loopback check of the administrative
// routes (unless http.remote_admin), the eleven profiler routes and the API
// routes on `s`. Anything else is answered 404.
void InstallRoutes(httplib::Server& s, const ServerOptions& options = {});

// Starts the listeners on threads of their own and returns; nothing when
// http.enabled is false. A listener that cannot be opened ends the process
// with status 1 after "[ERROR][http][StartHttp] <error>" on standard error.
void StartHttp();

}  // namespace agent::http
