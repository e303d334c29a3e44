// The ZooKeeper wrapper against a real server.
#include "zorvik/utils/zookeeper/zk_conn.h"

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/notification.h"
#include "re2/re2.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace agent::zookeeper {
namespace {

using agent::testing::WaitUntil;
using std::chrono::milliseconds;

// Exercises pooled ZooKeeper connections, node reads, child watches and session logging against
// one live server shared by the whole suite. Tests change nodes through the server helper and
// observe the effect through a connection from GetZkInstance or the WatchChannel that ChildrenW
// returns. Nodes are not removed between tests, so tests that create them use paths of their own.
// Options and the connection pool are shared state: SetUp installs the test timeouts, and TearDown
// empties the pool and puts default options back.
class ZkConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zk_ = new testing::ZkServer;
    ASSERT_TRUE(zk_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // server.
    ASSERT_NE(zk_, nullptr);
    SetZkOptionsForTest({milliseconds(3000), milliseconds(1000)});
  }
  void TearDown() override {
    // Runs even when a test left early on a failed ASSERT. A connection left in the pool would be
    // handed to the next test that uses the same connection string.
    ResetZkConnPoolForTest();
    SetZkOptionsForTest({});
  }
  static testing::ZkServer* zk_;
};
testing::ZkServer* ZkConnTest::zk_ = nullptr;

TEST_F(ZkConnTest, EmptyConnectionString) {
  auto conn = initZkConn("");
  EXPECT_EQ(conn.status().message(), "connection string is empty");
}

TEST_F(ZkConnTest, GivesUpWhenNothingListens) {
  SetZkOptionsForTest({milliseconds(3000), milliseconds(10)});
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  const std::string conn_str = "127.0.0.1:" + std::to_string(*port);
  auto conn = GetZkInstance(conn_str);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "connect zk server[\"[" + conn_str + "]\"] timeout 10s");
}

TEST_F(ZkConnTest, OneConnectionPerConnectionString) {
  // Two servers (the same one twice) make one pooled connection under the
  // whole string.
  const std::string conn_str = zk_->ConnectString() + "," + zk_->ConnectString();
  auto a = GetZkInstance(conn_str);
  ASSERT_TRUE(a.ok()) << a.status();
  auto b = GetZkInstance(conn_str);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  // The pool key is the string exactly as passed; the repeated address is not collapsed.
  EXPECT_EQ(*PooledConnStr(a->get()), conn_str);
  EXPECT_EQ((*a)->State(), ZkState::kHasSession);
}

TEST_F(ZkConnTest, ReadsNodesAndChildren) {
  // /read is never created on its own, so the helper has to make missing parents.
  ASSERT_TRUE(zk_->CreateNode("/read/x", "hello").ok());
  ASSERT_TRUE(zk_->CreateNode("/read/y", "").ok());
  auto conn = GetZkInstance(zk_->ConnectString());
  ASSERT_TRUE(conn.ok()) << conn.status();
  auto data = (*conn)->GetNode("/read/x");
  ASSERT_TRUE(data.ok()) << data.status();
  EXPECT_EQ(*data, "hello");
  // A node with no data is a successful read of an empty string, distinct from the missing node
  // below, which is NotFound.
  EXPECT_EQ(*(*conn)->GetNode("/read/y"), "");
  auto children = (*conn)->ListChildren("/read");
  ASSERT_TRUE(children.ok());
  EXPECT_EQ(children->size(), 2u);

  EXPECT_EQ((*conn)->GetNode("").status().message(), "Invalid Path");
  EXPECT_EQ((*conn)->ListChildren("").status().message(), "Invalid Path");
  EXPECT_TRUE(absl::IsNotFound((*conn)->GetNode("/read/missing").status()));
  EXPECT_FALSE((*conn)->ListChildren("/missing").ok());
}

TEST_F(ZkConnTest, LargeNodeDataIsReadWhole) {
  // 200 * 1024 is 204800 bytes, below ZooKeeper's default limit of about 1 MB. A read cut off at a
  // smaller buffer would show up as a shorter size.
  const std::string big(200 * 1024, 'z');
  ASSERT_TRUE(zk_->CreateNode("/big", big).ok());
  auto conn = GetZkInstance(zk_->ConnectString());
  ASSERT_TRUE(conn.ok());
  auto data = (*conn)->GetNode("/big");
  ASSERT_TRUE(data.ok()) << data.status();
  EXPECT_EQ(data->size(), big.size());
}

