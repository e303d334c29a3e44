// The built agent stopped by SIGTERM while the development transfer server
// (registered in a real ZooKeeper) is in the middle of things:
//   - a slow call the server has already taken (it records values before
//     its delay): answered within the stop's grace, the batch is not
//     stored; answered later, the call is cancelled and the batch stored
//     with its session id, so that its replay after the restart is a
//     repeat the server drops. Either way no value is recorded twice and
//     none is lost;
//   - a resend directory on a full disk (a 256 KiB tmpfs, filled, in a
//     mount namespace of the agent's own): what the agent holds at the stop
//     goes to the service, which answers within the grace, instead of being
//     given up. Skipped when no mount namespace can be made.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "integration/recovery/receipts.h"
#include "support/agent_suite.h"
#include "support/dev_server.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace agent {
namespace {

using agent::testing::AgentBinary;
using agent::testing::ReadFileText;
using agent::testing::Receipts;
using agent::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the agent's stop may take, whatever the service does.
constexpr auto kStopBudget = seconds(10);

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

struct AgentSetup {
  std::string ns;
  std::string datadir;
  int package_size = 3;
  int frequency = 1;
};

std::string ConfigText(const std::string& zk, const std::string& dir, const AgentSetup& s) {
  std::ostringstream out;
  out << R"({
  "ip": "127.0.0.1",
  "zk": ")"
      << zk << R"(",
  "heartbeat": {"addr": "", "ns": ")"
      << s.ns << R"(/heartbeat", "enabled": false, "interval": 3600,
                "timeout": 2, "alive_interval": 60},
  "transfer": {"addr": "", "ns": ")"
      << s.ns << R"(/transfer", "gray": "", "enabled": true,
               "interval": 3600, "timeout": 10, "token": "stoptoken1", "nopause": true},
  "interval": {"cpu": 3600, "net": 3600, "mem": 3600, "load": 1, "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")"
      << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "klog": {"path": ")"
      << dir << R"(/messages", "keywords": []},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": )"
      << s.package_size << R"(, "frequency": )" << s.frequency << R"(, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 2, "retentiontime": 86400,
             "datadir": ")"
      << s.datadir << R"(", "datadirgray": ")" << dir << R"(/resendgray"}
})";
  return out.str();
}

class StopGraceTest : public testing::AgentSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDir("stop-grace"));
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
  }
  void TearDown() override {
    agent_.Stop();
    if (!dir_.empty()) RemoveDirUnlessFailed();
  }

  void Note(const std::string& what) {
    std::printf("[stop] %s\n", what.c_str());
    std::fflush(stdout);
  }

  // Starts the agent with `argv` and waits until `dev` has its values.
  void StartAgent(const std::vector<std::string>& argv, testing::DevServer& dev,
                  const std::string& out) {
    ASSERT_TRUE(agent_.Start(argv, out, true).ok());
    const size_t before = dev.ReceivedLines().size();
    ASSERT_TRUE(WaitUntil([&] { return dev.ReceivedLines().size() > before; }, seconds(40)))
        << ReadFileText(out);
  }

  // SIGTERM, and the agent's exit within the stop's budget with status 0.
  void StopAgent() {
    ASSERT_TRUE(agent_.Signal(SIGTERM).ok());
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return !agent_.Running(); }, seconds(20), milliseconds(20)));
    const auto took = std::chrono::steady_clock::now() - signalled;
    Note("the stop took " + std::to_string(std::chrono::duration_cast<milliseconds>(took).count()) +
         " ms");
    EXPECT_LT(took, kStopBudget);
    EXPECT_EQ(agent_.ExitStatus(), 0);
  }

  std::string Log(const std::string& dir) const {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/log", ec)) {
      text += ReadFileText(e.path().string());
    }
    return text;
  }

  // Seconds in [from, to] of which fewer than the 3 load values are at `dev`
  // or in `datadir`.
  static int64_t MissingSeconds(const Receipts& got, const std::string& datadir, int64_t from,
                                int64_t to) {
    std::map<int64_t, int> seen = got.PerSecond("127.0.0.1");
    for (const auto& [ts, n] : testing::StoredPerSecond(datadir)) seen[ts] += n;
    int64_t missing = 0;
    for (int64_t ts = from; ts <= to; ++ts) missing += seen[ts] < 3 ? 1 : 0;
    return missing;
  }

  testing::Subprocess agent_;
};

