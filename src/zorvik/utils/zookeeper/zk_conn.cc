#include "zorvik/utils/zookeeper/zk_conn.h"

#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>  // std::call_once

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "zorvik/log/logger.h"

namespace agent::zookeeper {
namespace {

// The colon is part of the text, so ServerHosts can append it to a bare host as it stands.
constexpr char kDefaultPort[] = ":2181";
// Size of the first read in getNode; a larger node costs a second read with a buffer of its exact
// size.
constexpr size_t kInitialDataBuffer = 64 * 1024;

// While a server is unreachable the client retries several times a second
// and logs each attempt; at most kClientLogBurst of its lines per minute
// reach the agent's log, the rest are counted.
constexpr int kClientLogBurst = 30;
constexpr auto kClientLogWindow = std::chrono::seconds(60);

ABSL_CONST_INIT absl::Mutex client_log_mu(absl::kConstInit);
// Client lines held back since the last one written.
int64_t held_back ABSL_GUARDED_BY(client_log_mu) = 0;

// True when a client line may be written now; `dropped` gets the number of
// lines held back since the last one written.
bool ClientLogAllowed(int64_t* dropped) {
  static std::chrono::steady_clock::time_point window_start ABSL_GUARDED_BY(client_log_mu);
  static int in_window ABSL_GUARDED_BY(client_log_mu) = 0;
  absl::MutexLock lock(&client_log_mu);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start >= kClientLogWindow) {
    window_start = now;
    in_window = 0;
  }
  if (in_window >= kClientLogBurst) {
    ++held_back;
    return false;
  }
  ++in_window;
  *dropped = held_back;
  held_back = 0;
  return true;
}

// The C client's own log lines: "<time>:<pid>(<tid>):ZOO_INFO@<func>@<line>:
// <text>". Routed into the agent's log at the matching level.
void ClientLog(const char* message) {
  if (message == nullptr) return;
  int64_t dropped = 0;
  // The limit is applied before the level is looked at, so a line that log::Enabled turns down
  // later has still used one of the window's places.
  if (!ClientLogAllowed(&dropped)) return;
  if (dropped > 0) {
    log::Write(log::kWarn,
               absl::StrCat("[zookeeper][client] ", dropped, " client log lines were left out\n"));
  }
  // The view points into the client's buffer, which is only used during this call. Trailing line
  // ends are cut because the write below adds exactly one.
  std::string_view text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Lines with none of the tags below, ZOO_INFO ones among them, stay at info. The tags are
  // matched with their colon and at sign so that the bare word in a message's text does not change
  // the level.
  log::Level level = log::kInfo;
  if (text.find(":ZOO_ERROR@") != std::string_view::npos) {
    level = log::kError;
  } else if (text.find(":ZOO_WARN@") != std::string_view::npos) {
    level = log::kWarn;
  } else if (text.find(":ZOO_DEBUG@") != std::string_view::npos) {
    level = log::kDebug;
  }
  if (!log::Enabled(level)) return;
  log::Write(level, absl::StrCat("[zookeeper][client] ", std::string(text), "\n"));
}

// Lines the C client writes without a handle go through this stream.
ssize_t StreamWrite(void*, const char* buf, size_t size) {
  // `buf` has no terminating zero, and ClientLog needs one; the copy supplies it.
  std::string line(buf, size);
  ClientLog(line.c_str());
  // The whole size is reported as written even when the line was held back, since a smaller number
  // would look like a write error to stdio.
  return static_cast<ssize_t>(size);
}

// The log stream is global to the C client, so it is set once per process, before the first handle
// is made. The FILE is never closed because the client keeps writing to it.
void RouteClientLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    cookie_io_functions_t io{};
    io.write = StreamWrite;
    FILE* stream = fopencookie(nullptr, "w", io);
    // If no stream can be made, the client keeps its default one and only lines written through a
    // handle's callback reach the agent's log.
    if (stream != nullptr) {
      // Line buffering passes each line on when it ends; with full buffering lines would wait
      // until the buffer filled.
      setvbuf(stream, nullptr, _IOLBF, 0);
      zoo_set_log_stream(stream);
    }
  });
}

