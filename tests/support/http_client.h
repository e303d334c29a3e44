// HTTP for tests: the agent's own plain-socket client bound to one server,
// and raw TCP connections that stay open (idle or slow clients). One
// request per connection; safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "common/http_client.h"

namespace agent::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Holds just the host, port and timeout and changes none of them in a call, so concurrent calls
// share no mutable state here. Get, Head and Post all go through Send.
class HttpClient {
 public:
  HttpClient(std::string host, int port, absl::Duration timeout = absl::Seconds(30))
      : host_(std::move(host)), port_(port), timeout_(timeout) {}

  absl::StatusOr<httpc::Response> Get(std::string_view target, Headers headers = {}) const {
    return Send("GET", target, "", "", std::move(headers));
  }
  absl::StatusOr<httpc::Response> Head(std::string_view target) const {
    return Send("HEAD", target, "", "");
  }
  absl::StatusOr<httpc::Response> Post(std::string_view target, std::string_view body,
                                       std::string_view content_type) const {
    return Send("POST", target, body, content_type);
  }
  absl::StatusOr<httpc::Response> Send(std::string_view method, std::string_view target,
                                       std::string_view body, std::string_view content_type,
                                       Headers headers = {}) const {
    httpc::Options o;
    // Computed per call, so each request gets the full timeout rather than a share of one running
    // since construction.
    o.deadline = absl::Now() + timeout_;
    o.headers = std::move(headers);
    return httpc::Call(host_, port_, method, target, body, content_type, o);
  }

 private:
  std::string host_;
  int port_;
  absl::Duration timeout_;
};

// A TCP connection to an IPv4 address that the test writes to and reads
// from by hand; closed with the object.
class RawConn {
 public:
  RawConn() = default;
  ~RawConn() { Close(); }
  // The moved-from object is left with -1, so its destructor does not close the descriptor that
  // now belongs here.
  RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawConn& operator=(RawConn&& o) noexcept {
    // Without this check a self-move would close the connection it is meant to keep.
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  absl::Status Connect(const std::string& ip, int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return absl::UnavailableError(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    // On failure the new socket stays in fd_ until Close, the next Connect or destruction.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      return absl::UnavailableError(std::string("connect: ") + std::strerror(errno));
    }
    return absl::OkStatus();
  }
  // send may take only part of the data, so the loop drops what went out and offers the rest: 10
  // bytes of which 4 are sent leave 6. An empty string succeeds without a send.
  bool Write(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns writing to a closed peer into an error, returned as false, where
      // SIGPIPE would by default end the test process.
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes, or until `timeout` passes without a
  // byte; `closed` tells which.
  std::string ReadUntilClosed(absl::Duration timeout, bool* closed) {
    // The limit applies to each recv, so a peer that keeps sending can hold the call far longer
    // than timeout. To the kernel a zero value means no limit.
    timeval tv = absl::ToTimeval(timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      return out;
    }
  }
  // Setting -1 makes a second Close, or the destructor after it, do nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace agent::testing
