// The heartbeat calls and jobs against a real ZooKeeper and development
// servers registered as heartbeat nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "cron/service_jobs.h"
#include "rpc/hash_ring.h"
#include "rpc/heartbeat.h"
#include "support/dev_server.h"
#include "support/wait.h"
#include "support/zk_server.h"
#include "zorvik/utils/nameservice/name_container.h"
#include "zorvik/utils/nameservice/name_fetch.h"

namespace agent {
namespace {

using agent::testing::WaitUntil;
using std::chrono::seconds;

// Runs the heartbeat client against one ZooKeeper shared by the whole suite. Each test has a
// directory of its own, so nodes registered by one are not counted by another. The order matters:
// register the nodes, publish the configuration, fetch the names, and then make calls.
class HeartbeatIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zk_ = new testing::ZkServer;
    ASSERT_TRUE(zk_->Start().ok());
  }
  static void TearDownTestSuite() {
    // The watches are stopped while their ZooKeeper server still exists; deleting it first would
    // leave them attached to a server that is gone.
    nameservice::StopWatchTasksForTest();
    delete zk_;
    zk_ = nullptr;
  }

  // A development server registered under `dir` as a heartbeat node.
  static absl::Status StartNode(testing::DevServer& dev, const std::string& dir) {
    testing::DevServerOptions o;
    o.zk = zk_->ConnectString();
    o.heartbeat_dir = dir;
    return dev.Start(o);
  }

  // The timeout is in seconds: with 1, an answer delayed by 1500 ms misses the deadline.
  static void Configure(const std::string& dir, int64_t timeout) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.2.3";
    cfg->Zk = zk_->ConnectString();
    cfg->Heartbeat.Ns = dir;
    cfg->Heartbeat.Timeout = timeout;
    config::SetConfig(cfg);
  }

  // A failed lookup counts as 0 nodes, so a caller waiting for a number keeps polling instead of
  // failing at once.
  static size_t Nodes() {
    auto addrs = nameservice::GetAllServiceAddr("heartbeatns");
    return addrs.ok() ? addrs->size() : 0;
  }

  // One call of each of the four kinds, so the server that receives a round records four entries.
  static void CallAll() {
    EXPECT_TRUE(rpc::MineHeartbeatAlive(1, "10.1.2.3").ok());
    EXPECT_TRUE(rpc::ReportVersion("10.1.2.3", "2.4.4").ok());
    EXPECT_TRUE(rpc::MinePlugins("10.1.2.3").ok());
    EXPECT_TRUE(rpc::MineKernelLogKeywords("10.1.2.3").ok());
  }

  static testing::ZkServer* zk_;
};
testing::ZkServer* HeartbeatIntegrationTest::zk_ = nullptr;

TEST_F(HeartbeatIntegrationTest, OneNodeOfTwoUntilItLeaves) {
  testing::DevServer a, b;
  ASSERT_TRUE(StartNode(a, "/it/two").ok());
  ASSERT_TRUE(StartNode(b, "/it/two").ok());
  Configure("/it/two", 5);
  ASSERT_TRUE(nameservice::FetchZkName(zk_->ConnectString(), "heartbeatns", "/it/two").ok());
  ASSERT_EQ(Nodes(), 2u);

  // The same ring is built here to predict which node the client will pick for this address. The
  // ports differ from run to run, so the test works out which server is which instead of assuming
  // it.
  rpc::HashRing ring;
  ring.Add(a.Address());
  ring.Add(b.Address());
  auto chosen = ring.Get("10.1.2.3");
  ASSERT_TRUE(chosen.ok());
  testing::DevServer& mine = *chosen == a.Address() ? a : b;
  testing::DevServer& other = *chosen == a.Address() ? b : a;
  CallAll();
  CallAll();
  // Two rounds of four calls give 8, all on the predicted node. A single stray call would show up
  // as a nonzero count on the other one.
  EXPECT_TRUE(WaitUntil([&] { return mine.HeartbeatCalls().size() == 8; }));
  EXPECT_EQ(other.HeartbeatCalls().size(), 0u);

  // The chosen node leaves: its ephemeral node goes, the watch follows, and
  // the ring sends everything to the one left.
  mine.Stop();
  ASSERT_TRUE(WaitUntil([] { return Nodes() == 1; }));
  CallAll();
  EXPECT_TRUE(WaitUntil([&] { return other.HeartbeatCalls().size() == 4; }));
}

