#include "http/server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "http/handler_pool.h"
#include "zorvik/log/logger.h"

namespace agent::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr size_t kRequestLineMax = 8192;  // longer: 414
constexpr size_t kHeaderLineMax = 8192;   // longer: 400
constexpr size_t kHeaderCountMax = 100;   // more: 400
constexpr size_t kHeadMax = 64 * 1024;    // larger: 400 (414 without a line end)
constexpr size_t kReservedDescriptors = 256;
// The first read of a request: one call takes a push of a few hundred
// values whole.
constexpr size_t kFirstRead = 64 * 1024;
constexpr size_t kIdleBufferMax = 16 * 1024;
// After an answer that closes the connection, what the client still sends
// is read and dropped for this long (at most kDrainMax bytes), so that it
// reads the answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainMax = 1u << 20;
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

std::chrono::steady_clock::duration Chrono(absl::Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      absl::ToChronoNanoseconds(d));
}

size_t DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 16;
  const size_t soft = static_cast<size_t>(rl.rlim_cur);
  return soft >= 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
}

std::string StatusHead(int status) {
  beast::string_view reason =
      bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head.append(reason.data(), reason.size());
  head += "\r\n";
  return head;
}

Answer Text(int status, std::string body) { return Answer{status, kText, std::move(body)}; }

}  // namespace

class Session;

// Every open connection by id, and the idle ones in the order they became
// idle (front: idle longest).
class ConnectionTable {
 public:
  explicit ConnectionTable(size_t cap) : cap_(cap) {}

  // Registers a connection. At the cap, the longest-idle connection is
  // handed back to be closed; when none is idle, the new one is refused.
  bool Add(uint64_t id, const std::shared_ptr<Session>& s, std::shared_ptr<Session>* victim) {
    absl::MutexLock lock(&mu_);
    if (entries_.size() >= cap_) {
      *victim = TakeLongestIdleLocked();
      if (*victim == nullptr) return false;
    }
    entries_[id].session = s;
    return true;
  }
  void Remove(uint64_t id) {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.idle) idle_.erase(it->second.idle_pos);
    entries_.erase(it);
  }
  void SetIdle(uint64_t id, bool idle) {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.idle == idle) return;
    it->second.idle = idle;
    if (idle) {
      it->second.idle_pos = idle_.insert(idle_.end(), id);
    } else {
      idle_.erase(it->second.idle_pos);
    }
  }
  std::shared_ptr<Session> TakeLongestIdle() {
    absl::MutexLock lock(&mu_);
    return TakeLongestIdleLocked();
  }
  std::vector<std::shared_ptr<Session>> All() {
    absl::MutexLock lock(&mu_);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [id, e] : entries_) {
      if (auto s = e.session.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  size_t Size() {
    absl::MutexLock lock(&mu_);
    return entries_.size();
  }
  size_t cap() const { return cap_; }

 private:
  struct Entry {
    std::weak_ptr<Session> session;
    bool idle = false;
    std::list<uint64_t>::iterator idle_pos;
  };

  std::shared_ptr<Session> TakeLongestIdleLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (!idle_.empty()) {
      auto it = entries_.find(idle_.front());
      idle_.pop_front();
      if (it == entries_.end()) continue;
      it->second.idle = false;
      if (auto s = it->second.session.lock()) return s;
    }
    return nullptr;
  }

  const size_t cap_;
  absl::Mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_ ABSL_GUARDED_BY(mu_);
  std::list<uint64_t> idle_ ABSL_GUARDED_BY(mu_);
};

struct Listener;

// One event loop: an io_context run by one thread of its own, so the steps
// of a connection never hop between threads.
struct Loop {
  Loop() : ioc(1), work(net::make_work_guard(ioc)) {
    // Asio opens a loop's epoll and eventfd descriptors with its first
    // socket; done here, so running out of descriptors later is an accept
    // error and not an exception.
    tcp::socket first(ioc);
  }
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread thread;
};