TEST_F(StopGraceTest, ACallTheServerTookIsNotRecordedTwiceAfterTheRestart) {
  struct Case {
    const char* name;
    int delay_ms;
    bool cancelled;  // the call outlasts the grace
  } cases[] = {
      {"answered within the grace", 1000, false},
      {"answered after the grace", 5000, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/row" + std::to_string(row);
    AgentSetup setup;
    setup.ns = "/stopgrace/slow" + std::to_string(row++);
    setup.datadir = dir + "/resend";
    std::filesystem::create_directories(dir);
    testing::DevServerOptions options;
    options.zk = zk_->ConnectString();
    options.transfer_dir = setup.ns + "/transfer";
    testing::DevServer dev;
    ASSERT_TRUE(dev.Start(options).ok());
    std::ofstream(dir + "/cfg.json") << ConfigText(zk_->ConnectString(), dir, setup);
    const std::vector<std::string> argv = {AgentBinary(), "-c", dir + "/cfg.json"};
    ASSERT_NO_FATAL_FAILURE(StartAgent(argv, dev, dir + "/agent.out"));

    // The next call is taken and then answered late; the stop comes while
    // the agent waits for the answer.
    ASSERT_TRUE(dev.SetFaults(c.delay_ms, 0).ok());
    const size_t taken = dev.ReceivedLines().size();
    ASSERT_TRUE(WaitUntil([&] { return dev.ReceivedLines().size() > taken; }, seconds(10),
                          milliseconds(5)));
    const int64_t stopped = WallNow();
    ASSERT_NO_FATAL_FAILURE(StopAgent());
    const std::string first_log = Log(dir);
    EXPECT_EQ(Count(first_log, " values lost ("), 0u) << first_log;

    // After the restart the replay delivers what the stop stored.
    ASSERT_TRUE(dev.SetFaults(0, 0).ok());
    ASSERT_NO_FATAL_FAILURE(StartAgent(argv, dev, dir + "/agent.out"));
    ASSERT_TRUE(WaitUntil([&] { return testing::StoredLines(setup.datadir) == 0; }, seconds(30)))
        << "the resend directory was not emptied";
    ASSERT_NO_FATAL_FAILURE(StopAgent());

    Receipts got;
    got.Add(dev.output_path());
    got.Poll();
    const auto& all = got.Of("127.0.0.1");
    ASSERT_FALSE(all.empty());
    int64_t first = std::get<2>(all.front().key);
    for (const auto& s : all) first = std::min(first, std::get<2>(s.key));
    EXPECT_EQ(got.Duplicates("127.0.0.1"), 0) << "values recorded twice";
    EXPECT_EQ(MissingSeconds(got, setup.datadir, first, stopped - 1), 0);
    const size_t repeats = dev.DroppedRepeats();
    Note(std::string(c.name) + ": repeats the server dropped: " + std::to_string(repeats));
    if (c.cancelled) {
      // The stored batch went again with its first id.
      EXPECT_GE(repeats, 1u);
    } else {
      EXPECT_EQ(repeats, 0u);
      EXPECT_EQ(Count(first_log, "Canceled"), 0u) << first_log;
    }
  }
}

TEST_F(StopGraceTest, WhatAFullDiskRefusesAtTheStopGoesToTheService) {
  if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  struct Case {
    const char* name;
    int delay_ms;
  } cases[] = {
      {"service answers at once", 0},
      {"service answers within the grace", 800},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/disk" + std::to_string(row);
    AgentSetup setup;
    setup.ns = "/stopgrace/disk" + std::to_string(row++);
    // The values of 5 s wait in the pending batch.
    setup.package_size = 1000;
    setup.frequency = 5;
    const std::string disk = dir + "/disk";
    setup.datadir = disk + "/resend";
    std::filesystem::create_directories(disk);
    testing::DevServerOptions options;
    options.zk = zk_->ConnectString();
    options.transfer_dir = setup.ns + "/transfer";
    options.delay_ms = c.delay_ms;
    testing::DevServer dev;
    ASSERT_TRUE(dev.Start(options).ok());
    std::ofstream(dir + "/cfg.json") << ConfigText(zk_->ConnectString(), dir, setup);
    // The agent's own mount namespace: a small tmpfs as its disk, filled.
    const std::string script = "mount -t tmpfs -o size=256k tmpfs " + disk + " && mkdir " +
                               setup.datadir + " && { dd if=/dev/zero of=" + disk +
                               "/filler bs=4096 >/dev/null 2>&1; true; } && exec " + AgentBinary() +
                               " -c " + dir + "/cfg.json";
    ASSERT_NO_FATAL_FAILURE(StartAgent(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, dev,
        dir + "/agent.out"));

    // A batch has just gone: the next one fills for a few seconds.
    const size_t sent = dev.ReceivedLines().size();
    ASSERT_TRUE(WaitUntil([&] { return dev.ReceivedLines().size() > sent; }, seconds(20)));
    const int64_t batch_gone = WallNow();
    WaitUntil([&] { return WallNow() >= batch_gone + 3; }, seconds(5));
    const int64_t stopped = WallNow();
    ASSERT_NO_FATAL_FAILURE(StopAgent());

    const std::string log = Log(dir);
    EXPECT_GE(Count(log, "[cache][storeThroughBuff] Write data:") +
                  Count(log, "[cache][storeThroughBuff] failed to open write file"),
              1u)
        << "the disk did not refuse the batch";
    EXPECT_EQ(Count(log, " values lost ("), 0u) << log;
    EXPECT_GE(Count(log, "values the resend buffer refused sent to transfer at the stop"), 1u);
    Receipts got;
    got.Add(dev.output_path());
    got.Poll();
    const auto& all = got.Of("127.0.0.1");
    ASSERT_FALSE(all.empty());
    int64_t first = std::get<2>(all.front().key);
    for (const auto& s : all) first = std::min(first, std::get<2>(s.key));
    EXPECT_EQ(MissingSeconds(got, dir + "/none", first, stopped - 1), 0)
        << "values collected before the stop did not reach the service";
    EXPECT_EQ(got.Duplicates("127.0.0.1"), 0);
  }
}

}  // namespace
}  // namespace agent