// `had_session` decides how a connecting state reads: false gives kConnecting, on which initZkConn
// keeps waiting, and true gives kDisconnected, which makes GetZkInstance replace the connection.
ZkState MapState(int state, bool had_session) {
  if (state == ZOO_CONNECTED_STATE) return ZkState::kHasSession;
  if (state == ZOO_READONLY_STATE) return ZkState::kConnected;
  if (state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE ||
      state == ZOO_NOTCONNECTED_STATE || state == 0) {
    // The client reports "connecting" again only when a session's
    // connection was lost.
    return had_session ? ZkState::kDisconnected : ZkState::kConnecting;
  }
  if (state == ZOO_EXPIRED_SESSION_STATE) return ZkState::kExpired;
  if (state == ZOO_AUTH_FAILED_STATE) return ZkState::kAuthFailed;
  return ZkState::kUnknown;
}

// The client declares its event and state codes as extern variables, not constant expressions, so
// they cannot be case labels; hence the chain of comparisons here and in MapState.
ZkEventType MapEventType(int type) {
  if (type == ZOO_CREATED_EVENT) return ZkEventType::kNodeCreated;
  if (type == ZOO_DELETED_EVENT) return ZkEventType::kNodeDeleted;
  if (type == ZOO_CHANGED_EVENT) return ZkEventType::kNodeDataChanged;
  if (type == ZOO_CHILD_EVENT) return ZkEventType::kNodeChildrenChanged;
  if (type == ZOO_SESSION_EVENT) return ZkEventType::kSession;
  return ZkEventType::kNotWatching;
}

const char* EventTypeName(ZkEventType type) {
  switch (type) {
    case ZkEventType::kSession:
      return "EventSession";
    case ZkEventType::kNodeCreated:
      return "EventNodeCreated";
    case ZkEventType::kNodeDeleted:
      return "EventNodeDeleted";
    case ZkEventType::kNodeDataChanged:
      return "EventNodeDataChanged";
    case ZkEventType::kNodeChildrenChanged:
      return "EventNodeChildrenChanged";
    case ZkEventType::kNotWatching:
      return "EventNotWatching";
  }
  return "Unknown";
}

// Callers can tell a missing node (NotFound) and a bad argument from the rest. Every other code,
// such as a lost connection or an expired session, becomes Unavailable.
absl::Status ZkError(int rc) {
  const std::string msg = zerror(rc);
  if (rc == ZNONODE) return absl::NotFoundError(msg);
  if (rc == ZBADARGUMENTS) return absl::InvalidArgumentError(msg);
  return absl::UnavailableError(msg);
}

// The options have a mutex of their own, so reading them does not wait for a lookup that holds
// `mu` while it asks a connection for its state.
struct Pool {
  absl::Mutex mu;
  std::map<std::string, ZkConnPtr> conns ABSL_GUARDED_BY(mu);
  absl::Mutex options_mu;
  ZkOptions options ABSL_GUARDED_BY(options_mu);
};

// Allocated once and never destroyed, so threads still running at process exit can use the pool
// and no session is closed during static destruction.
Pool& ZkConnPool() {
  static Pool* pool = new Pool;
  return *pool;
}

// A pooled connection that lost its server reports kDisconnected, not kConnecting, because it had
// a session before; it therefore fails this test and is replaced at the next lookup.
bool Usable(ZkState s) {
  return s != ZkState::kUnknown && s != ZkState::kDisconnected && s != ZkState::kExpired &&
         s != ZkState::kAuthFailed;
}

}  // namespace

const char* StateName(ZkState state) {
  switch (state) {
    case ZkState::kUnknown:
      return "StateUnknown";
    case ZkState::kDisconnected:
      return "StateDisconnected";
    case ZkState::kConnecting:
      return "StateConnecting";
    case ZkState::kConnected:
      return "StateConnected";
    case ZkState::kHasSession:
      return "StateHasSession";
    case ZkState::kExpired:
      return "StateExpired";
    case ZkState::kAuthFailed:
      return "StateAuthFailed";
  }
  return "unknown state";
}

