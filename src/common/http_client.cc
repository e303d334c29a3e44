/*
 * Performs one HTTP exchange per call: resolve and connect, send the request, read the head, then
 * read the body by whichever framing the answer uses. The socket is non-blocking, and each step
 * that would block goes through WaitFor() with the same absolute deadline, so the time spent in
 * one step is taken from the next. Reader gathers the received bytes in a single buffer, and the
 * parsing code addresses it by position. Failures become a status by kind: unreachable or cut off,
 * out of time, or malformed.
 */
#include "common/http_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "absl/status/status.h"
#include "common/posix.h"

namespace agent::httpc {
namespace {

using common::UniqueFd;

// Lowers the first letter so the system's text fits inside a longer message: "Connection refused"
// becomes "connection refused".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and "80" give "[::1]:80".
std::string Authority(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Waits for `events` on `fd` until the deadline: true when ready.
bool WaitFor(int fd, short events, absl::Time deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != absl::InfiniteFuture()) {
      // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
      const int64_t ms =
          absl::ToInt64Milliseconds(absl::Ceil(deadline - absl::Now(), absl::Milliseconds(1)));
      if (ms <= 0) return false;
      // One poll lasts a minute at most, which keeps the value within int; the loop works out the
      // remaining time again after each.
      timeout_ms = ms > 60000 ? 60000 : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

absl::StatusOr<UniqueFd> Dial(const std::string& host, const std::string& port,
                              absl::Time deadline) {
  const std::string addr = Authority(host, port);
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::UnavailableError("dial tcp " + addr + ": lookup " + host + ": " +
                                  ::gai_strerror(rc));
  }
  // Frees the list on each way out of the function, including the early returns inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  // Holds the latest failure; the addresses are tried in turn, and the final error words only the
  // last one.
  std::string last = "no address";
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = "connect: " + ErrnoText(errno);
      continue;
    }
    // The deadline covers the whole call, so running out of it here ends the dial without trying
    // further addresses.
    if (!WaitFor(fd.get(), POLLOUT, deadline)) {
      return absl::DeadlineExceededError("dial tcp " + addr + ": i/o timeout");
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // Being writable only means that the connect has finished; SO_ERROR tells whether it
    // succeeded.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    last = "connect: " + ErrnoText(err);
  }
  return absl::UnavailableError("dial tcp " + addr + ": " + last);
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads from one connection with the call's deadline.
class Reader {
 public:
  // Borrows the descriptor: the caller keeps it open for as long as the Reader is used.
  Reader(int fd, absl::Time deadline) : fd_(fd), deadline_(deadline) {}

  // Appends what arrives next; false at the end of the stream (err_ empty)
  // or on an error (err_ set).
  bool More() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        data_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      // A signal or an empty socket is not an end: the loop tries recv again, in the second case
      // after waiting for input.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        err_ = "read: " + ErrnoText(errno);
        return false;
      }
      if (!WaitFor(fd_, POLLIN, deadline_)) {
        err_ = "i/o timeout";
        timed_out_ = true;
        return false;
      }
    }
  }

  std::string data_;
  std::string err_;
  bool timed_out_ = false;

 private:
  const int fd_;
  const absl::Time deadline_;
};

// `what` names the end of the stream as the caller sees it; it is used only when the Reader
// recorded no error of its own.
absl::Status ReadError(const std::string& addr, const Reader& r, const char* what) {
  const std::string text =
      "read tcp " + addr + ": " + (r.err_.empty() ? std::string(what) : r.err_);
  return r.timed_out_ ? absl::DeadlineExceededError(text) : absl::UnavailableError(text);
}

// Parses the head in `head` (without its blank line).
bool ParseHead(std::string_view head, Response* out) {
  const size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.substr(0, 5) != "HTTP/") return false;
  const size_t sp = status_line.find(' ');
  // Needs three characters after the space: in "HTTP/1.1 200 OK" the space is at 8, the code at 9
  // to 11, and the line must have at least 12 bytes.
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return false;
  int status = 0;
  auto [p, ec] = std::from_chars(status_line.data() + sp + 1, status_line.data() + sp + 4, status);
  // The number must use all three characters, so "20x" is refused.
  if (ec != std::errc() || p != status_line.data() + sp + 4) return false;
  out->status = status;
  // The same Response may hold the headers of an interim answer parsed before this one.
  out->headers.clear();
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    const size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    const size_t colon = line.find(':');
    // A line without a colon is skipped and does not fail the answer.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