struct HttpServer::Impl {
  explicit Impl(const HttpServerOptions& o)
      : options(o),
        table(o.max_connections != 0 ? o.max_connections : DefaultMaxConnections()),
        pool(o.pool_threads, o.pool_queue, "http-pool") {
    size_t n = o.loop_threads;
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 2);
    for (size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  }

  void CloseSoon(const std::shared_ptr<Session>& s);
  // The loop of the next accepted connection, in turn.
  net::io_context& NextLoop() { return loops[next_loop.fetch_add(1) % loops.size()]->ioc; }

  const HttpServerOptions options;
  ConnectionTable table;                     // outlives the sessions the loops still hold
  std::vector<std::unique_ptr<Loop>> loops;  // [0] also runs the listeners and timers
  HandlerPool pool;
  std::atomic<size_t> next_loop{0};
  std::atomic<uint64_t> next_id{1};
  std::atomic<bool> stopping{false};
  std::atomic<size_t> accept_pauses{0};

  absl::Mutex mu;
  std::vector<std::shared_ptr<Listener>> listeners ABSL_GUARDED_BY(mu);
  bool listeners_closed ABSL_GUARDED_BY(mu) = false;
  bool stopped ABSL_GUARDED_BY(mu) = false;
};

// One listening socket and its accept steps, on the first loop.
struct Listener : std::enable_shared_from_this<Listener> {
  Listener(HttpServer::Impl* s, std::shared_ptr<const Router> r, ConnectionLimits l, std::string a)
      : server(s),
        router(std::move(r)),
        limits(l),
        addr(std::move(a)),
        acceptor(s->loops[0]->ioc),
        backoff_timer(acceptor.get_executor()) {}

  void Accept() {
    acceptor.async_accept(server->NextLoop(),
                          [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
                            self->OnAccept(ec, std::move(socket));
                          });
  }
  void OnAccept(const error_code& ec, tcp::socket socket);
  void Close() {
    error_code ignored;
    acceptor.close(ignored);
    backoff_timer.cancel();
  }

  HttpServer::Impl* const server;
  const std::shared_ptr<const Router> router;
  const ConnectionLimits limits;
  const std::string addr;
  tcp::acceptor acceptor;
  net::steady_timer backoff_timer;
  std::chrono::milliseconds backoff{0};
};