std::string EventString(const ZkEvent& ev) {
  return absl::StrCat("{", EventTypeName(ev.type), " ", StateName(ev.state), " ", ev.path, " ",
                      ev.err.empty() ? "<nil>" : ev.err, " ", ev.server, "}");
}

std::optional<ZkEvent> WatchChannel::Wait() {
  absl::MutexLock lock(&mu_);
  // Await tests the condition again whenever mu_ is released, so Deliver and Cancel need no
  // explicit signal.
  mu_.Await(absl::Condition(this, &WatchChannel::DoneLocked));
  // Cancellation is tested first: after Cancel() the result is nullopt even when an event had
  // arrived. Without it the event is copied out and stays, so a second Wait() returns it again.
  if (cancelled_) return std::nullopt;
  return event_;
}

// Deliver runs the callback with mu_ held, so taking the lock here waits for a callback under way.
// Dropping the function also frees what it captured.
void WatchChannel::Cancel() {
  absl::MutexLock lock(&mu_);
  cancelled_ = true;
  on_delivery_ = nullptr;
}

bool WatchChannel::Deliver(ZkEvent ev) {
  absl::MutexLock lock(&mu_);
  // The first event wins. The closing event that Close() sends to every channel is thus ignored by
  // one whose node event already fired.
  if (event_.has_value() || cancelled_) return false;
  event_ = std::move(ev);
  if (on_delivery_) on_delivery_();
  return true;
}

// The check for an event and the storing of `fn` happen under the lock Deliver uses, so no event
// can slip between them: `fn` is either stored before the delivery or called here. A later call
// replaces a stored function.
void WatchChannel::OnDelivery(std::function<void()> fn) {
  absl::MutexLock lock(&mu_);
  if (cancelled_) return;
  if (event_.has_value()) {
    fn();
    return;
  }
  on_delivery_ = std::move(fn);
}

bool WatchChannel::delivered() const {
  absl::MutexLock lock(&mu_);
  return event_.has_value();
}

int64_t ClientLinesHeldBackForTest() {
  absl::MutexLock lock(&client_log_mu);
  return held_back;
}

void SetZkOptionsForTest(const ZkOptions& options) {
  Pool& pool = ZkConnPool();
  absl::MutexLock lock(&pool.options_mu);
  pool.options = options;
}

// Returns a copy, so a connect under way keeps the timing it started with when a test changes the
// options.
ZkOptions GetZkOptions() {
  Pool& pool = ZkConnPool();
  absl::MutexLock lock(&pool.options_mu);
  return pool.options;
}

// {" zk1 ", "", "[::1]", "zk2:2182"} gives "zk1:2181,[::1]:2181,zk2:2182". When nothing but blanks
// is given the result is empty, which Connect rejects.
std::string ServerHosts(const std::vector<std::string>& servers) {
  std::vector<std::string> hosts;
  for (const auto& s : servers) {
    std::string host(absl::StripAsciiWhitespace(s));
    if (host.empty()) continue;
    // "host" and "[v6]" get the standard client port.
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos || (host.front() == '[' && host.back() == ']')) {
      host += kDefaultPort;
    }
    hosts.push_back(std::move(host));
  }
  return absl::StrJoin(hosts, ",");
}

ZkConn::ZkConn(std::string server) : server_(std::move(server)) {}

// The client's threads hold a raw pointer to this object, so the handle must be closed before the
// members go away.
ZkConn::~ZkConn() { Close(); }

namespace {
constexpr int kResolutionDelayMs = 60 * 1000;
}  // namespace

