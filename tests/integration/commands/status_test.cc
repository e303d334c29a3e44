// GET /api/status and `agent -status` against the built agent with a real
// ZooKeeper and the development server: healthy, the transfer node gone,
// ZooKeeper stopped, sends failing, a group that misses its period, a resend
// directory that does not answer, and no agent at all.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "integration/commands/run_agent.h"
#include "support/agent_suite.h"
#include "support/dev_server.h"
#include "support/http_client.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace agent {
namespace {

using agent::testing::AgentBinary;
using agent::testing::Outcome;
using agent::testing::ReadFileText;
using agent::testing::RunAgent;
using agent::testing::WaitUntil;
using Json = nlohmann::json;
using std::chrono::seconds;

struct Settings {
  int transfer_interval = 60;
  std::string resend_dir;  // empty: <dir>/resend
  std::string wget;        // plugin.wget
  bool http = true;
};

class StatusTest : public testing::AgentSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDir("status-agent"));
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    ns_ = "/statustest/" +
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    testing::DevServerOptions opts;
    opts.zk = zk_->ConnectString();
    opts.transfer_dir = ns_ + "/transfer";
    opts.heartbeat_dir = ns_ + "/heartbeat";
    ASSERT_TRUE(dev_.Start(opts).ok());
    auto port = testing::PickFreePort();
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }

  void TearDown() override {
    agent_.Stop();
    RemoveDirUnlessFailed();
  }

  std::string ConfigText(const Settings& s) {
    std::ostringstream out;
    out << R"({
  "ip": "127.0.0.1", "zk": ")"
        << zk_->ConnectString() << R"(",
  "plugin": {"dir": "", "wget": ")"
        << s.wget << R"("},
  "heartbeat": {"ns": ")"
        << ns_ << R"(/heartbeat", "enabled": true, "timeout": 2, "alive_interval": 1},
  "transfer": {"ns": ")"
        << ns_ << R"(/transfer", "enabled": true, "interval": )" << s.transfer_interval
        << R"(, "timeout": 2, "token": "statustoken", "nopause": true},
  "interval": {"cpu": 1, "net": 60, "mem": 1, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": ")"
        << dir_ << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "loglevel": "INFO", "logretention": 604800},
  "collector": {"ifaceprefix": [], "diskstats": {"deviceName": {}}, "filesys": {}},
  "http": {"enabled": )"
        << (s.http ? "true" : "false") << R"(, "listen_port": )" << port_ << R"(},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 600, "retentiontime": 86400,
             "datadir": ")"
        << (s.resend_dir.empty() ? dir_ + "/resend" : s.resend_dir) << R"(", "datadirgray": ""}
})";
    return out.str();
  }

  // Starts the agent with `s`; `prefix` is put before its command line
  // (a mount namespace of its own, say).
  void StartAgent(const Settings& s, const std::vector<std::string>& prefix = {}) {
    WriteConfigText(ConfigText(s));
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {AgentBinary(), "-c", cfg_path_});
    ASSERT_TRUE(agent_.Start(argv, dir_ + "/agent.out", true).ok());
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto r = testing::HttpClient("127.0.0.1", port_).Get("/api/version");
          return r.ok() && r->status == 200;
        },
        seconds(30)))
        << ReadFileText(dir_ + "/agent.out");
  }

  // agent -status -json, decoded; `status` gets the exit status.
  Json StatusJson(int* status = nullptr) {
    const Outcome o = RunAgent(dir_, {"-status", "-json", "-c", cfg_path_});
    if (status != nullptr) *status = o.status;
    Json j = Json::parse(o.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << o.out << o.err;
    return j;
  }

  // Waits until the agent is degraded for a reason that starts with
  // `prefix`; the last document in `doc`.
  bool WaitForReason(const std::string& prefix, Json* doc, seconds limit = seconds(30)) {
    return WaitUntil(
        [&] {
          *doc = StatusJson();
          for (const auto& r : doc->value("reasons", Json::array())) {
            if (r.get<std::string>().rfind(prefix, 0) == 0) return true;
          }
          return false;
        },
        limit, std::chrono::milliseconds(500));
  }

  testing::DevServer dev_;
  testing::Subprocess agent_;
  std::string ns_;
  int port_ = 0;
};