TEST_F(ZkConnTest, ChildWatchFiresOnce) {
  ASSERT_TRUE(zk_->CreateNode("/watched/a", "").ok());
  auto conn = GetZkInstance(zk_->ConnectString());
  ASSERT_TRUE(conn.ok());
  // The watch must be set before /watched/b is created, or there would be no change left to
  // report. The returned list holds bare child names, not full paths.
  auto watched = (*conn)->ChildrenW("/watched");
  ASSERT_TRUE(watched.ok()) << watched.status();
  EXPECT_EQ(watched->first, std::vector<std::string>{"a"});
  ASSERT_TRUE(zk_->CreateNode("/watched/b", "").ok());
  auto ev = watched->second->Wait();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, ZkEventType::kNodeChildrenChanged);
  // The event names the watched parent, not the child that was added.
  EXPECT_EQ(ev->path, "/watched");
  // One-shot: a second change is not delivered again.
  EXPECT_FALSE(watched->second->Deliver(ZkEvent{}));
}

TEST_F(ZkConnTest, ClosingEndsWatches) {
  ASSERT_TRUE(zk_->CreateNode("/closing/a", "").ok());
  // Declared outside the inner scope so that the channel outlives the connection that feeds it.
  std::shared_ptr<WatchChannel> channel;
  {
    auto conn = GetZkInstance(zk_->ConnectString());
    ASSERT_TRUE(conn.ok());
    auto watched = (*conn)->ChildrenW("/closing");
    ASSERT_TRUE(watched.ok());
    channel = watched->second;
    ResetZkConnPoolForTest();  // the pool lets go; `conn` is the last holder
  }
  auto ev = channel->Wait();
  ASSERT_TRUE(ev.has_value());
  // Closing arrives as a real event, whereas Cancel makes Wait return no value.
  EXPECT_EQ(ev->type, ZkEventType::kNotWatching);
}

TEST_F(ZkConnTest, ChildWatchCallsItsCallbackOnce) {
  ASSERT_TRUE(zk_->CreateNode("/called/a", "").ok());
  auto conn = GetZkInstance(zk_->ConnectString());
  ASSERT_TRUE(conn.ok());
  auto watched = (*conn)->ChildrenW("/called");
  ASSERT_TRUE(watched.ok()) << watched.status();
  // Atomic because the callback can run on a client thread while the test thread reads the count.
  std::atomic<int> calls{0};
  absl::Notification called;
  watched->second->OnDelivery([&] {
    ++calls;
    called.Notify();
  });
  ASSERT_TRUE(zk_->CreateNode("/called/b", "").ok());
  ASSERT_TRUE(called.WaitForNotificationWithTimeout(absl::Seconds(20)));
  ASSERT_TRUE(zk_->CreateNode("/called/c", "").ok());
  // The event can still be fetched after the callback has run, so the callback does not consume
  // it.
  auto ev = watched->second->Wait();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, ZkEventType::kNodeChildrenChanged);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ZkConnTest, CallbackSetLateRunsAtOnceAndCancelledNever) {
  struct Case {
    const char* name;
    bool deliver_first;
    bool cancel_first;
    int want_calls;
  };
  const Case cases[] = {
      {"set before the event", false, false, 1},
      {"set after the event", true, false, 1},
      {"cancelled before the event", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchChannel channel;
    int calls = 0;
    if (c.deliver_first) {
      ASSERT_TRUE(channel.Deliver(ZkEvent{}));
    }
    // In the second case the event is already stored, so the callback runs inside this call and
    // both later deliveries add nothing. In the first case the first later delivery runs it and
    // the second is ignored.
    channel.OnDelivery([&] { ++calls; });
    if (c.cancel_first) channel.Cancel();
    channel.Deliver(ZkEvent{});
    channel.Deliver(ZkEvent{});
    // Read with no waiting, so callbacks have to run synchronously within OnDelivery or Deliver.
    EXPECT_EQ(calls, c.want_calls);
  }
}

TEST_F(ZkConnTest, CancelWakesTheWaiter) {
  auto channel = std::make_shared<WatchChannel>();
  // Either thread may go first. If Cancel wins, Wait must still return empty, so cancellation has
  // to be remembered and not just signalled.
  std::thread waiter([&] { EXPECT_FALSE(channel->Wait().has_value()); });
  channel->Cancel();
  waiter.join();
}

TEST_F(ZkConnTest, ReadsRecoverAfterServerRestart) {
  ASSERT_TRUE(zk_->CreateNode("/restart/a", "v").ok());
  auto conn = GetZkInstance(zk_->ConnectString());
  ASSERT_TRUE(conn.ok());
  zk_->Stop();
  // The client notices the lost server asynchronously, so the state is polled before going on.
  ASSERT_TRUE(WaitUntil([&] { return (*conn)->State() == ZkState::kDisconnected; }));
  // A disconnected pooled connection is replaced; with the server down that
  // fails.
  SetZkOptionsForTest({milliseconds(3000), milliseconds(10)});
  EXPECT_FALSE((*conn)->ListChildren("/restart").ok());
  SetZkOptionsForTest({milliseconds(3000), milliseconds(1000)});
  ASSERT_TRUE(zk_->Start().ok());
  // The old connection reads again, through its own recovered session or a
  // new pooled one.
  absl::StatusOr<std::vector<std::string>> children;
  // Early attempts may fail while the server comes up. The result is kept outside the lambda so
  // that the last status can be printed on timeout.
  ASSERT_TRUE(WaitUntil([&] {
    children = (*conn)->ListChildren("/restart");
    return children.ok();
  })) << children.status();
  EXPECT_EQ(*children, std::vector<std::string>{"a"});
  auto again = GetZkInstance(zk_->ConnectString());
  ASSERT_TRUE(again.ok());
  // Getting "v" back also needs the server to keep its data across Stop and Start.
  EXPECT_EQ(*(*again)->GetNode("/restart/a"), "v");
}

// Lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // Copies the line, since the view points into the caller's text.
    if (absl::StrContains(line, part)) out.emplace_back(line);
  }
  return out;
}