absl::StatusOr<ZkConnPtr> ZkConn::Connect(const std::vector<std::string>& servers,
                                          std::chrono::milliseconds session_timeout) {
  RouteClientLog();
  std::string hosts = ServerHosts(servers);
  if (hosts.empty()) return absl::InvalidArgumentError("no server");
  ZkConnPtr conn(new ZkConn(std::move(hosts)));
  // Held across the init call: a session event that arrives at once waits in OnSessionEvent until
  // zh_ is set. The lock is declared after `conn`, so on a failed return it is released before the
  // destructor runs Close(), which takes mu_ again.
  absl::MutexLock lock(&conn->mu_);
  // Cleared so that an error left by an earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  conn->zh_ =
      zookeeper_init2(conn->server_.c_str(), &ZkConn::SessionWatcher,
                      static_cast<int>(session_timeout.count()), nullptr, conn.get(), 0, ClientLog);
  if (conn->zh_ == nullptr) {
    return absl::UnavailableError(errno != 0 ? std::strerror(errno) : "zookeeper_init failed");
  }
  // Without a delay the client resolves its server list again on every
  // poll of its I/O thread (a netlink dump and reads of /dev/urandom each
  // time); once a minute is enough for a list that changes by redeploy. A
  // lost connection still resolves at once.
  zoo_set_servers_resolution_delay(conn->zh_, kResolutionDelayMs);
  return conn;
}

void ZkConn::SessionWatcher(zhandle_t* zh, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  static_cast<ZkConn*>(ctx)->OnSessionEvent(zh, state);
}

void ZkConn::OnSessionEvent(zhandle_t* zh, int state) {
  log::Level level = log::kInfo;
  std::string line;
  {
    absl::MutexLock lock(&mu_);
    const ZkState mapped = MapState(state, had_session_);
    if (mapped == ZkState::kHasSession || mapped == ZkState::kConnected) had_session_ = true;
    state_ = mapped;
    state_since_ = absl::ToUnixSeconds(absl::Now());
    events_.push_back(mapped);
    events_cv_.SignalAll();
    // A session this process closes itself is not reported.
    if (zh_ != nullptr) line = sessionLine(zh, mapped, &level);
  }
  if (!line.empty()) log::Write(level, line);
}

std::string ZkConn::sessionLine(zhandle_t* zh, ZkState state, log::Level* level) {
  const bool connected = state == ZkState::kHasSession || state == ZkState::kConnected;
  const bool was_connected =
      logged_state_ == ZkState::kHasSession || logged_state_ == ZkState::kConnected;
  if (state == logged_state_ || (connected && was_connected)) return "";
  const clientid_t* id = zoo_client_id(zh);
  const std::string session =
      absl::StrFormat("0x%x", id != nullptr ? static_cast<uint64_t>(id->client_id) : 0);
  std::string line;
  if (connected) {
    // The client formats the address into a buffer of its own: copied at
    // once, right after the connection that set it.
    const char* current = zoo_get_current_server(zh);
    connected_server_ = current != nullptr ? current : "";
    *level = logged_state_ == ZkState::kConnecting ? log::kInfo : log::kWarn;
    line = absl::StrCat("[zookeeper][session] ",
                        logged_state_ == ZkState::kConnecting ? "connected" : "reconnected",
                        " to server ", connected_server_, ", session ", session, ", timeout ",
                        zoo_recv_timeout(zh), " ms\n");
  } else if (state == ZkState::kDisconnected) {
    *level = log::kWarn;
    line = absl::StrCat("[zookeeper][session] disconnected from server ", connected_server_,
                        ", session ", session, "\n");
  } else if (state == ZkState::kExpired) {
    *level = log::kError;
    line = absl::StrCat("[zookeeper][session] expired, session ", session, ", servers ", server_,
                        "\n");
  } else if (state == ZkState::kAuthFailed) {
    *level = log::kError;
    line = absl::StrCat("[zookeeper][session] authentication failed, session ", session,
                        ", servers ", server_, "\n");
  } else {
    return "";
  }
  logged_state_ = state;
  return line;
}

std::string ZkConn::ConnectedServer() const {
  absl::MutexLock lock(&mu_);
  return connected_server_;
}