// Healthy with everything up, degraded once the transfer node leaves the
// name service and once ZooKeeper stops.
TEST_F(StatusTest, HealthyThenNoTransferNodeThenNoZooKeeper) {
  StartAgent(Settings{});
  // Healthy once values went out and a heartbeat came back.
  Json doc;
  ASSERT_TRUE(WaitUntil(
      [&] {
        doc = StatusJson();
        return doc.value("healthy", false) && doc["send"]["sent"].get<int64_t>() > 0 &&
               doc["heartbeat"]["last_success"].get<int64_t>() > 0;
      },
      seconds(30), std::chrono::milliseconds(500)))
      << doc.dump(2);
  EXPECT_EQ(doc["version"], "2.4.4");
  EXPECT_EQ(doc["address"]["ip"], "127.0.0.1");
  EXPECT_EQ(doc["address"]["origin"], "configuration file");
  EXPECT_EQ(doc["configuration"]["file"], cfg_path_);
  EXPECT_EQ(doc["zookeeper"]["state"], "StateHasSession");
  EXPECT_EQ(doc["name_service"]["transfer"]["nodes"], Json::array({dev_.Address()}));
  EXPECT_EQ(doc["name_service"]["transfer"]["in_use"], dev_.Address());
  EXPECT_EQ(doc["name_service"]["heartbeat"]["in_use"], dev_.Address());
  EXPECT_EQ(doc["groups"].size(), 15u);
  EXPECT_EQ(doc["groups"][5]["collectors"], Json::array({"CpuMetrics"}));
  EXPECT_EQ(doc["groups"][5]["period"], 1);
  EXPECT_EQ(doc["resend"][0]["label"], "main");
  EXPECT_EQ(doc["resend"][0]["answers"], true);

  // For a person; exit 0 while healthy.
  Outcome text = RunAgent(dir_, {"-status", "-c", cfg_path_});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("agent 2.4.4 running since ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find(": healthy\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\ncollector groups\n"), std::string::npos) << text.out;

  // The route is administrative and answers like the command.
  auto route = testing::HttpClient("127.0.0.1", port_).Get("/api/status");
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->status, 200);
  EXPECT_TRUE(Json::parse(route->body).contains("reasons"));

  // The server leaves the name service: no transfer node.
  int status = -1;
  dev_.Stop();
  ASSERT_TRUE(WaitForReason("no transfer node in " + ns_ + "/transfer", &doc)) << doc.dump(2);
  StatusJson(&status);
  EXPECT_EQ(status, 1);

  // ZooKeeper stops: no session.
  zk_->Stop();
  ASSERT_TRUE(WaitForReason("no ZooKeeper session (", &doc)) << doc.dump(2);
  StatusJson(&status);
  EXPECT_EQ(status, 1);
  // The suite's server serves the tests that follow.
  ASSERT_TRUE(zk_->Restart().ok());
}

// Sends that fail show their error at once and make the agent degraded
// after a minute (that the next success heals it is common::Outcome's,
// tested with it; the agent's pause window after a minute of failures
// would make this test wait another minute for it).
TEST_F(StatusTest, SendsFailingForOverAMinute) {
  StartAgent(Settings{});
  Json doc;
  ASSERT_TRUE(WaitUntil(
      [&] {
        doc = StatusJson();
        return doc.value("healthy", false) && doc["send"]["sent"].get<int64_t>() > 0 &&
               doc["heartbeat"]["last_success"].get<int64_t>() > 0;
      },
      seconds(30), std::chrono::milliseconds(500)))
      << doc.dump(2);
  // Every call fails: the error shows at once, degraded after a minute.
  ASSERT_TRUE(dev_.SetFaults(0, 1.0).ok());
  ASSERT_TRUE(WaitUntil(
      [&] {
        doc = StatusJson();
        return doc["send"]["failing_since"].get<int64_t>() != 0;
      },
      seconds(30), std::chrono::milliseconds(500)));
  EXPECT_TRUE(doc["healthy"].get<bool>()) << doc["reasons"];
  EXPECT_FALSE(doc["send"]["last_error"].get<std::string>().empty());
  EXPECT_GT(doc["send"]["failed"].get<int64_t>(), 0);
  ASSERT_TRUE(WaitForReason("sends failing for ", &doc, seconds(90))) << doc.dump(2);
  int status = -1;
  StatusJson(&status);
  EXPECT_EQ(status, 1);
  const Outcome text = RunAgent(dir_, {"-status", "-c", cfg_path_});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find(": degraded: sends failing for "), std::string::npos) << text.out;
}