TEST_F(HeartbeatIntegrationTest, AliveCountsArriveAndAFailureIsNotRepeated) {
  testing::DevServer dev;
  ASSERT_TRUE(StartNode(dev, "/it/alive").ok());
  Configure("/it/alive", 2);
  ASSERT_TRUE(nameservice::FetchZkName(zk_->ConnectString(), "heartbeatns", "/it/alive").ok());
  cron::AliveJob job;
  job.period = absl::Milliseconds(50);
  job.call = rpc::MineHeartbeatAlive;
  cron::JobEnv env = cron::RealJobEnv();
  int sleeps = 0;
  // The job sleeps before each call, so this hook can place the outage exactly. The third sleep
  // takes the server down before count 3, the fourth brings it back before count 4, and the sixth
  // returns false, which ends the job after count 5.
  env.sleep = [&](absl::Duration d) {
    ++sleeps;
    if (sleeps == 3) {
      EXPECT_TRUE(dev.Down().ok());  // count 3 fails
    }
    if (sleeps == 4) {
      EXPECT_TRUE(dev.Up().ok());
    }
    absl::SleepFor(d);
    return sleeps <= 5;
  };
  cron::RunHeartbeatAlive(job, env);
  // Count 3 is missing and does not come back later: the number advances even when a call fails.
  EXPECT_EQ(dev.HeartbeatCalls(),
            (std::vector<std::string>{
                "HeartbeatAlive 10.1.2.3 count=1", "HeartbeatAlive 10.1.2.3 count=2",
                "HeartbeatAlive 10.1.2.3 count=4", "HeartbeatAlive 10.1.2.3 count=5"}));
}

TEST_F(HeartbeatIntegrationTest, VersionIsReportedThreeTimesOnceTheServiceIsBack) {
  testing::DevServer dev;
  ASSERT_TRUE(StartNode(dev, "/it/version").ok());
  Configure("/it/version", 2);
  ASSERT_TRUE(nameservice::FetchZkName(zk_->ConnectString(), "heartbeatns", "/it/version").ok());
  ASSERT_TRUE(dev.Down().ok());
  cron::VersionJob job;
  job.call = rpc::ReportVersion;
  job.tick = absl::Milliseconds(50);
  job.pause = absl::Milliseconds(100);  // stands for 600 s
  cron::JobEnv env = cron::RealJobEnv();
  int sleeps = 0;
  // The service returns at the fourth sleep. The limit of 1000 only stops a job that would not end
  // by itself, and the check after the run tells the two endings apart.
  env.sleep = [&](absl::Duration d) {
    if (++sleeps == 4) {
      EXPECT_TRUE(dev.Up().ok());
    }
    absl::SleepFor(d);
    return sleeps < 1000;
  };
  cron::RunReportVersion(job, env);
  EXPECT_LT(sleeps, 1000) << "the job did not end";
  // Attempts made during the outage leave no entry, so the three entries are the successful
  // reports.
  EXPECT_EQ(dev.HeartbeatCalls(),
            (std::vector<std::string>(3, "ReportVersion 10.1.2.3 version=2.4.4")));
}

TEST_F(HeartbeatIntegrationTest, BadNodesAndASlowServiceAreSurvived) {
  testing::DevServer good;
  ASSERT_TRUE(StartNode(good, "/it/bad").ok());
  // A well-formed record with an unusable port, next to a node whose bytes are no record. Together
  // with the good server the directory holds three nodes.
  nameservice::NameNodeContent zero_port;
  zero_port.set_ip("127.0.0.1");
  zero_port.set_port(0);
  ASSERT_TRUE(zk_->CreateNode("/it/bad/garbage", "\xff\x01not a record").ok());
  ASSERT_TRUE(zk_->CreateNode("/it/bad/zeroport", zero_port.SerializeAsString()).ok());
  Configure("/it/bad", 1);
  ASSERT_TRUE(nameservice::FetchZkName(zk_->ConnectString(), "heartbeatns", "/it/bad").ok());
  EXPECT_EQ(Nodes(), 1u);  // only the good node is kept
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rpc::MinePlugins("10.1.2.3").ok());
  EXPECT_EQ(good.HeartbeatCalls().size(), 5u);

  // Answers later than heartbeat.timeout fail with the deadline, once each.
  ASSERT_TRUE(good.SetFaults(1500, 0).ok());
  auto alive = rpc::MineHeartbeatAlive(1, "10.1.2.3");
  EXPECT_EQ(alive.status().code(), absl::StatusCode::kDeadlineExceeded);
  ASSERT_TRUE(good.SetFaults(0, 0).ok());
  // A call after the delay is lifted succeeds, so a missed deadline does not leave the client
  // unusable.
  EXPECT_TRUE(rpc::MineHeartbeatAlive(2, "10.1.2.3").ok());
}

}  // namespace
}  // namespace agent
