// Service discovery against a real ZooKeeper: reading directories, watches,
// start-up with the server down, restart of the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "absl/synchronization/notification.h"
#include "config/config.h"
#include "ns/name_service.h"
#include "support/agent_suite.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/zk_server.h"
#include "zorvik/log/logger.h"
#include "zorvik/utils/nameservice/name_container.h"
#include "zorvik/utils/nameservice/name_fetch.h"
#include "zorvik/utils/zookeeper/zk_conn.h"

namespace agent {
namespace {

using agent::testing::WaitUntil;
using nameservice::GetAllServiceAddr;
using std::chrono::milliseconds;
using Addrs = std::set<std::string>;

// Both fields are set because the message requires them; the log text expected further down names
// "port" as a required field. A node that lacks one has to be built with SerializePartialAsString
// instead.
std::string NodeData(const std::string& ip, uint32_t port) {
  nameservice::NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n.SerializeAsString();
}

// Turns a failed lookup into an empty set, so a WaitUntil that compares against expected addresses
// just keeps polling while the name can't be resolved. Tests that care why it failed read the
// status of GetAllServiceAddr directly. The set also makes comparisons independent of the order of
// the children.
Addrs AddrsOf(const std::string& short_name) {
  auto addrs = GetAllServiceAddr(short_name);
  return addrs.ok() ? *addrs : Addrs{};
}

// Reads the file again from the start on each call, which lets LogHas poll for lines written since
// the last look. A file that can't be opened gives an empty string.
std::string LogText() {
  std::ifstream in(log::CurrentFileForTest());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of this process's threads that start with `prefix`.
std::vector<std::string> ThreadsNamed(const std::string& prefix) {
  std::vector<std::string> out;
  // Linux lists each thread of the process as a directory here, and its comm file holds the thread
  // name cut to 15 characters, so the match is on a prefix and not on the full name.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testing::ReadFileText(e.path().string() + "/comm");
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// True once the log file holds `text` (the writer is asynchronous).
bool LogHas(const std::string& text) {
  // The logger is set up once for the whole suite, so a message that carries a test's own node
  // path is what ties a match to that test.
  return WaitUntil([&] { return LogText().find(text) != std::string::npos; },
                   std::chrono::seconds(10));
}

// The suite's ZooKeeper comes from AgentSuite; the tests stop and restart
// it, so each test starts it again when it is down.
class NsIntegrationTest : public testing::AgentSuite {
 protected:
  // The logger is ready before the base class starts the servers. A failed ASSERT returns from
  // this function early, and the base set-up is then not run.
  static void SetUpTestSuite() {
    auto dir = testing::MakeTempDir("ns-test-log");
    ASSERT_TRUE(dir.ok());
    log_dir_ = *dir;
    EXPECT_TRUE(log::InitLogger(log_dir_, "ns_", ".log", 50, "DEBUG").ok());
    AgentSuite::SetUpTestSuite();
  }
  // Runs in the reverse order of the set-up: the logger is reset before its directory is deleted.
  // The error_code overload keeps a failed delete from throwing.
  static void TearDownTestSuite() {
    AgentSuite::TearDownTestSuite();
    log::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(log_dir_, ec);
  }
  // The name container is shared by the whole process and most tests store under the same short
  // name, "transferns", so it is emptied here; otherwise addresses from the previous test could
  // satisfy an expectation.
  void SetUp() override {
    ASSERT_NE(zk_, nullptr) << "ZooKeeper did not start";
    if (!zk_->Serving()) {
      ASSERT_TRUE(zk_->Start().ok());
    }
    nameservice::ResetNameContainerForTest();
  }
  // Watch tasks are stopped before the connection pool they read through is reset. The last call
  // puts back default options after a test that has set its own.
  void TearDown() override {
    nameservice::StopWatchTasksForTest();
    zookeeper::ResetZkConnPoolForTest();
    zookeeper::SetZkOptionsForTest({});
  }

  // Publishes a fresh config object, replacing the previous test's settings as a whole. An empty
  // gray path means the service gets no "transfergray" entry.
  static void Configure(const std::string& zk, const std::string& transfer,
                        const std::string& heartbeat, const std::string& gray) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Zk = zk;
    cfg->Transfer.Ns = transfer;
    cfg->Heartbeat.Ns = heartbeat;
    cfg->Transfer.Gray = gray;
    config::SetConfig(cfg);
  }

  inline static std::string log_dir_;
};

TEST_F(NsIntegrationTest, DirectoryWithTwoChildrenResolvesToBoth) {
  ASSERT_TRUE(zk_->CreateNode("/two/transfer/a", NodeData("10.0.0.1", 7000)).ok());
  ASSERT_TRUE(zk_->CreateNode("/two/transfer/b", NodeData("10.0.0.2", 7000)).ok());
  ASSERT_TRUE(nameservice::FetchZkName(zk_->ConnectString(), "transferns", "/two/transfer").ok());
  EXPECT_EQ(AddrsOf("transferns"), (Addrs{"10.0.0.1:7000", "10.0.0.2:7000"}));
  const auto [ip, port] = nameservice::GetInstance("transferns");
  // Either child may be picked, so the test accepts both addresses; the port is the same for the
  // two and can be checked exactly.
  EXPECT_TRUE(ip == "10.0.0.1" || ip == "10.0.0.2") << ip;
  EXPECT_EQ(port, 7000u);

  // The same read without a watch.
  nameservice::ResetNameContainerForTest();
  ASSERT_TRUE(
      nameservice::FetchZkListName(zk_->ConnectString(), "transferns", "/two/transfer").ok());
  EXPECT_EQ(AddrsOf("transferns"), (Addrs{"10.0.0.1:7000", "10.0.0.2:7000"}));
}

TEST_F(NsIntegrationTest, ChildWithoutPortIsSkipped) {
  nameservice::NameNodeContent no_port;
  no_port.set_ip("10.0.0.9");
  ASSERT_TRUE(zk_->CreateNode("/noport/svc/a", NodeData("10.0.0.1", 7000)).ok());
  // The partial form serializes the message although its required port is missing, which gives a
  // node that holds an ip and still fails to parse.
  ASSERT_TRUE(zk_->CreateNode("/noport/svc/c", no_port.SerializePartialAsString()).ok());
  ASSERT_TRUE(zk_->CreateNode("/noport/svc/d", "\xff\xff garbage").ok());
  ASSERT_TRUE(nameservice::FetchZkName(zk_->ConnectString(), "transferns", "/noport/svc").ok());
  // A child that can't be parsed neither fails the fetch nor hides its valid sibling.
  EXPECT_EQ(AddrsOf("transferns"), (Addrs{"10.0.0.1:7000"}));
  EXPECT_TRUE(
      LogHas("parse name node content error /noport/svc/c proto: required field \"port\" not set"))
      << LogText();
  // The expected text stops after the path, so the parser's own wording for these bytes is left
  // open.
  EXPECT_TRUE(LogHas("parse name node content error /noport/svc/d "));

  // The container still holds the address from the first read, so the differently worded log line
  // is what shows that this second reader went over the bad child.
  ASSERT_TRUE(nameservice::FetchZkListName(zk_->ConnectString(), "transferns", "/noport/svc").ok());
  EXPECT_TRUE(
      LogHas("[name_container][FetchZkName] parse name node content error, "
             "fullNode=/noport/svc/c, err="));
  EXPECT_EQ(AddrsOf("transferns"), (Addrs{"10.0.0.1:7000"}));
}

TEST_F(NsIntegrationTest, WatchFollowsChildrenLeavingAndComing) {
  ASSERT_TRUE(zk_->CreateNode("/watch/svc/a", NodeData("10.0.0.1", 7000)).ok());
  ASSERT_TRUE(zk_->CreateNode("/watch/svc/b", NodeData("10.0.0.2", 7000)).ok());
  ASSERT_TRUE(nameservice::FetchZkName(zk_->ConnectString(), "transferns", "/watch/svc").ok());
  ASSERT_EQ(AddrsOf("transferns").size(), 2u);

  ASSERT_TRUE(zk_->DeleteNode("/watch/svc/a").ok());
  ASSERT_TRUE(zk_->DeleteNode("/watch/svc/b").ok());
  // This message stands for a name that is known but has an empty list. A name that was never
  // stored gives "shortname to zk node empty" instead.
  ASSERT_TRUE(WaitUntil([] {
    return GetAllServiceAddr("transferns").status().message() ==
           "shortname length to zk node empty";
  }));
  // GetInstance has no status to return, so an empty ip with port 0 is how callers see that there
  // is no address.
  EXPECT_EQ(nameservice::GetInstance("transferns"), std::make_pair(std::string(), 0u));
  EXPECT_TRUE(LogHas("shortname length to zk node empty"));
  EXPECT_TRUE(LogHas("cat watcher {EventNodeChildrenChanged"));

  // The watch was re-armed: new children keep showing up.
  ASSERT_TRUE(zk_->CreateNode("/watch/svc/c", NodeData("10.0.0.3", 7001)).ok());
  ASSERT_TRUE(WaitUntil([] { return AddrsOf("transferns") == Addrs{"10.0.0.3:7001"}; }));
  // ZooKeeper watches fire once. This child is created only after the previous one was seen, so
  // picking it up takes a watch set again after that event.
  ASSERT_TRUE(zk_->CreateNode("/watch/svc/d", NodeData("10.0.0.4", 7001)).ok());
  ASSERT_TRUE(WaitUntil([] {
    return AddrsOf("transferns") == Addrs{"10.0.0.3:7001", "10.0.0.4:7001"};
  }));
}

TEST_F(NsIntegrationTest, NoThreadWaitsBetweenWatchEventsOrRefreshes) {
  ASSERT_TRUE(zk_->CreateNode("/idle/transfer/a", NodeData("10.0.0.1", 7000)).ok());
  ASSERT_TRUE(zk_->CreateNode("/idle/heartbeat/a", NodeData("10.0.0.5", 6000)).ok());
  Configure(zk_->ConnectString(), "/idle/transfer", "/idle/heartbeat", "");
  // With a refresh period of an hour, the changes below can reach the container in time only
  // through the watch.
  ns::NameService service({.retry_sleep = milliseconds(1),
                           .refresh_period = std::chrono::hours(1),
                           .after_refresh = nullptr});
  service.Start();
  EXPECT_EQ(ThreadsNamed("watch-"), std::vector<std::string>{});
  EXPECT_EQ(ThreadsNamed("ns-refresh"), std::vector<std::string>{});
  // A change is still followed; its re-read's thread ends with it.
  ASSERT_TRUE(zk_->CreateNode("/idle/transfer/b", NodeData("10.0.0.2", 7000)).ok());
  ASSERT_TRUE(WaitUntil([] {
    return AddrsOf("transferns") == Addrs{"10.0.0.1:7000", "10.0.0.2:7000"};
  }));
  // The new list can be visible shortly before the thread that stored it has exited, hence a wait
  // and not a single check.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("watch-").empty(); }));
  // This second change comes when no watch thread is left, which shows that following the
  // directory doesn't depend on a thread staying alive.
  ASSERT_TRUE(zk_->DeleteNode("/idle/transfer/a").ok());
  ASSERT_TRUE(WaitUntil([] { return AddrsOf("transferns") == Addrs{"10.0.0.2:7000"}; }));
  service.Stop();
}

TEST_F(NsIntegrationTest, UnknownShortNameAndNoGray) {
  ASSERT_TRUE(zk_->CreateNode("/nogray/transfer/a", NodeData("10.0.0.1", 7000)).ok());
  ASSERT_TRUE(zk_->CreateNode("/nogray/heartbeat/a", NodeData("10.0.0.5", 6000)).ok());
  Configure(zk_->ConnectString(), "/nogray/transfer", "/nogray/heartbeat", "");
  ns::NameService service;
  const auto start = std::chrono::steady_clock::now();
  service.Start();
  // The duration is only printed; no limit is asserted, so a slow machine can't fail the test.
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "InitNameService against local ZooKeeper took "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  // The empty gray path keeps the name out of the table, and the lookups below then treat it like
  // any name that was never stored.
  EXPECT_EQ(service.table().count("transfergray"), 0u);
  EXPECT_EQ(AddrsOf("transferns"), (Addrs{"10.0.0.1:7000"}));
  EXPECT_EQ(AddrsOf("heartbeatns"), (Addrs{"10.0.0.5:6000"}));
  EXPECT_EQ(nameservice::GetName("transfergray").status().message(), "shortname to zk node empty");
  EXPECT_EQ(nameservice::GetInstance("transfergray"), std::make_pair(std::string(), 0u));
  EXPECT_TRUE(LogHas("shortname to zk node empty"));
}

TEST_F(NsIntegrationTest, StartsWithZooKeeperDownAndRefreshFillsLater) {
  // The same string is used for the config now and must still reach the server after it is started
  // again below.
  const std::string conn_str = zk_->ConnectString();
  zk_->Stop();
  zookeeper::SetZkOptionsForTest({milliseconds(3000), milliseconds(10)});
  Configure(conn_str, "/down/transfer", "/down/heartbeat", "/down/gray");
  // Atomic because the service's callback increments it while the test thread polls. It is
  // declared before the service, so it outlives the callback that refers to it, even when an
  // ASSERT leaves the test early.
  std::atomic<int> refreshes{0};
  ns::NameService service({.retry_sleep = milliseconds(1),
                           .refresh_period = milliseconds(100),
                           .after_refresh = [&] { ++refreshes; }});
  service.Start();  // returns with empty lists
  // The table is built from the configured paths, not from what could be fetched, so it has three
  // entries while the container has no addresses.
  EXPECT_EQ(service.table().size(), 3u);
  EXPECT_EQ(nameservice::GetName("transferns").status().message(), "shortname to zk node empty");
  EXPECT_TRUE(LogHas(
      "[update_names]fetch zkName err,  begin to retry, retry_times:3, err :connect zk server[\"[" +
      conn_str + "]\"] timeout 10s"))
      << LogText();
  EXPECT_TRUE(LogHas("[update_names]fetch zkName err,  zk_servers:" + conn_str +
                     ", short_name:transfergray, full_name:/down/gray, err:"));

  // Waits for a refresh to finish while the server is still down, so the refresh's own error path
  // has run before the server comes back.
  ASSERT_TRUE(WaitUntil([&] { return refreshes.load() >= 1; }));
  EXPECT_TRUE(LogHas("[nameservice][updateNames]fetch node name error: "));

  ASSERT_TRUE(zk_->Start().ok());
  ASSERT_TRUE(zk_->CreateNode("/down/transfer/a", NodeData("10.0.0.1", 7000)).ok());
  ASSERT_TRUE(zk_->CreateNode("/down/heartbeat/a", NodeData("10.0.0.5", 6000)).ok());
  ASSERT_TRUE(zk_->CreateNode("/down/gray/a", NodeData("10.0.0.7", 7000)).ok());
  // The test makes no fetch of its own after the start; the lists can fill only through the
  // running service.
  ASSERT_TRUE(WaitUntil([] {
    return AddrsOf("transferns") == Addrs{"10.0.0.1:7000"} &&
           AddrsOf("heartbeatns") == Addrs{"10.0.0.5:6000"} &&
           AddrsOf("transfergray") == Addrs{"10.0.0.7:7000"};
  }));
  service.Stop();
}

TEST_F(NsIntegrationTest, RecoversAfterZooKeeperRestart) {
  ASSERT_TRUE(zk_->CreateNode("/restart/svc/a", NodeData("10.0.0.1", 7000)).ok());
  Configure(zk_->ConnectString(), "/restart/svc", "/restart/hb", "");
  ASSERT_TRUE(zk_->CreateNode("/restart/hb/a", NodeData("10.0.0.5", 6000)).ok());
  // The short period lets the refresh repair the list within the wait even if the watch was lost
  // with the old server.
  ns::NameService service({.retry_sleep = milliseconds(1),
                           .refresh_period = milliseconds(200),
                           .after_refresh = nullptr});
  service.Start();
  ASSERT_EQ(AddrsOf("transferns"), (Addrs{"10.0.0.1:7000"}));

  // The server has to keep its data across the restart: node a was created before it, is still
  // expected in the list after it, and is then deleted with a checked result.
  ASSERT_TRUE(zk_->Restart().ok());
  // A change after the restart reaches the container (watch or refresh).
  ASSERT_TRUE(zk_->CreateNode("/restart/svc/b", NodeData("10.0.0.2", 7000)).ok());
  ASSERT_TRUE(WaitUntil([] {
    return AddrsOf("transferns") == Addrs{"10.0.0.1:7000", "10.0.0.2:7000"};
  }));
  // And the watch still follows the directory afterwards.
  ASSERT_TRUE(zk_->DeleteNode("/restart/svc/a").ok());
  ASSERT_TRUE(WaitUntil([] { return AddrsOf("transferns") == Addrs{"10.0.0.2:7000"}; }));
  service.Stop();
}

}  // namespace
}  // namespace agent