TEST_F(StatusTest, NoAgentAnswers) {
  // Nothing listens on the configured port.
  WriteConfigText(ConfigText(Settings{}));
  Outcome o = RunAgent(dir_, {"-status", "-c", cfg_path_});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("no agent answers on 127.0.0.1:" + std::to_string(port_) + ": ", 0), 0u)
      << o.err;
  o = RunAgent(dir_, {"-status", "-json", "-c", cfg_path_});
  EXPECT_EQ(o.status, 3);

  Settings no_http;
  no_http.http = false;
  WriteConfigText(ConfigText(no_http));
  o = RunAgent(dir_, {"-status", "-c", cfg_path_});
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("http.enabled is false"), std::string::npos) << o.err;

  o = RunAgent(dir_, {"-status", "-c", dir_ + "/missing.json"});
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("is not existent"), std::string::npos) << o.err;
  // A command line that cannot be parsed stays 2.
  EXPECT_EQ(RunAgent(dir_, {"-status", "-nosuchflag"}).status, 2);
}

// A listening socket on 127.0.0.1 that never accepts: a connection is made
// (the backlog takes it) and then nothing is ever answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The address check waits its whole 5 s limit on a server that never
// answers, each cycle of its one-second group: the group misses its period
// but is not stuck.
TEST_F(StatusTest, AGroupWaitingWithinItsLimitMissesItsPeriodButIsNotStuck) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  Settings s;
  s.transfer_interval = 1;
  s.wget = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  StartAgent(s);
  Json doc;
  ASSERT_TRUE(WaitForReason("group 11 (AgentAddrResolution) missed its period", &doc))
      << doc.dump(2);
  for (const auto& r : doc["reasons"]) {
    EXPECT_EQ(r.get<std::string>().find("stuck"), std::string::npos) << r;
  }
  for (const auto& g : doc["groups"]) EXPECT_FALSE(g["stuck"].get<bool>()) << g.dump();
  EXPECT_GT(doc["groups"][10]["overruns"].get<int64_t>(), 0) << doc["groups"][10].dump();
  int status = -1;
  StatusJson(&status);
  EXPECT_EQ(status, 1);
}

// A resend directory on a file system whose server stops answering (a FUSE
// daemon held with SIGSTOP).
TEST_F(StatusTest, AResendDirectoryThatDoesNotAnswer) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  const std::string mnt = dir_ + "/mnt";
  std::filesystem::create_directories(mnt);
  testing::Subprocess fs;
  ASSERT_TRUE(fs.Start({"/usr/bin/python3",
                        AGENT_SOURCE_DIR "/tests/integration/commands/still_fs.py", mnt},
                       dir_ + "/fs.out")
                  .ok());
  auto ready = fs.ReadLine(std::chrono::seconds(10));
  if (!ready.ok() || *ready != "ready") {
    GTEST_SKIP() << "the FUSE file system did not mount: " << ReadFileText(dir_ + "/fs.out");
  }
  Settings s;
  s.resend_dir = mnt;
  StartAgent(s);
  Json doc;
  ASSERT_TRUE(WaitUntil([&] { return (doc = StatusJson()).value("healthy", false); }, seconds(30),
                        std::chrono::milliseconds(500)))
      << doc.dump(2);
  ASSERT_TRUE(fs.Signal(SIGSTOP).ok());
  const bool seen = WaitForReason("resend directory main (" + mnt + ") does not answer", &doc);
  int status = -1;
  if (seen) StatusJson(&status);
  ASSERT_TRUE(fs.Signal(SIGCONT).ok());
  EXPECT_TRUE(seen) << doc.dump(2);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(doc["resend"][0]["answers"], false);
  EXPECT_TRUE(WaitUntil([&] { return StatusJson().value("healthy", false); }, seconds(30),
                        std::chrono::milliseconds(500)));
  agent_.Stop();
  fs.Stop();
  // Unmounted by the server at SIGTERM; in case it was not.
  (void)std::system(("fusermount -u " + mnt + " 2>/dev/null").c_str());
}

}  // namespace
}  // namespace agent