void ZkConn::NodeWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
  // The context is a raw pointer to a channel; watches_ keeps the channel alive until it has been
  // delivered to or the handle is closed.
  auto* channel = static_cast<WatchChannel*>(ctx);
  if (channel == nullptr) return;
  if (type == ZOO_SESSION_EVENT && state != ZOO_EXPIRED_SESSION_STATE &&
      state != ZOO_AUTH_FAILED_STATE) {
    // Connection lost or regained: the client keeps the watch and restores
    // it with the session, so this is not the watch's event.
    return;
  }
  ZkEvent ev;
  ev.type = MapEventType(type);
  ev.state = MapState(state, true);
  ev.path = path != nullptr ? path : "";
  // Expiry and failed authentication end the watch for good. The event then has type kSession and
  // a non-empty `err`, so a reader can tell it from a change of the node.
  if (type == ZOO_SESSION_EVENT)
    ev.err = state == ZOO_EXPIRED_SESSION_STATE ? "zk: session has been expired by the server"
                                                : "zk: authentication failed";
  channel->Deliver(std::move(ev));
}

ZkState ZkConn::State() const {
  absl::MutexLock lock(&mu_);
  // Close() takes zh_ out under mu_ before it closes the handle, so a non-null handle is valid for
  // as long as this lock is held.
  if (zh_ == nullptr) return ZkState::kDisconnected;
  const int raw = zoo_state(zh_);
  // These two final states are read from the handle itself, so they show even before their session
  // event has been processed. Other states come from the last event.
  if (raw == ZOO_EXPIRED_SESSION_STATE) return ZkState::kExpired;
  if (raw == ZOO_AUTH_FAILED_STATE) return ZkState::kAuthFailed;
  return state_;
}

std::pair<ZkState, int64_t> ZkConn::StateSince() const {
  const ZkState state = State();
  absl::MutexLock lock(&mu_);
  return {state, state_since_};
}

ZkState ZkConn::NextSessionEvent(std::chrono::milliseconds wait) {
  absl::MutexLock lock(&mu_);
  // A close ends the wait too. States already queued are still handed out first, even after the
  // close; with a wait of zero this only polls.
  events_cv_.WaitFor(&mu_, wait, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !events_.empty() || zh_ == nullptr;
  });
  if (!events_.empty()) {
    const ZkState s = events_.front();
    events_.pop_front();
    return s;
  }
  return zh_ == nullptr ? ZkState::kDisconnected : state_;
}

void ZkConn::Close() {
  zhandle_t* zh = nullptr;
  std::vector<std::shared_ptr<WatchChannel>> watches;
  {
    absl::MutexLock lock(&mu_);
    // The handle is taken out under the lock but closed without it: zookeeper_close joins the
    // client's threads, and one of them may be waiting for mu_ in OnSessionEvent. A second Close()
    // finds a null handle and no watches.
    zh = zh_;
    zh_ = nullptr;
    // The local list keeps the channels alive until the client's threads have ended, as these
    // still hold raw pointers to them.
    watches.swap(watches_);
    events_cv_.SignalAll();
  }
  // Closing joins the client's threads: no callback runs after this.
  if (zh != nullptr) zookeeper_close(zh);
  for (auto& w : watches) {
    ZkEvent ev;
    ev.type = ZkEventType::kNotWatching;
    ev.state = ZkState::kDisconnected;
    ev.err = "zk: zookeeper is closing";
    ev.server = server_;
    // Runs a channel's OnDelivery callback on this thread, with mu_ free.
    w->Deliver(std::move(ev));
  }
}