// Decodes a chunked body from `r` starting at `pos`.
absl::Status ReadChunked(const std::string& addr, Reader& r, size_t pos, std::string* body) {
  for (;;) {
    size_t eol;
    while ((eol = r.data_.find("\r\n", pos)) == std::string::npos) {
      if (!r.More()) return ReadError(addr, r, "unexpected EOF");
    }
    size_t size = 0;
    // The view is made after the loop because More() may reallocate data_.
    std::string_view line(r.data_.data() + pos, eol - pos);
    // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26 and the
    // extension is ignored.
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc()) return absl::DataLossError("read tcp " + addr + ": malformed chunk");
    pos = eol + 2;
    // The two extra bytes are the line end that closes the chunk's data.
    while (r.data_.size() < pos + size + 2) {
      if (!r.More()) return ReadError(addr, r, "unexpected EOF");
    }
    if (size == 0) return absl::OkStatus();
    body->append(r.data_, pos, size);
    pos += size + 2;
  }
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  // Returns the first match in the order received; a header present with no value looks the same
  // as a missing one.
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

absl::StatusOr<Response> Call(const std::string& host, int port, std::string_view method,
                              std::string_view target, std::string_view body,
                              std::string_view content_type, const Options& options) {
  return Call(host, std::to_string(port), method, target, body, content_type, options);
}

absl::StatusOr<Response> Call(const std::string& host, const std::string& port,
                              std::string_view method, std::string_view target,
                              std::string_view body, std::string_view content_type,
                              const Options& options) {
  const std::string addr = Authority(host, port);
  absl::StatusOr<UniqueFd> fd = Dial(host, port, options.deadline);
  if (!fd.ok()) return fd.status();

  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target.empty() ? "/" : target).append(" HTTP/1.1\r\n");
  // Asking the server to close lets a body without a stated length end with the stream.
  req += "Host: " + addr + "\r\nConnection: close\r\n";
  // POST and PUT state a length of 0 even without a body, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!content_type.empty()) req.append("Content-Type: ").append(content_type).append("\r\n");
  for (const auto& [k, v] : options.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  req.append(body);

  // A server may answer (413, say) and close before the whole body is
  // sent: a failed write still lets the answer be read.
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd->get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd->get(), POLLOUT, options.deadline)) {
        return absl::DeadlineExceededError("write tcp " + addr + ": i/o timeout");
      }
      continue;
    }
    break;
  }

  Reader r(fd->get(), options.deadline);
  Response out;
  size_t head_end;
  for (;;) {
    while ((head_end = r.data_.find("\r\n\r\n")) == std::string::npos) {
      // Tells a server that closed without a word from one that stopped in the middle of the head.
      if (!r.More()) return ReadError(addr, r, r.data_.empty() ? "EOF" : "unexpected EOF");
    }
    if (!ParseHead(std::string_view(r.data_).substr(0, head_end), &out)) {
      return absl::DataLossError("read tcp " + addr + ": malformed HTTP response");
    }
    if (out.status >= 200 || out.status < 100) break;
    // Drops the interim head, so the next search finds the head of the answer that follows.
    r.data_.erase(0, head_end + 4);  // 100 Continue and the like
  }
  // These answers carry no body even when their headers state a length; waiting for one would hang
  // or fail.
  if (options.head_only || method == "HEAD" || out.status == 204 || out.status == 304) return out;

  const size_t start = head_end + 4;
  // Chunked framing is tested first and so wins over a Content-Length in the same answer.
  if (IEquals(out.Header("Transfer-Encoding"), "chunked")) {
    absl::Status st = ReadChunked(addr, r, start, &out.body);
    if (!st.ok()) return st;
    return out;
  }
  const std::string length_text = out.Header("Content-Length");
  if (!length_text.empty()) {
    size_t length = 0;
    auto [p, ec] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec != std::errc()) return absl::DataLossError("read tcp " + addr + ": bad Content-Length");
    while (r.data_.size() < start + length) {
      if (!r.More()) return ReadError(addr, r, "unexpected EOF");
    }
    // Bytes received beyond the stated length are left out.
    out.body = r.data_.substr(start, length);
    return out;
  }
  while (r.More()) {
  }
  // With neither framing the body runs until the server closes; an error on the way fails the
  // call, so a partial body is not returned.
  if (!r.err_.empty()) return ReadError(addr, r, "");
  out.body = r.data_.substr(start);
  return out;
}

}  // namespace agent::httpc