// One connection: reads a request, routes it, writes the answer, and waits
// for the next one. Every step runs on the connection's loop.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl* server, std::shared_ptr<Listener> listener, tcp::socket socket,
          uint64_t id, std::string remote)
      : server_(server),
        listener_(std::move(listener)),
        limits_(listener_->limits),
        stream_(std::move(socket)),
        idle_timer_(stream_.get_executor()),
        id_(id),
        remote_(std::move(remote)) {
    error_code ignored;
    stream_.socket().non_blocking(true, ignored);
  }
  ~Session() { server_->table.Remove(id_); }

  void Start() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->WaitRequest(); });
  }
  // Closes the connection; pending steps end. On the connection's loop.
  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_timer_.cancel();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }
  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  // Waits, as an idle connection, until the next request starts to arrive.
  void WaitRequest() {
    if (closed_) return;
    if (server_->stopping.load(std::memory_order_relaxed)) return Close();
    if (buffer_.size() > 0) return ReadHead();
    // An idle connection keeps a small buffer only.
    if (buffer_.capacity() > kIdleBufferMax) buffer_.shrink_to_fit();
    server_->table.SetIdle(id_, true);
    // A time-out that fires as the request arrives belongs to an earlier
    // wait and is ignored.
    const uint64_t wait = ++idle_waits_;
    idle_timer_.expires_after(Chrono(limits_.idle_timeout));
    idle_timer_.async_wait([self = shared_from_this(), wait](const error_code& ec) {
      if (!ec && wait == self->idle_waits_) self->Close();
    });
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](const error_code& ec) {
                                  ++self->idle_waits_;
                                  self->idle_timer_.cancel();
                                  self->server_->table.SetIdle(self->id_, false);
                                  if (ec) return self->Close();
                                  self->ReadArrived();
                                });
  }

  // Reads what has arrived in one call, usually the whole request, into
  // the loop's scratch space; the connection keeps only the bytes read.
  void ReadArrived() {
    static thread_local std::unique_ptr<char[]> scratch(new char[kFirstRead]);
    error_code ec;
    const size_t n = stream_.socket().read_some(net::buffer(scratch.get(), kFirstRead), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return WaitRequest();
    if (ec) return Close();
    buffer_.commit(net::buffer_copy(buffer_.prepare(n), net::buffer(scratch.get(), n)));
    ReadHead();
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeadMax));
    parser_->body_limit(limits_.body_max_bytes);
    // The whole head has usually arrived with the first bytes: parsed here,
    // without another turn of the loop.
    error_code ec;
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      const size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || n == 0) break;
    }
    if (ec || parser_->is_header_done()) return OnHead(ec);
    stream_.expires_after(Chrono(limits_.head_timeout));
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, size_t) { self->OnHead(ec); });
  }

  // An error of the request's form: the answer that refuses it, or nothing
  // when the connection just ends (time-out, reset, end of stream).
  std::optional<Answer> Refusal(const error_code& ec) {
    if (ec == bhttp::error::body_limit) return Text(413, "request body too large");
    if (ec == bhttp::error::header_limit) {
      // The parser takes the request line as soon as it is whole.
      if (parser_->get().target().empty()) return Text(414, "request line too long");
      return Text(400, "request head too large");
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      return std::nullopt;
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      return Text(400, "malformed request");
    }
    return std::nullopt;
  }

  void OnHead(const error_code& ec) {
    if (ec) {
      if (std::optional<Answer> a = Refusal(ec)) return Send(std::move(*a), false, true);
      return Close();
    }
    const auto& msg = parser_->get();
    if (msg.target().size() > kRequestLineMax) {
      return Send(Text(414, "request line too long"), false, true);
    }
    size_t fields = 0;
    for (const auto& f : msg) {
      if (++fields > kHeaderCountMax ||
          f.name_string().size() + f.value().size() + 2 > kHeaderLineMax) {
        return Send(Text(400, "request header too large"), false, true);
      }
    }
    // A body that arrived with the head is taken here too.
    error_code body_ec;
    while (!parser_->is_done() && buffer_.size() > 0) {
      const size_t n = parser_->put(buffer_.data(), body_ec);
      buffer_.consume(n);
      if (body_ec == bhttp::error::need_more) {
        body_ec = {};
        break;
      }
      if (body_ec || n == 0) break;
    }
    if (body_ec) {
      if (std::optional<Answer> a = Refusal(body_ec)) return Send(std::move(*a), false, true);
      return Close();
    }
    if (parser_->is_done()) return Dispatch();
    beast::string_view expect = msg[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(Chrono(limits_.write_timeout));
      net::async_write(stream_, net::buffer(kContinue, sizeof(kContinue) - 1),
                       [self = shared_from_this()](const error_code& wec, size_t) {
                         if (wec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(Chrono(limits_.body_timeout));
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (ec) {
                          if (std::optional<Answer> a = self->Refusal(ec)) {
                            return self->Send(std::move(*a), false, true);
                          }
                          return self->Close();
                        }
                        self->Dispatch();
                      });
  }

  void Dispatch() {
    bhttp::request<bhttp::string_body> msg = parser_->release();
    parser_.reset();
    const bool close = !msg.keep_alive();
    Request req;
    req.method.assign(msg.method_string().data(), msg.method_string().size());
    if (!ParseTarget(std::string_view(msg.target().data(), msg.target().size()), &req)) {
      return Send(Text(400, "malformed request target"), false, true);
    }
    req.body = std::move(msg.body());
    req.remote_addr = remote_;
    Router::Decision d = listener_->router->Decide(req);
    if (d.route == nullptr) return Send(std::move(*d.answer), d.head, close);
    if (d.route->runs == Runs::kOnLoop) return Send(RunHandler(*d.route, req), d.head, close);
    const Route* route = d.route;
    const bool head = d.head;
    const bool queued = server_->pool.TrySubmit(
        [self = shared_from_this(), route, head, close, req = std::move(req)]() mutable {
          Answer a = RunHandler(*route, req);
          net::post(self->executor(), [self, a = std::move(a), head, close]() mutable {
            self->Send(std::move(a), head, close);
          });
        });
    if (!queued) {
      Send(Text(503, "service unavailable: too many requests in progress"), head, close);
    }
  }

  // Writes `a` (only its head for HEAD), then waits for the next request or
  // ends the connection.
  void Send(Answer a, bool head_only, bool close) {
    if (closed_) return;
    close = close || server_->stopping.load(std::memory_order_relaxed);
    head_ = StatusHead(a.status);
    if (!a.content_type.empty()) head_ += "Content-Type: " + a.content_type + "\r\n";
    head_ += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (a.status == 405) head_ += "Allow: GET\r\n";
    if (close) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    body_ = head_only ? std::string() : std::move(a.body);
    const std::array<net::const_buffer, 2> out = {net::buffer(head_), net::buffer(body_)};
    stream_.expires_after(Chrono(limits_.write_timeout));
    net::async_write(stream_, out,
                     [self = shared_from_this(), close](const error_code& ec, size_t) {
                       std::string().swap(self->body_);
                       if (ec) return self->Close();
                       if (close) return self->Finish();
                       self->WaitRequest();
                     });
  }

  // Ends the connection after an answer that closes it: no more writes, and
  // what the client still sends is dropped for a moment before the close.
  void Finish() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    Drain();
  }
  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainMax) return self->Close();
                              self->Drain();
                            });
  }

  HttpServer::Impl* const server_;
  const std::shared_ptr<Listener> listener_;
  const ConnectionLimits limits_;
  beast::tcp_stream stream_;
  net::steady_timer idle_timer_;
  const uint64_t id_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string head_;
  std::string body_;
  uint64_t idle_waits_ = 0;
  size_t drained_ = 0;
  bool closed_ = false;
};

