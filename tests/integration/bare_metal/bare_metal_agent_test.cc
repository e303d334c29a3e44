// The built agent's bare-metal listener, with a real ZooKeeper and the
// development server, all inside a private network namespace that the test
// creates (it re-runs itself under `unshare -n`): 192.168.101.1 is added to
// that namespace's loopback only, after the agent started, so the agent must
// log the absent address and bind once it appears; 256 idle mini-host
// connections then hold up none of the relays.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dev_server.h"
#include "support/http_client.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using agent::testing::ReadFileText;
using agent::testing::WaitUntil;
using std::chrono::milliseconds;

// Only the presence of this variable is tested, not its value. It splits the two tests: outside,
// the first runs and the second skips; in the re-run it is the other way round.
constexpr char kInside[] = "AGENT_BARE_METAL_AGENT_TEST_IN_NETNS";

// Runs the command through the shell and returns its exit status, or -1 when it was ended by a
// signal or could not be started.
int Shell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(BareMetalAgentNetnsTest, RunsInsideAPrivateNetworkNamespace) {
  if (getenv(kInside) != nullptr) GTEST_SKIP() << "inside: the namespace case runs";
  // Creating a namespace needs privileges, so it is tried with a harmless command first and a
  // refusal skips the test.
  if (Shell("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot create a network namespace (unshare -n); the agent's bare-metal "
                    "listener is not tested";
  }
  std::string self(4096, '\0');
  // Read here and not in the shell command, where /proc/self would mean another process. readlink
  // adds no terminator, so the string is cut to the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  // The filter limits the re-run to the inside test, and the variable passes through unshare to
  // it. A failed check there gives a nonzero exit status, which fails this test.
  EXPECT_EQ(Shell(std::string(kInside) + "=1 unshare -n " + self +
                  " --gtest_filter='BareMetalAgentInside*'"),
            0);
}

TEST(BareMetalAgentInsideTest, RelaysMiniHostsOnceTheAddressAppears) {
  if (getenv(kInside) == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  // Loopback is down in a new network namespace, and ZooKeeper, the development server and the
  // agent all talk over it, so this comes before any of them starts.
  ASSERT_EQ(Shell("ip link set lo up"), 0);
  testing::ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  auto tmp = testing::MakeTempDir("bare-metal-agent");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = *tmp;
  testing::DevServer dev;
  testing::DevServerOptions opts;
  // The development server uses the same ZooKeeper and the same two directories that the agent's
  // configuration names as "ns", which is how the two meet.
  opts.zk = zk.ConnectString();
  opts.transfer_dir = "/bm/transfer";
  opts.heartbeat_dir = "/bm/heartbeat";
  ASSERT_TRUE(dev.Start(opts).ok());
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  std::ofstream(dir + "/cfg.json") << R"({
  "ip": "127.0.0.2",
  "zk": ")" << zk.ConnectString() << R"(",
  "heartbeat": {"addr": "", "ns": "/bm/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": "/bm/transfer", "gray": "", "enabled": true,
               "interval": 3600, "timeout": 5, "token": "bmtoken01", "nopause": true},
  "interval": {"cpu": 3600, "net": 3600, "mem": 3600, "load": 3600, "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")" << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "http": {"enabled": true, "listen_port": )"
                                   << *port << R"(},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 600, "retentiontime": 86400,
             "datadir": ")" << dir << R"(/resend", "datadirgray": ")"
                                   << dir << R"(/resendgray"}
})";
  testing::Subprocess agent;
  const std::string out = dir + "/agent.out";
  ASSERT_TRUE(
      agent
          .Start({std::string(AGENT_BINARY_DIR) + "/bin/agent", "-c", dir + "/cfg.json"}, out, true)
          .ok());
  // Joins the captured output with all files in the log directory, so a message is found wherever
  // it was written.
  auto logs = [&] {
    std::string all = ReadFileText(out);
    std::error_code ec;
    // With an error code, a directory that does not exist yet yields an empty loop instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(dir + "/log", ec)) {
      all += ReadFileText(e.path().string());
    }
    return all;
  };
  const std::string listen = "192.168.101.1:" + std::to_string(*port);
  // The failed bind must be seen before the address is added; otherwise the agent might bind at
  // its first attempt and the retry would go untested.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return logs().find("[http][startHttp4BareMetal] http server listen " + listen +
                           " failed") != std::string::npos;
      },
      milliseconds(20000)))
      << logs();
  EXPECT_TRUE(agent.Running());

  // The mini-host network comes up after the agent: served within a minute.
  ASSERT_EQ(Shell("ip addr add 192.168.101.1/32 dev lo"), 0);
  testing::HttpClient c("192.168.101.1", *port);
  std::string host;
  // Until the agent binds, requests fail and count as "not yet". The 75 s allow some slack beyond
  // the minute.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = c.Get("/host");
        if (!r.ok() || r->status != 200) return false;
        host = r->body;
        return true;
      },
      milliseconds(75000)))
      << logs();
  // The body is a JSON string, so the quotes belong to it.
  EXPECT_EQ(host, "\"127.0.0.2\"");

  // Mini hosts that connect and say nothing hold no thread: with 256 of them
  // open, every relay below is still answered.
  std::vector<testing::RawConn> idle(256);
  // The connections stay open until the test ends, so they are present during all the requests
  // that follow.
  for (auto& conn : idle) ASSERT_TRUE(conn.Connect("192.168.101.1", *port).ok());
  auto busy_host = c.Get("/host");
  ASSERT_TRUE(busy_host.ok()) << busy_host.status();
  EXPECT_EQ(busy_host->body, "\"127.0.0.2\"");

  auto up = c.Post(
      "/upload",
      R"({"SessionId":"bm1","Token":"minitoken","MetricValues":[)"
      R"({"Metric":"mini.disk.used","Endpoint":"mini-1","Timestamp":1700000000,"Value":3}]})",
      "application/json");
  ASSERT_TRUE(up.ok()) << up.status();
  EXPECT_EQ(up->status, 200) << up->body;
  // A 200 tells only what the agent answered; the value arriving at the development server within
  // 10 s shows that it was passed on.
  EXPECT_TRUE(dev.WaitForValues(1, milliseconds(10000)).ok());
  ASSERT_FALSE(dev.ReceivedLines().empty());
  EXPECT_NE(dev.ReceivedLines()[0].find("mini.disk.used"), std::string::npos);

  auto hb = c.Post("/heartbeat", R"({"Count":7})", "application/json");
  ASSERT_TRUE(hb.ok()) << hb.status();
  EXPECT_EQ(hb->body, R"({"Message":"ok","RetCode":0})");
  // The relayed call is recognised by the agent's own address with "-mini" appended, and may stand
  // anywhere among the recorded calls.
  bool relayed = false;
  for (const auto& line : dev.HeartbeatCalls()) {
    if (line.find("127.0.0.2-mini") != std::string::npos) relayed = true;
  }
  EXPECT_TRUE(relayed);

  // Neither the API routes nor the profiler for mini hosts.
  auto api = c.Get("/api/config");
  ASSERT_TRUE(api.ok()) << api.status();
  EXPECT_EQ(api->status, 404);
  auto prof = c.Get("/debug/pprof/");
  ASSERT_TRUE(prof.ok()) << prof.status();
  EXPECT_EQ(prof->status, 403);
  EXPECT_TRUE(agent.Running());
  // Stopped before the directory is removed, since the agent keeps its logs and resend data there.
  // After a failure the directory stays for inspection.
  agent.Stop();
  std::error_code ec;
  if (!HasFailure()) std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace agent