absl::StatusOr<std::string> ZkConn::getNode(const std::string& path) {
  zhandle_t* zh = nullptr;
  {
    absl::MutexLock lock(&mu_);
    zh = zh_;
  }
  // The handle stays valid while this call runs: Close() is only reached
  // when no caller holds the connection, or by the owner itself.
  if (zh == nullptr) return absl::UnavailableError("zk: zookeeper is closing");
  std::string buf(kInitialDataBuffer, '\0');
  // A node of 100000 bytes fills the 65536 byte buffer, and its stat gives the full length; the
  // second pass reads it whole. If the node outgrew that buffer in between, the read fails rather
  // than return cut-off data.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // `len` goes in as the buffer's size and comes back as the bytes copied, or -1 for a node
    // without data, which is returned as an empty string.
    int len = static_cast<int>(buf.size());
    struct Stat stat {};
    const int rc = zoo_get(zh, path.c_str(), 0, buf.data(), &len, &stat);
    if (rc != ZOK) return ZkError(rc);
    if (stat.dataLength <= static_cast<int32_t>(buf.size())) {
      buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
      return buf;
    }
    buf.assign(static_cast<size_t>(stat.dataLength), '\0');
  }
  return absl::DataLossError("zk: node data keeps growing");
}

absl::StatusOr<std::vector<std::string>> ZkConn::listChildren(const std::string& path) {
  zhandle_t* zh = nullptr;
  {
    absl::MutexLock lock(&mu_);
    zh = zh_;
  }
  if (zh == nullptr) return absl::UnavailableError("zk: zookeeper is closing");
  String_vector sv{};
  const int rc = zoo_get_children(zh, path.c_str(), 0, &sv);
  if (rc != ZOK) return ZkError(rc);
  // The names are copied before the client's vector is freed, since that frees the strings as
  // well.
  std::vector<std::string> out(sv.data, sv.data + sv.count);
  deallocate_String_vector(&sv);
  return out;
}

absl::StatusOr<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  // Only a disconnected or closed connection is rerouted; an expired one goes to its own handle
  // and the error is returned. The caller must hold its own reference, because the reroute can
  // drop the pool's.
  if (State() != ZkState::kDisconnected) return getNode(path);
  // The search is by address, so it succeeds while this object still holds its slot; otherwise
  // NotFound is returned.
  auto conn_str = PooledConnStr(this);
  if (!conn_str.ok()) return conn_str.status();
  auto conn = GetZkInstance(*conn_str);
  if (!conn.ok()) return conn.status();
  // Calls the plain read, not GetNode, so a read is rerouted at most once.
  return (*conn)->getNode(path);
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  // The same reroute as in GetNode, with the same conditions.
  if (State() != ZkState::kDisconnected) return listChildren(path);
  auto conn_str = PooledConnStr(this);
  if (!conn_str.ok()) return conn_str.status();
  auto conn = GetZkInstance(*conn_str);
  if (!conn.ok()) return conn.status();
  return (*conn)->listChildren(path);
}

absl::StatusOr<std::pair<std::vector<std::string>, std::shared_ptr<WatchChannel>>>
ZkConn::ChildrenW(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  auto channel = std::make_shared<WatchChannel>();
  zhandle_t* zh = nullptr;
  {
    absl::MutexLock lock(&mu_);
    if (zh_ == nullptr) return absl::UnavailableError("zk: zookeeper is closing");
    // The handle is copied so that mu_ is free during the server round trip below. The pruning
    // takes each channel's lock under mu_, so an OnDelivery callback must not call into the
    // connection. Cancelled channels without an event stay listed, as the client may still call
    // them.
    zh = zh_;
    // Channels whose node event fired are no longer known to the client.
    std::erase_if(watches_, [](const std::shared_ptr<WatchChannel>& w) { return w->delivered(); });
    // Stored before the watch is set, because the client may fire it before the call below
    // returns.
    watches_.push_back(channel);
  }
  String_vector sv{};
  const int rc = zoo_wget_children(zh, path.c_str(), &ZkConn::NodeWatcher, channel.get(), &sv);
  if (rc != ZOK) return ZkError(rc);
  std::vector<std::string> out(sv.data, sv.data + sv.count);
  deallocate_String_vector(&sv);
  return std::make_pair(std::move(out), std::move(channel));
}

absl::StatusOr<ZkConnPtr> PooledZkConn(const std::string& conn_str) {
  Pool& pool = ZkConnPool();
  absl::MutexLock lock(&pool.mu);
  auto it = pool.conns.find(conn_str);
  if (it == pool.conns.end()) return absl::NotFoundError("no connection to " + conn_str);
  return it->second;
}

