// The HTTP server engine: event loops (Asio io_contexts, one thread each,
// one per core by default) accept and serve the connections of every
// listener without holding a thread per connection or per listener; the
// listeners accept on the first loop and hand each connection to the loops
// in turn, where all its steps run. Routes marked Runs::kOnPool run on a
// bounded HandlerPool (503 at once when it is full) and their answers are
// written from the loop. Per connection: the request head within
// head_timeout of its first byte and the body within body_timeout after the
// head (deadlines, not idle timers), idle_timeout between requests, and a
// cap on open connections that closes the longest-idle one first. Public
// methods are safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "http/router.h"

namespace agent::http {

// Request limits of a listener. The head limits are fixed: a request line
// above 8 KiB is answered 414; a header line above 8 KiB, more than 100
// header lines or a head above 64 KiB 400.
struct ConnectionLimits {
  size_t body_max_bytes = 8u << 20;  // larger bodies: 413
  absl::Duration head_timeout = absl::Seconds(10);
  absl::Duration body_timeout = absl::Seconds(10);
  absl::Duration write_timeout = absl::Seconds(10);
  absl::Duration idle_timeout = absl::Seconds(5);
};

struct HttpServerOptions {
  size_t loop_threads = 0;  // 0: one per core, at most 2
  size_t pool_threads = 8;
  size_t pool_queue = 32;
  // 0: RLIMIT_NOFILE's soft limit less 256 descriptors for the rest of the
  // process (half the limit when it is below 512).
  size_t max_connections = 0;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port exclusively (no SO_REUSEPORT: a port in use is an
  // error), listens with backlog SOMAXCONN and serves `router` there. An
  // empty host is every IPv4 address; port 0 lets the kernel choose. Returns
  // the bound port, or "listen tcp <host>:<port>: bind: <reason>".
  absl::StatusOr<int> Listen(const std::string& host, int port,
                             std::shared_ptr<const Router> router, ConnectionLimits limits = {});

  // Runs `fn` on the loop after `delay` unless the server is stopped first.
  // `fn` must not block.
  void RunAfter(absl::Duration delay, std::function<void()> fn);

  // Closes every listening socket (later Listen calls fail); connections
  // already open are served on. Returns within about a second.
  void CloseListeners();
  // CloseListeners, then closes every connection and joins the threads.
  void Stop();

  size_t OpenConnections() const;
  size_t MaxConnections() const;
  // How often accepting paused after running out of descriptors or memory.
  size_t AcceptPausesForTest() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A bind error as "listen tcp <addr>: bind: <reason>" (errno `err`).
std::string ListenError(const std::string& addr, int err);

}  // namespace agent::http
