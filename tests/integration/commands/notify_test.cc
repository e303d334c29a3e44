// The built agent under a service manager: a datagram socket bound as its
// NOTIFY_SOCKET receives READY=1 when start-up is done, WATCHDOG=1 every
// half WATCHDOG_USEC, STATUS= when the healthy/degraded line changes,
// RELOADING=1 and READY=1 around a reload and STOPPING=1 at the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_suite.h"
#include "support/dev_server.h"
#include "support/notify_socket.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace agent {
namespace {

using agent::testing::AgentBinary;
using agent::testing::NotifySocket;
using agent::testing::ReadFileText;
using agent::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

class NotifyTest : public testing::AgentSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDir("notify-agent"));
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    ns_ = "/notifytest/" +
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    testing::DevServerOptions opts;
    opts.zk = zk_->ConnectString();
    opts.transfer_dir = ns_ + "/transfer";
    opts.heartbeat_dir = ns_ + "/heartbeat";
    ASSERT_TRUE(dev_.Start(opts).ok());
    std::ostringstream cfg;
    cfg << R"({
  "ip": "127.0.0.1", "zk": ")"
        << zk_->ConnectString() << R"(",
  "heartbeat": {"ns": ")"
        << ns_ << R"(/heartbeat", "enabled": true, "timeout": 2, "alive_interval": 60},
  "transfer": {"ns": ")"
        << ns_ << R"(/transfer", "enabled": true, "interval": 60, "timeout": 2,
               "token": "notifytoken", "nopause": true},
  "interval": {"cpu": 1, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": ")"
        << dir_ << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "loglevel": "INFO", "logretention": 604800},
  "collector": {"ifaceprefix": [], "diskstats": {"deviceName": {}}, "filesys": {}},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 600, "retentiontime": 86400,
             "datadir": ")"
        << dir_ << R"(/resend", "datadirgray": ""}
})";
    WriteConfigText(cfg.str());
  }

  void TearDown() override {
    agent_.Stop();
    RemoveDirUnlessFailed();
  }

  // Starts the agent with the service manager's two variables; they are
  // the child's only, the test's environment is restored.
  void StartAgent(const std::string& notify_socket, const std::string& watchdog_usec) {
    ::setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
    ::setenv("WATCHDOG_USEC", watchdog_usec.c_str(), 1);
    const absl::Status started =
        agent_.Start({AgentBinary(), "-c", cfg_path_}, dir_ + "/agent.out", true);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(started.ok()) << started;
  }

  testing::DevServer dev_;
  testing::Subprocess agent_;
  std::string ns_;
};

TEST_F(NotifyTest, ReadyPingsStatusReloadAndStop) {
  NotifySocket socket(dir_ + "/notify");
  ASSERT_TRUE(socket.ok());
  StartAgent(socket.path(), "2000000");  // a 2 s watchdog: a ping every second
  ASSERT_TRUE(WaitUntil([&] { return !socket.With("READY=1").empty(); }, seconds(60)))
      << ReadFileText(dir_ + "/agent.out");
  // Ready once start-up is done, with the status line.
  EXPECT_NE(ReadFileText(dir_ + "/agent.out").find("[main] start agent success"),
            std::string::npos);
  const std::string ready = socket.With("READY=1").front().text;
  EXPECT_NE(ready.find("\nSTATUS=agent 2.4.4 running since "), std::string::npos) << ready;

  // Pings, each within the watchdog period of the one before.
  ASSERT_TRUE(WaitUntil([&] { return socket.With("WATCHDOG=1").size() >= 5; }, seconds(30)));
  const auto pings = socket.With("WATCHDOG=1");
  for (size_t i = 1; i < pings.size(); ++i) {
    const auto gap = pings[i].at - pings[i - 1].at;
    EXPECT_LT(gap, seconds(2)) << i;
    EXPECT_GT(gap, milliseconds(250)) << i;
  }

  // Healthy once values went out; the line changes when the only transfer
  // node leaves the name service.
  auto has_status = [&](const std::string& part) {
    for (const auto& m : socket.Messages()) {
      const size_t at = m.text.find("STATUS=");
      if (at != std::string::npos && m.text.find(part, at) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return has_status(": healthy"); }, seconds(30)));
  dev_.Stop();
  EXPECT_TRUE(
      WaitUntil([&] { return has_status(": degraded: no transfer node in " + ns_); }, seconds(30)));
  // The agent is degraded but not frozen: the pings go on.
  const size_t before = socket.With("WATCHDOG=1").size();
  EXPECT_TRUE(WaitUntil([&] { return socket.With("WATCHDOG=1").size() > before + 1; }));

  // A reload: RELOADING=1, then READY=1 again.
  ASSERT_TRUE(agent_.Signal(SIGHUP).ok());
  ASSERT_TRUE(WaitUntil([&] { return socket.With("READY=1").size() == 2; }));
  const auto reloading = socket.With("RELOADING=1");
  ASSERT_EQ(reloading.size(), 1u);
  EXPECT_NE(reloading[0].text.find("MONOTONIC_USEC="), std::string::npos);
  EXPECT_LT(reloading[0].at, socket.With("READY=1").back().at);

  // The stop.
  ASSERT_TRUE(agent_.Signal(SIGTERM).ok());
  EXPECT_TRUE(WaitUntil([&] { return !socket.With("STOPPING=1").empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return !agent_.Running(); }));
  EXPECT_EQ(agent_.ExitStatus(), 0);
}

// Without WATCHDOG_USEC the status line is sent but no ping; without
// NOTIFY_SOCKET nothing at all (the agent starts and stops as ever).
TEST_F(NotifyTest, NoPingsWithoutAWatchdogPeriod) {
  NotifySocket socket(dir_ + "/notify");
  ASSERT_TRUE(socket.ok());
  StartAgent(socket.path(), "");
  ASSERT_TRUE(WaitUntil([&] { return !socket.With("READY=1").empty(); }, seconds(60)));
  ASSERT_TRUE(agent_.Signal(SIGTERM).ok());
  ASSERT_TRUE(WaitUntil([&] { return !socket.With("STOPPING=1").empty(); }));
  EXPECT_TRUE(socket.With("WATCHDOG=1").empty());
}

}  // namespace
}  // namespace agent