absl::StatusOr<std::string> PooledConnStr(const ZkConn* conn) {
  Pool& pool = ZkConnPool();
  absl::MutexLock lock(&pool.mu);
  for (const auto& [key, c] : pool.conns) {
    // `conn` is only compared, never dereferenced.
    if (c.get() == conn) return key;
  }
  return absl::NotFoundError("get connstr fail, conn is Invalid");
}

absl::StatusOr<ZkConnPtr> GetZkInstance(const std::string& conn_str) {
  {
    Pool& pool = ZkConnPool();
    absl::MutexLock lock(&pool.mu);
    auto it = pool.conns.find(conn_str);
    if (it != pool.conns.end() && Usable(it->second->State())) return it->second;
  }
  // The pool's mutex is free while the new session is awaited, so lookups of other strings go on.
  // Two threads may then open a connection for the same string; the later one takes the slot, and
  // the earlier closes when its last user lets go.
  return initZkConn(conn_str);
}

absl::StatusOr<ZkConnPtr> initZkConn(const std::string& conn_str) {
  if (conn_str.empty()) {
    ERRORF("connect zk server failed:connection string is empty");
    return absl::InvalidArgumentError("connection string is empty");
  }
  const std::vector<std::string> servers = absl::StrSplit(conn_str, ',');
  const std::string list = absl::StrCat("[", absl::StrJoin(servers, " "), "]");
  const ZkOptions options = GetZkOptions();
  auto conn = ZkConn::Connect(servers, options.session_timeout);
  if (!conn.ok()) {
    ERRORF("connect zk server[\"%s\"] failed:%s", list.c_str(),
           std::string(conn.status().message()).c_str());
    return conn.status();
  }
  // Round 0 takes the state at hand without waiting; later rounds wait up to connect_event_wait
  // for an event. The tenth kConnecting answer gives up, and any other state ends the loop at
  // once.
  for (int count = 0;; ++count) {
    const ZkState state = (*conn)->NextSessionEvent(count == 0 ? std::chrono::milliseconds(0)
                                                               : options.connect_event_wait);
    switch (state) {
      case ZkState::kConnecting:
        if (count == 9) {
          (*conn)->Close();
          ERRORF("connect zk server:[\"%s\"] timeout 10s", list.c_str());
          return absl::DeadlineExceededError(
              absl::StrCat("connect zk server[\"", list, "\"] timeout 10s"));
        }
        continue;
      case ZkState::kConnected:
      case ZkState::kHasSession: {
        ZkConnPtr replaced;  // closes once unused, outside the pool mutex
        {
          Pool& pool = ZkConnPool();
          absl::MutexLock lock(&pool.mu);
          // For a new string this creates an empty slot, and `replaced` is then null. Otherwise it
          // receives the old connection, whose close joins threads and runs callbacks; under the
          // mutex every lookup would wait for that.
          ZkConnPtr& slot = pool.conns[conn_str];
          replaced = std::move(slot);
          slot = *conn;
        }
        return *conn;
      }
      // On this and the following failures `conn` is the only reference, so returning closes the
      // session that was never pooled.
      case ZkState::kDisconnected:
        ERRORF("connect zk server:[\"%s\"] failed:%s", list.c_str(), "session disconnected");
        return absl::UnavailableError(absl::StrCat("connect zk server[\"", list, "\"] failed"));
      default: {
        const std::string msg = absl::StrCat("connect zk server:[\"", list, "\"] failed, state [\"",
                                             StateName(state), "\"]");
        ERRORF("%s", msg.c_str());
        return absl::UnavailableError(msg);
      }
    }
  }
}

void ResetZkConnPoolForTest() {
  // Declared outside the locked block, so the connections are released after the mutex is.
  std::map<std::string, ZkConnPtr> old;
  {
    Pool& pool = ZkConnPool();
    absl::MutexLock lock(&pool.mu);
    old.swap(pool.conns);
  }
}

}  // namespace agent::zookeeper