TEST_F(ZkConnTest, SessionChangesAreLoggedOnceEachOutsideTheClientCap) {
  // Created before the connection so that the first "connected" line is captured too.
  testing::LogCapture log;
  // Long enough for the session to outlive the server's restart.
  SetZkOptionsForTest({milliseconds(8000), milliseconds(1000)});
  auto conn = GetZkInstance(zk_->ConnectString());
  ASSERT_TRUE(conn.ok());
  const std::string server = zk_->ConnectString();
  EXPECT_EQ((*conn)->ConnectedServer(), server);
  // A chatty client uses up its lines' budget while the server is away.
  zoo_set_debug_level(ZOO_LOG_LEVEL_DEBUG);
  zk_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return (*conn)->State() == ZkState::kDisconnected; }));
  // The server starts only after some client lines have been held back, so the reconnect line is
  // written once the budget has run out.
  ASSERT_TRUE(WaitUntil([] { return ClientLinesHeldBackForTest() > 0; }))
      << "the client logged too little to reach its cap";
  ASSERT_TRUE(zk_->Start().ok());
  // Stored instead of asserted directly, so that the debug level is lowered before a failure here
  // ends the test.
  const bool back =
      WaitUntil([&] { return !LinesWith(log.Text(), "[zookeeper][session] reconnected").empty(); },
                std::chrono::seconds(30));
  zoo_set_debug_level(ZOO_LOG_LEVEL_INFO);
  ASSERT_TRUE(back) << log.Text();
  EXPECT_EQ((*conn)->State(), ZkState::kHasSession);

  const std::string text = log.Text();
  // The bracketed prefix matters: "connected to server" alone would also match the "reconnected"
  // line.
  const auto connected = LinesWith(text, "[zookeeper][session] connected to server " + server);
  const auto lost = LinesWith(text, "[zookeeper][session] disconnected from server " + server);
  const auto regained = LinesWith(text, "[zookeeper][session] reconnected to server " + server);
  ASSERT_EQ(connected.size(), 1u) << text;
  ASSERT_EQ(lost.size(), 1u) << text;
  ASSERT_EQ(regained.size(), 1u) << text;
  // Three in total, so no session line of another kind or for another server slipped in.
  EXPECT_EQ(LinesWith(text, "[zookeeper][session]").size(), 3u) << text;
  // One session throughout.
  std::string session;
  ASSERT_TRUE(
      RE2::PartialMatch(connected[0], R"(, session (0x[0-9a-f]+), timeout \d+ ms)", &session))
      << connected[0];
  EXPECT_TRUE(absl::StrContains(lost[0], ", session " + session)) << lost[0];
  // The trailing comma keeps 0x1a2b from matching a longer id such as 0x1a2b3.
  EXPECT_TRUE(absl::StrContains(regained[0], ", session " + session + ",")) << regained[0];
  EXPECT_TRUE(absl::StrContains(connected[0], "[INFO]")) << connected[0];
  EXPECT_TRUE(absl::StrContains(lost[0], "[WARN]")) << lost[0];
  // A first connection is logged as INFO, but regaining a lost one is a WARN, like the loss
  // itself.
  EXPECT_TRUE(absl::StrContains(regained[0], "[WARN]")) << regained[0];
}

}  // namespace
}  // namespace agent::zookeeper
