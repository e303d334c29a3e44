// ZooKeeper access for the name service over the ZooKeeper C client
// (libzookeeper-mt): one `ZkConn` per session, a pool keyed by connection
// string (`ZkConnPool`), node reads with a reconnect path, and one-shot child
// watches delivered on a channel of their own. The C client's own log lines
// go to the agent's log, at most 30 a minute; each change of a session's
// state (connected, disconnected, reconnected, expired) is logged once,
// outside that cap. Everything here is safe from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "common/steady_cond_var.h"
#include "zorvik/log/logger.h"

typedef struct _zhandle zhandle_t;

namespace agent::zookeeper {

// Session states the wrapper distinguishes.
enum class ZkState {
  kUnknown,
  kDisconnected,
  kConnecting,
  kConnected,
  kHasSession,
  kExpired,
  kAuthFailed
};

// "StateHasSession", "StateDisconnected", ...
const char* StateName(ZkState state);

enum class ZkEventType {
  kSession,
  kNodeCreated,
  kNodeDeleted,
  kNodeDataChanged,
  kNodeChildrenChanged,
  kNotWatching
};

// One event of a watch.
struct ZkEvent {
  ZkEventType type = ZkEventType::kNotWatching;
  ZkState state = ZkState::kUnknown;
  std::string path;
  std::string err;     // empty: no error
  std::string server;  // connection string of the session
};

// "{EventNodeChildrenChanged StateHasSession /a/b <nil> 127.0.0.1:2181}".
std::string EventString(const ZkEvent& ev);

// One-shot delivery of a watch: the first event (children changed, node
// deleted, session expired) or the end of the stream when its connection
// closes. It reaches a thread blocked in Wait() and the callback set with
// OnDelivery(). Safe from any thread.
class WatchChannel {
 public:
  // Blocks until the event arrives or the stream ends (an event of type
  // kNotWatching); nullopt after Cancel().
  std::optional<ZkEvent> Wait();
  // Wakes Wait() with nullopt and ignores anything delivered later; a
  // callback under way has returned when Cancel() returns.
  void Cancel();
  // Delivers `ev` unless something was delivered already; false then.
  bool Deliver(ZkEvent ev);
  bool delivered() const;
  // Calls `fn` once the event is delivered (at once when it was already),
  // unless cancelled first. `fn` runs on the delivering thread (the
  // client's, or the one closing the connection) with the channel's lock
  // held: it must only hand the work on, and must not use the channel.
  void OnDelivery(std::function<void()> fn);

 private:
  // Wait() returns once this holds.
  bool DoneLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return cancelled_ || event_.has_value();
  }

  mutable absl::Mutex mu_;
  std::optional<ZkEvent> event_ ABSL_GUARDED_BY(mu_);
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> on_delivery_ ABSL_GUARDED_BY(mu_);
};

// Timing of connects; 3 s sessions and 1 s between connecting events unless
// a test shortens them.
struct ZkOptions {
  std::chrono::milliseconds session_timeout{3000};
  std::chrono::milliseconds connect_event_wait{1000};
};
void SetZkOptionsForTest(const ZkOptions& options);
// Client log lines the cap holds back right now (not yet reported).
int64_t ClientLinesHeldBackForTest();
ZkOptions GetZkOptions();

// The host list handed to the client: entries trimmed, empty ones dropped,
// ":2181" added to a host without a port, joined with ",".
std::string ServerHosts(const std::vector<std::string>& servers);

// One ZooKeeper session. Closed when the last reference goes away; open
// watches then end. Not copyable.
class ZkConn {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // Starts a session towards `servers` (host:port; a host without a port
  // gets 2181). Does not wait for it.
  static absl::StatusOr<std::shared_ptr<ZkConn>> Connect(const std::vector<std::string>& servers,
                                                         std::chrono::milliseconds session_timeout);

  ZkState State() const;
  // State() and the Unix second of the session event that set it (0: none
  // yet).
  std::pair<ZkState, int64_t> StateSince() const;

  // The next session event (the state it reports); when none arrives within
  // `wait`, the current state.
  ZkState NextSessionEvent(std::chrono::milliseconds wait);

  // Data of a node / names of its children. A disconnected connection reads
  // through the instance now pooled under its connection string.
  absl::StatusOr<std::string> GetNode(const std::string& path);
  absl::StatusOr<std::vector<std::string>> ListChildren(const std::string& path);

  // Children of `path` and a one-shot watch on them.
  absl::StatusOr<std::pair<std::vector<std::string>, std::shared_ptr<WatchChannel>>> ChildrenW(
      const std::string& path);

  // Ends the session now; later calls fail.
  void Close();

  const std::string& server() const { return server_; }
  // host:port of the server the session last connected to; "" before.
  std::string ConnectedServer() const;

 private:
  explicit ZkConn(std::string server);
  static void SessionWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  static void NodeWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  void OnSessionEvent(zhandle_t* zh, int state);
  // The log line of a change of the session's state, "" when the state was
  // reported already. Session lines bypass the cap of the client's lines.
  std::string sessionLine(zhandle_t* zh, ZkState state, log::Level* level)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::string> getNode(const std::string& path);
  absl::StatusOr<std::vector<std::string>> listChildren(const std::string& path);

  const std::string server_;  // host list given to the client, constant
  mutable absl::Mutex mu_;
  SteadyCondVar events_cv_;  // NextSessionEvent waits for events_ or the close
  zhandle_t* zh_ ABSL_GUARDED_BY(mu_) = nullptr;
  ZkState state_ ABSL_GUARDED_BY(mu_) = ZkState::kConnecting;
  bool had_session_ ABSL_GUARDED_BY(mu_) = false;
  int64_t state_since_ ABSL_GUARDED_BY(mu_) = 0;
  ZkState logged_state_ ABSL_GUARDED_BY(mu_) = ZkState::kConnecting;  // last one logged
  std::string connected_server_ ABSL_GUARDED_BY(mu_);
  std::deque<ZkState> events_ ABSL_GUARDED_BY(mu_);
  // Channels the C client may still call into; they live as long as the
  // handle does.
  std::vector<std::shared_ptr<WatchChannel>> watches_ ABSL_GUARDED_BY(mu_);
};

using ZkConnPtr = std::shared_ptr<ZkConn>;

// The pooled connection for `conn_str` when its state is usable, otherwise a
// new one from initZkConn. A connection replaced in the pool is closed once
// its last user lets go; its watches then end, so their tasks read again
// through the new one.
absl::StatusOr<ZkConnPtr> GetZkInstance(const std::string& conn_str);

// Opens a connection, waits for its session and pools it under `conn_str`.
absl::StatusOr<ZkConnPtr> initZkConn(const std::string& conn_str);

// The connection pooled under `conn_str`, without connecting; NotFound when
// none is.
absl::StatusOr<ZkConnPtr> PooledZkConn(const std::string& conn_str);

// The connection string `conn` is pooled under; NotFound when none.
absl::StatusOr<std::string> PooledConnStr(const ZkConn* conn);

// Drops every pooled connection (each closes once unused).
void ResetZkConnPoolForTest();

}  // namespace agent::zookeeper
