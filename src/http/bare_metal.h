// The bare-metal (mini-host) listener on 192.168.101.1:`http.listen_port`:
// relays the mini hosts' values, liveness and configuration requests under
// the agent's own address. It is served by the same HttpServer as the main
// listeners; the relays run on its handler pool and share nothing but the
// atomic counters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "http/http_server.h"
#include "http/routes.h"

namespace agent::http {

inline constexpr char kBareMetalHost[] = "192.168.101.1";

// The five routes as functions of the request body.
Answer Upload4MiniHost(std::string_view body);
Answer Heartbeat4MiniHost(std::string_view body);
Answer ProcessCollectTask4MiniHost(std::string_view body);
Answer KLogConfMiniHost(std::string_view body);
Answer Host4MiniHost();

// The caller check and profiler routes of the main listeners, then the five
// routes; the four relays run on the handler pool.
void InstallBareMetalRoutes(Router& r, const RouteOptions& options = {});

// The limits of the main listeners with a 600 s idle time-out between
// requests (an idle connection holds no thread).
ConnectionLimits BareMetalLimits();

// Serves `host`:`port` on `server`. When the address cannot be bound, the
// failure is logged and returned at once, and binding is tried again every
// `retry` on the server's loop (a failure logged again only when its text
// changes) until it succeeds or Stop() is called.
class BareMetalListener {
 public:
  BareMetalListener(HttpServer* server, std::string host, int port, absl::Duration retry);
  ~BareMetalListener();  // Stop()
  BareMetalListener(const BareMetalListener&) = delete;
  BareMetalListener& operator=(const BareMetalListener&) = delete;

  absl::Status Start();
  // No more retries; a bound socket is closed with the server.
  void Stop();
  // True once bound (tests).
  bool BoundForTest();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// http.enabled false: "http server is unavailable". Otherwise the listener
// on 192.168.101.1:http.listen_port on `server` (retried every 60 s while
// the address is absent), never destroyed.
absl::Status startHttp4BareMetal(HttpServer& server);
// Ends the retries of the listener started above.
void stopHttp4BareMetal();

}  // namespace agent::http