void HttpServer::Impl::CloseSoon(const std::shared_ptr<Session>& s) {
  net::post(s->executor(), [s] { s->Close(); });
}

void Listener::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    const int err = ec.value();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory: free the longest-idle connection and
      // try again after a pause that doubles up to a second.
      server->accept_pauses.fetch_add(1);
      if (auto victim = server->table.TakeLongestIdle()) server->CloseSoon(victim);
      backoff = backoff.count() == 0
                    ? kAcceptBackoffFirst
                    : std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
      if (backoff == kAcceptBackoffFirst) {
        ERRORF("[http][accept] %s: accept failed, err: %s; retrying", addr.c_str(),
               ec.message().c_str());
      }
      backoff_timer.expires_after(backoff);
      backoff_timer.async_wait([self = shared_from_this()](const error_code& wec) {
        if (!wec) self->Accept();
      });
      return;
    }
    // The connection failed before it was accepted (ECONNABORTED, ...).
    return Accept();
  }
  backoff = std::chrono::milliseconds(0);
  error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  const tcp::endpoint peer = socket.remote_endpoint(opt_ec);
  std::string remote = opt_ec ? std::string() : peer.address().to_string();
  const uint64_t id = server->next_id.fetch_add(1);
  auto session = std::make_shared<Session>(server, shared_from_this(), std::move(socket), id,
                                           std::move(remote));
  std::shared_ptr<Session> victim;
  if (server->table.Add(id, session, &victim)) {
    if (victim != nullptr) server->CloseSoon(victim);
    session->Start();
  } else {
    // At the cap with no idle connection to give way: refused. No step of
    // the new connection runs yet, so it is closed here.
    session->Close();
  }
  Accept();
}

