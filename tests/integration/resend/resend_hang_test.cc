// The built agent with its main resend directory on a FUSE file system that
// stops answering (tests/cache/hanging_dir.h), against a real ZooKeeper and
// the development server. For 15 s nothing on the directory returns: the
// collected values and the heartbeats still reach the server, the HTTP API
// answers, batches the server refuses meanwhile wait in memory and are
// delivered once it is back; the hang is logged once and the recovery once.
// Then SIGTERM while the directory hangs again: the agent finishes its stop
// within 10 s and logs the values it could not write. Skipped without
// /dev/fuse, the right to mount, or python3-fusepy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "cache/hanging_dir.h"
#include "support/agent_suite.h"
#include "support/dev_server.h"
#include "support/http_client.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace agent {
namespace {

using agent::testing::AgentBinary;
using agent::testing::ReadFileText;
using agent::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kHang = seconds(15);
// What the agent's stop may take, whatever its directories do.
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

std::string ConfigText(const std::string& zk, const std::string& ns, const std::string& dir,
                       const std::string& datadir, int port) {
  std::ostringstream out;
  out << R"({
  "ip": "127.0.0.1",
  "zk": ")"
      << zk << R"(",
  "heartbeat": {"addr": "", "ns": ")"
      << ns << R"(/heartbeat", "enabled": true, "interval": 3600,
                "timeout": 2, "alive_interval": 1},
  "transfer": {"addr": "", "ns": ")"
      << ns << R"(/transfer", "gray": "", "enabled": true,
               "interval": 3600, "timeout": 2, "token": "hangtoken01", "nopause": true},
  "interval": {"cpu": 1, "net": 3600, "mem": 3600, "load": 3600, "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")"
      << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "http": {"enabled": true, "listen_port": )"
      << port << R"(},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 2, "retentiontime": 86400,
             "datadir": ")"
      << datadir << R"(", "datadirgray": ")" << dir << R"(/resendgray", "fsync": "none"}
})";
  return out.str();
}

class ResendHangAgentTest : public testing::AgentSuite {
 protected:
  void SetUp() override {
    const std::string why = testing::FuseUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(MakeDir("resend-hang"));
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    const absl::Status mounted = hang_.Mount(dir_ + "/fs");
    if (!mounted.ok()) GTEST_SKIP() << mounted;
    resend_dir_ = hang_.path() + "/resend";
    testing::DevServerOptions opts;
    opts.zk = zk_->ConnectString();
    opts.transfer_dir = "/resendhang/transfer";
    opts.heartbeat_dir = "/resendhang/heartbeat";
    ASSERT_TRUE(dev_.Start(opts).ok());
    auto port = testing::PickFreePort();
    ASSERT_TRUE(port.ok());
    port_ = *port;
    WriteConfigText(ConfigText(zk_->ConnectString(), "/resendhang", dir_, resend_dir_, port_));
  }

  void TearDown() override {
    hang_.Answer();
    agent_.Stop();
    hang_.Unmount();
    if (!dir_.empty()) RemoveDirUnlessFailed();
  }

  // A progress line with the seconds since the test began.
  void Note(const std::string& what) {
    const double t = std::chrono::duration<double>(Clock::now() - began_).count();
    std::printf("[+%.1fs] %s\n", t, what.c_str());
    std::fflush(stdout);
  }

  // The status of a GET, 0 when there was no answer.
  int Status(const std::string& path, std::string* body = nullptr) {
    auto r = testing::HttpClient("127.0.0.1", port_).Get(path);
    if (!r.ok()) return 0;
    if (body != nullptr) *body = r->body;
    return r->status;
  }

  // Every file the agent logged to.
  std::string AgentLog() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/log", ec)) {
      if (e.path().filename().string().rfind("agent_", 0) == 0) {
        text += ReadFileText(e.path().string());
      }
    }
    return text;
  }

  // The time stamps of the CPU values (Frequency 1) the server received.
  std::set<int64_t> ReceivedSeconds() {
    std::set<int64_t> out;
    auto values = dev_.ReceivedValues();
    if (!values.ok()) return out;
    for (const auto& v : *values) {
      if (v.frequency() == 1) out.insert(v.timestamp());
    }
    return out;
  }

  // The state letter of the agent's main thread ('Z' once it has exited
  // while another thread of it is still in the kernel); 0 once it is gone.
  char MainThreadState() const {
    const std::string stat = ReadFileText("/proc/" + std::to_string(agent_.pid()) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
  }

  testing::HangingDir hang_;
  testing::DevServer dev_;
  testing::Subprocess agent_;
  std::string resend_dir_;
  int port_ = 0;
  Clock::time_point began_ = Clock::now();
};

