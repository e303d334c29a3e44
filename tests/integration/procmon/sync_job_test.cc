// The sync job fills the monitored-process list from the heartbeat service:
// driven pass by pass with an injected call, and against a development
// server registered in a real ZooKeeper.
#include "cron/sync_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "funcs/procmon.h"
#include "rpc/heartbeat.h"
#include "support/dev_server.h"
#include "support/zk_server.h"
#include "zorvik/utils/nameservice/name_fetch.h"

namespace agent {
namespace {

std::vector<std::string> Names() {
  std::vector<std::string> out;
  // Held in a local so that the list stays valid for the whole loop, whatever the returned pointer
  // owns.
  auto list = funcs::MonitorProcesses();
  for (const auto& p : *list) out.push_back(p.processname());
  return out;
}

telvar3::MonitorItemsResponse Reply(std::vector<std::string> names) {
  telvar3::MonitorItemsResponse r;
  for (auto& n : names) {
    auto* p = r.add_monitorprocesses();
    p->set_processname(n);
    p->set_processtype(1);
  }
  return r;
}

// Three passes are run with the answers success, error, success. The list must read a, b after the
// first, stay a, b after the error, and become just c after the third, since a success replaces
// the list and doesn't add to it.
TEST(SyncJobTest, ReplacesOnSuccessKeepsOnFailureSameIpEveryPass) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.9.8.7";
  // Zero selects the default pause, which the test expects to be 300 seconds.
  cfg->Heartbeat.SyncInterval = 0;
  config::SetConfig(cfg);
  std::vector<absl::StatusOr<telvar3::MonitorItemsResponse>> answers = {
      Reply({"a", "b"}), absl::UnavailableError("down"), Reply({"c"})};
  std::vector<std::string> ips;
  std::vector<std::vector<std::string>> seen;
  std::vector<absl::Duration> pauses;
  size_t next = 0;
  cron::SyncJob job;
  job.plugins = [&](const std::string& ip) {
    ips.push_back(ip);
    // The index isn't checked here; it stays in range because the sleep hook ends the run once all
    // answers are used.
    return answers[next++];
  };
  cron::JobEnv env;
  // Called after each pass, so it records the list as that pass left it. Returning false ends
  // RunSync: next is 1 and 2 after the first two passes, then 3, which is no longer below the size
  // of 3.
  env.sleep = [&](absl::Duration d) {
    pauses.push_back(d);
    seen.push_back(Names());
    return next < answers.size();
  };
  cron::RunSync(job, env);
  EXPECT_EQ(ips, (std::vector<std::string>(3, "10.9.8.7")));
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "b"}, {"c"}}));
  EXPECT_EQ(pauses, std::vector<absl::Duration>(3, absl::Seconds(300)));
  // The published config is copied and the copy changed, so the object already handed out is left
  // alone. SyncPeriod picks up the new value from the current config.
  cfg = std::make_shared<config::GlobalConfig>(*cfg);
  cfg->Heartbeat.SyncInterval = 42;
  config::SetConfig(cfg);
  EXPECT_EQ(cron::SyncPeriod(), absl::Seconds(42));
  // The list belongs to the process, so it is emptied for the tests that follow.
  funcs::SetHeartbeatMonitorProcesses({});
}

TEST(SyncJobTest, FillsTheListFromTheDevelopmentServer) {
  testing::ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  const std::string answers =
      (std::filesystem::temp_directory_path() / ("answers-" + std::to_string(::getpid()) + ".json"))
          .string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server is started with it. The empty name and the repeated "sshd" are there to be dropped.
  std::ofstream(answers) << R"({"MonitorItems": {"MonitorProcesses": [
      {"ProcessName": "sshd", "ProcessType": 1}, {"ProcessName": "", "ProcessType": 1},
      {"ProcessName": "java", "ProcessType": 2}, {"ProcessName": "sshd", "ProcessType": 2}]}})";
  testing::DevServer dev;
  testing::DevServerOptions o;
  o.zk = zk.ConnectString();
  o.heartbeat_dir = "/it/sync";
  o.answers_file = answers;
  ASSERT_TRUE(dev.Start(o).ok());
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.1.2.3";
  cfg->Zk = zk.ConnectString();
  cfg->Heartbeat.Ns = "/it/sync";
  cfg->Heartbeat.Timeout = 5;
  cfg->Monitor.Processes = {{"cron", 1}};
  config::SetConfig(cfg);
  // Stores the server's address under the short name before the sync makes its heartbeat call.
  ASSERT_TRUE(nameservice::FetchZkName(zk.ConnectString(), "heartbeatns", "/it/sync").ok());
  cron::SyncJob job;
  job.plugins = rpc::MinePlugins;
  ASSERT_TRUE(cron::SyncOnce(job));
  // The configured "cron" comes first, then the server's names in their order: the empty one is
  // skipped and the second "sshd" is left out though its type differs.
  EXPECT_EQ(Names(), (std::vector<std::string>{"cron", "sshd", "java"}));
  bool asked = false;
  for (const auto& call : dev.HeartbeatCalls())
    asked |= call.rfind("MonitorItems 10.1.2.3", 0) == 0;
  EXPECT_TRUE(asked);
  // The service goes away: the list stays.
  ASSERT_TRUE(dev.Down().ok());
  EXPECT_FALSE(cron::SyncOnce(job));
  EXPECT_EQ(Names(), (std::vector<std::string>{"cron", "sshd", "java"}));
  funcs::SetHeartbeatMonitorProcesses({});
  std::filesystem::remove(answers);
}

}  // namespace
}  // namespace agent