std::string ListenError(const std::string& addr, int err) {
  std::string reason = err != 0 ? std::strerror(err) : "cannot listen";
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return "listen tcp " + addr + ": bind: " + reason;
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(options)) {
  for (auto& loop : impl_->loops) {
    loop->thread = std::thread([ioc = &loop->ioc] {
      ::pthread_setname_np(::pthread_self(), "http-loop");
      ioc->run();
    });
  }
}

HttpServer::~HttpServer() { Stop(); }

absl::StatusOr<int> HttpServer::Listen(const std::string& host, int port,
                                       std::shared_ptr<const Router> router,
                                       ConnectionLimits limits) {
  const std::string addr = host + ":" + std::to_string(port);
  error_code ec;
  const net::ip::address ip =
      host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(host, ec);
  if (ec) return absl::InvalidArgumentError(ListenError(addr, EINVAL));
  auto l = std::make_shared<Listener>(impl_.get(), std::move(router), limits, addr);
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  l->acceptor.open(ep.protocol(), ec);
  // SO_REUSEADDR only lets a restarted agent bind past connections in
  // TIME_WAIT; without SO_REUSEPORT a listening port stays exclusive.
  if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(SOMAXCONN, ec);
  if (ec) {
    const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
    return absl::UnavailableError(ListenError(addr, err));
  }
  const int bound = l->acceptor.local_endpoint(ec).port();
  {
    absl::MutexLock lock(&impl_->mu);
    if (impl_->listeners_closed)
      return absl::UnavailableError("listen tcp " + addr + ": server closed");
    impl_->listeners.push_back(l);
  }
  net::post(l->acceptor.get_executor(), [l] { l->Accept(); });
  return bound;
}

void HttpServer::RunAfter(absl::Duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<net::steady_timer>(impl_->loops[0]->ioc, Chrono(delay));
  timer->async_wait([timer, fn = std::move(fn), impl = impl_.get()](const error_code& ec) {
    if (!ec && !impl->stopping.load()) fn();
  });
}

void HttpServer::CloseListeners() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    absl::MutexLock lock(&impl_->mu);
    impl_->listeners_closed = true;
    listeners.swap(impl_->listeners);
  }
  if (listeners.empty()) return;
  struct Pending {
    std::atomic<size_t> left;
    absl::Notification done;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = listeners.size();
  for (auto& l : listeners) {
    net::post(l->acceptor.get_executor(), [l, pending] {
      l->Close();
      if (pending->left.fetch_sub(1) == 1) pending->done.Notify();
    });
  }
  // The loop never blocks, so this takes microseconds; the bound only keeps
  // a caller on its way out from waiting on a loop that is stuck.
  pending->done.WaitForNotificationWithTimeout(absl::Seconds(1));
}

void HttpServer::Stop() {
  {
    absl::MutexLock lock(&impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  CloseListeners();
  impl_->stopping = true;
  // Running handlers finish and post their answers, which are not sent.
  impl_->pool.Stop();
  for (const auto& s : impl_->table.All()) impl_->CloseSoon(s);
  for (auto& loop : impl_->loops) {
    loop->ioc.stop();
    loop->thread.join();
  }
  // Runs what is ready (the closes and the steps they end) on this thread,
  // so the sessions are released now; timers that have not fired are
  // dropped with the io_contexts.
  for (auto& loop : impl_->loops) {
    loop->ioc.restart();
    loop->ioc.poll();
  }
}

size_t HttpServer::OpenConnections() const { return impl_->table.Size(); }

size_t HttpServer::MaxConnections() const { return impl_->table.cap(); }

size_t HttpServer::AcceptPausesForTest() const { return impl_->accept_pauses.load(); }

}  // namespace agent::http
