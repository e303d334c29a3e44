// The bare-metal (mini-host) listener on 192.168.101.1:`http.listen_port`:
// relays the mini hosts' values, liveness and configuration requests under
// the agent's own address. startHttp4BareMetal runs on a thread of its own;
// the handlers run on the listener's worker threads and share nothing but
// the atomic counters.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "absl/status/status.h"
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

// The limits, recovery, caller check and profiler routes of the main
// listeners, then the five routes.
void InstallBareMetalRoutes(httplib::Server& s, const ServerOptions& options);

// Serves `host`:`port`. When the address cannot be bound, the failure is
// logged and returned at once, and binding is tried again every `retry` on a
// thread of the listener's own (a failure logged again only when its text
// changes) until it succeeds or Stop() is called.
class BareMetalListener {
 public:
  BareMetalListener(std::string host, int port, std::chrono::milliseconds retry);
  ~BareMetalListener();  // Stop()
  BareMetalListener(const BareMetalListener&) = delete;
  BareMetalListener& operator=(const BareMetalListener&) = delete;

  // Binds and serves on the calling thread until Stop(); a bind failure is
  // returned after the retry thread was started.
  absl::Status Serve();
  void Stop();
  // True while bound (tests).
  bool BoundForTest();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// http.enabled false: "http server is unavailable". Otherwise the listener
// on 192.168.101.1:http.listen_port (retried every 60 s when absent), never
// destroyed.
absl::Status startHttp4BareMetal();

}  // namespace agent::http
