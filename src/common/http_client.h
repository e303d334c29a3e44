// A small blocking HTTP/1.1 client on a plain socket, for the agent's own
// requests (upload mode, the address check) and for tests: one request per
// connection, no TLS, no redirects. No shared state: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace agent::httpc {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
};

struct Options {
  // For the whole call; name resolution cannot be interrupted.
  absl::Time deadline = absl::InfiniteFuture();
  // Stop after the status line and the headers.
  bool head_only = false;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the request
};

// Sends `method` `target` (a path with its query) with `body` to host:port
// and reads the answer. A body is sent with its Content-Length (and
// `content_type` when not empty). Errors read as Go's client words them:
// "dial tcp 127.0.0.1:1: connect: connection refused", "... i/o timeout".
absl::StatusOr<Response> Call(const std::string& host, int port, std::string_view method,
                              std::string_view target, std::string_view body = {},
                              std::string_view content_type = {}, const Options& options = {});

// The same with the port as text (a service name works too).
absl::StatusOr<Response> Call(const std::string& host, const std::string& port,
                              std::string_view method, std::string_view target,
                              std::string_view body = {}, std::string_view content_type = {},
                              const Options& options = {});

}  // namespace agent::httpc