TEST_F(ResendHangAgentTest, AHungDirectoryHoldsUpNeitherCollectionNorTheStop) {
  const std::string out = dir_ + "/agent.out";
  ASSERT_TRUE(agent_.Start({AgentBinary(), "-c", cfg_path_}, out, true).ok());
  ASSERT_TRUE(WaitUntil([&] { return ReceivedSeconds().size() >= 2; }, seconds(30)))
      << ReadFileText(out);
  ASSERT_TRUE(WaitUntil([&] { return dev_.HeartbeatCalls().size() >= 1; }, seconds(30)));
  const int64_t first_second = *ReceivedSeconds().begin();
  Note("values and heartbeats arrive");

  // The directory stops answering: its replay loop's next look waits.
  const std::string hang_line = "[cache][resendDir] " + resend_dir_ + " does not answer";
  const std::string answer_line = "[cache][resendDir] " + resend_dir_ + " answers again";
  hang_.Hang();
  const auto hung_at = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return hang_.Waiting() > 0; }, seconds(10)));
  const int64_t hung_second = WallNow();
  const size_t beats = dev_.HeartbeatCalls().size();
  Note("the directory hangs");

  // Collection, heartbeats and the API go on.
  EXPECT_TRUE(WaitUntil([&] {
    const std::set<int64_t> got = ReceivedSeconds();
    return std::distance(got.lower_bound(hung_second + 1), got.end()) >= 4;
  })) << "no collected value arrived while the directory hung";
  EXPECT_TRUE(WaitUntil([&] { return dev_.HeartbeatCalls().size() >= beats + 3; }))
      << "no heartbeat left while the directory hung";
  EXPECT_EQ(Status("/api/stats"), 200);
  EXPECT_EQ(Status("/api/metrics"), 200);
  ASSERT_TRUE(WaitUntil([&] { return Count(AgentLog(), hang_line) == 1; }, seconds(10)))
      << AgentLog();
  std::string body;
  ASSERT_EQ(Status("/api/resend", &body), 200);
  const Json doc = Json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("main")) << body;
  EXPECT_EQ(doc.at("main").value("error", "").rfind("does not answer", 0), 0u) << body;
  Note("collection, heartbeats and the API go on; the hang is logged");

  // Batches the server refuses meanwhile wait in memory (the first in the
  // directory's write) and are delivered once it is back.
  ASSERT_TRUE(dev_.SetFaults(0, 1.0).ok());
  std::this_thread::sleep_for(seconds(4));
  ASSERT_TRUE(dev_.SetFaults(0, 0).ok());
  Note("the server refused the values for 4 s");
  std::this_thread::sleep_until(hung_at + kHang);
  EXPECT_EQ(Status("/api/stats"), 200);
  hang_.Answer();
  const int64_t answered_second = WallNow();
  Note("the directory answers");
  EXPECT_TRUE(WaitUntil([&] { return Count(AgentLog(), answer_line) == 1; }, seconds(10)))
      << AgentLog();
  // Every second collected arrives: kept in memory, or written once the
  // directory answered and replayed.
  std::set<int64_t> missing;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::set<int64_t> got = ReceivedSeconds();
        missing.clear();
        for (int64_t s = first_second; s <= answered_second; ++s) {
          if (!got.contains(s)) missing.insert(s);
        }
        return missing.empty();
      },
      seconds(30)))
      << missing.size() << " seconds missing, the first " << *missing.begin();
  std::string log = AgentLog();
  EXPECT_EQ(Count(log, hang_line), 1u) << log;
  EXPECT_EQ(Count(log, answer_line), 1u) << log;
  Note("every value arrived");

  // SIGTERM while the directory hangs, with values waiting for it.
  ASSERT_TRUE(dev_.SetFaults(0, 1.0).ok());
  hang_.Hang();
  ASSERT_TRUE(WaitUntil([&] { return hang_.Waiting() > 0; }, seconds(10)));
  std::this_thread::sleep_for(seconds(3));
  ASSERT_TRUE(agent_.Signal(SIGTERM).ok());
  const auto signalled = Clock::now();
  // The stop ends (the main thread exits; a thread still in a call on the
  // directory keeps the process until the call returns, as the kernel has
  // it for any call a FUSE server has taken).
  ASSERT_TRUE(WaitUntil([&] { return MainThreadState() == 'Z' || MainThreadState() == 0; },
                        milliseconds(kStopBudget) + seconds(5), milliseconds(20)))
      << ReadFileText(out);
  const auto stopped = Clock::now() - signalled;
  Note("stopped " + std::to_string(std::chrono::duration<double>(stopped).count()) +
       " s after SIGTERM");
  EXPECT_LE(stopped, kStopBudget);
  EXPECT_NE(ReadFileText(out).find("[main] stopping agent ok"), std::string::npos)
      << ReadFileText(out);
  log = AgentLog();
  EXPECT_NE(log.find("values lost (the resend directory " + resend_dir_ + " does not answer)"),
            std::string::npos)
      << log;
  hang_.Answer();
  ASSERT_TRUE(WaitUntil([&] { return !agent_.Running(); }, seconds(10)));
  EXPECT_EQ(agent_.ExitStatus(), 0);
}

}  // namespace
}  // namespace agent
