#include "funcs/agent_self.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "define/counters.h"
#include "funcs/collectors.h"
#include "funcs/proc_cpu.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/cmd.h"
#include "support/command_output.h"
#include "support/log_capture.h"
#include "support/named_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkits/sys/proc_match.h"
#include "toolkits/sys/process_table.h"

extern char** environ;

namespace agent::funcs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Besides picking out the names, it checks that each value has no tags and is a gauge, so a
// failure can come from here while the name lists agree.
std::vector<std::string> Metrics(const std::vector<MetricValue>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) {
    EXPECT_EQ(m.tags(), "");
    EXPECT_EQ(m.metrictype(), "gauge");
    out.push_back(m.metric());
  }
  return out;
}

// The updaters the real "pgrep -f" sees now.
size_t PgrepCount() {
  plugins::Command cmd(std::string("exec pgrep -f ") + plugins::ShellQuote(kUpdaterPattern));
  plugins::CmdRunWithTimeout(cmd, absl::Seconds(10), 0);
  return static_cast<size_t>(std::count(cmd.Output().begin(), cmd.Output().end(), '\n'));
}

// Another agent on this machine (a test or a bench running at the same
// time) may still run pgrep now and then, and pgrep only leaves itself out:
// a count may briefly be one too high, so the waits look for the count they
// want rather than trusting a single reading.
void WaitForUpdaters(size_t n) {
  bool reached = false;
  for (int i = 0; i < 300 && !reached; ++i) {
    reached = PgrepCount() == n;
    if (!reached) usleep(10000);
  }
  ASSERT_TRUE(reached) << "pgrep never counted " << n << " updaters";
}

// AgentMetrics until it returns `want` values (see WaitForUpdaters).
CollectorResult AgentMetricsOf(size_t want) {
  // The process table of a cycle serves for up to two seconds.
  auto out = AgentMetrics();
  for (int i = 0; i < 80 && out.has_value() && out->size() != want; ++i) {
    usleep(50000);
    out = AgentMetrics();
  }
  return out;
}

TEST(AgentMetricsTest, ZeroOneAndTwoUpdaters) {
  config::SetConfig(std::make_shared<config::GlobalConfig>());
  ClearProcessStatsForTest();
  WaitForUpdaters(0);
  {
    testing::LogCapture logs;
    auto out = AgentMetricsOf(3);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(Metrics(*out),
              (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                        "sys.host.agent.memory.used"}));
    EXPECT_EQ((*out)[0].value(), 1);
    EXPECT_EQ((*out)[1].value(), 0);  // no self-sample yet
    EXPECT_THAT(logs.Text(), HasSubstr("[funcs][AgentMetrics] get agent cpu by pid failed: "
                                       "[getProcessStat] GProcessCPUMap no this pid"));
    EXPECT_THAT(logs.Text(),
                HasSubstr("[funcs][AgentMetrics] get agent update pid failed: process not exist"));
  }
  testing::NamedProcess one("/tmp/u1/agent-update/bin/agent-update", "");
  WaitForUpdaters(1);
  addProcessStat(::getpid(), 12.5, CpuSource::kSelf);
  addProcessStat(one.pid(), 3.25, CpuSource::kSelf);
  {
    auto out = AgentMetricsOf(5);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 5u);
    EXPECT_EQ(Metrics(*out),
              (std::vector<std::string>{
                  "sys.host.agent.alive", "sys.host.agent.cpu.usage", "sys.host.agent.memory.used",
                  "sys.host.agentupdate.cpu.usage", "sys.host.agentupdate.memory.used"}));
    EXPECT_EQ((*out)[1].value(), 12.5);
    EXPECT_GT((*out)[2].value(), 0);  // the test program's own MiB
    EXPECT_EQ((*out)[3].value(), 3.2);
  }
  testing::NamedProcess two("/tmp/u2/agent-update/bin/agent-update", "");
  WaitForUpdaters(2);
  testing::LogCapture logs;
  auto out = AgentMetricsOf(3);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 3u);
  EXPECT_THAT(logs.Text(),
              HasSubstr("[funcs][AgentMetrics] get agent update pid failed: multiple process"));
}

// A real updater: a copy of sleep installed as .../agent-update/bin/agent-update
// and started by its path, so that its command line carries the pattern.
class Updater {
 public:
  explicit Updater(const std::string& root) {
    const std::string bin = root + "/agent-update/bin";
    fs::create_directories(bin);
    path_ = bin + "/agent-update";
    fs::copy_file("/bin/sleep", path_);
    std::string arg = "60";
    char* argv[] = {path_.data(), arg.data(), nullptr};
    if (posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Updater() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// Runs this test program's test `name` again inside a private PID namespace
// (with its own /proc), where no process of another test is seen; false
// when the namespace cannot be made.
bool RanInPidNamespace(const std::string& name, int* status, std::string* log) {
  if (std::system("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0) return false;
  agent::testing::TempDir tmp("pidns-");
  const std::string out = tmp.path() + "/log";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  *status =
      std::system(("AGENT_TEST_IN_PID_NS=1 unshare -p -f --mount-proc " + plugins::ShellQuote(exe) +
                   " --gtest_filter=" + name + " >" + out + " 2>&1")
                      .c_str());
  *log = testing::CommandOutput("cat " + out);
  return true;
}

// The self metrics and the agent-process sampler look the updater up at the
// same moment, while lookups of the agent's own (pgrep children, as the
// command runner ran them) run too: every lookup finds the one updater. In
// a private PID namespace, as the fault was seen, so that another test's
// pgrep is not one more match.
TEST(GetPidTest, ConcurrentLookupsWithOneUpdaterFindIt) {
  if (std::getenv("AGENT_TEST_IN_PID_NS") == nullptr) {
    int status = 0;
    std::string log;
    if (!RanInPidNamespace("GetPidTest.ConcurrentLookupsWithOneUpdaterFindIt", &status, &log)) {
      GTEST_SKIP() << "no private PID namespace here";
    }
    EXPECT_EQ(status, 0) << log;
    EXPECT_THAT(log, HasSubstr("[  PASSED  ] 1 test")) << log;
    return;
  }
  agent::testing::TempDir tmp("updater-");
  ASSERT_FALSE(tmp.path().empty());
  Updater updater(tmp.path());
  ASSERT_GT(updater.pid(), 0);
  WaitForUpdaters(1);
  const std::string want = std::to_string(updater.pid());
  // A table of an earlier cycle (another test's updaters) serves for up to
  // two seconds.
  ASSERT_TRUE(agent::testing::WaitUntil([&] {
    auto pid = getPid();
    return pid.ok() && *pid == want;
  }));
  std::atomic<bool> stop{false};
  std::thread own_pgrep([&] {
    while (!stop) PgrepCount();
  });
  const CpuSampler sampler = RealCpuSampler();
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> lookups;
  auto pattern = sys::CompileExtendedRegexp(kUpdaterPattern);
  // Each of the last two reads a table of its own every time.
  auto fresh = [&]() -> absl::StatusOr<std::string> {
    auto table = sys::ProcessTable::Read();
    if (!table.ok()) return table.status();
    auto pids = sys::MatchFullCommandLines(**table, *pattern, static_cast<int32_t>(::getpid()));
    if (pids.size() != 1) {
      std::string text;
      for (int32_t p : pids) {
        text += " " + std::to_string(p) + ":" +
                testing::CommandOutput("tr '\\0' ' ' < /proc/" + std::to_string(p) + "/cmdline");
      }
      return absl::InternalError(std::to_string(pids.size()) + " matches" + text);
    }
    return std::to_string(pids[0]);
  };
  for (int t = 0; t < 4; ++t) {
    lookups.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto pid = t == 0 ? getPid() : t == 1 ? sampler.updater_pid() : fresh();
        if (!pid.ok() || *pid != want) {
          ++wrong;
          ADD_FAILURE() << (pid.ok() ? *pid : pid.status().ToString());
        }
        ++done;
      }
    });
  }
  for (auto& t : lookups) t.join();
  stop = true;
  own_pgrep.join();
  EXPECT_EQ(done.load(), 400);
  EXPECT_EQ(wrong.load(), 0);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there afterwards
  return ntohs(a.sin_port);
}

// A plain HTTP server on 127.0.0.1: "/pkg" answers 200 with a 1 MiB body,
// anything else 404; one connection at a time until destroyed.
class PkgServer {
 public:
  PkgServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Last in the constructor, since Serve() needs the listening socket; connections made before
    // it runs wait in the backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  ~PkgServer() {
    // The thread must have ended before the socket is closed, or it could poll a closed or reused
    // descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets an idle loop look at stop_ again, so the destructor does not wait for
      // a connection.
      if (::poll(&p, 1, 20) != 1) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof(buf))) > 0) {
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string body = req.rfind("GET /pkg ", 0) == 0 ? std::string(1 << 20, 'x') : "";
      const std::string answer =
          std::string(body.empty() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
          body;
      size_t sent = 0;
      // send may take only part of the 1 MiB body, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the tests.
      while (sent < answer.size() &&
             (n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL)) > 0) {
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CheckAddrTest, AnyResponseCountsFailuresDoNot) {
  PkgServer srv;
  const int port = srv.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name;
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"404", base + "/missing", true},
      {"200 with a body", base + "/pkg", true},
      {"no path", base, true},
      {"closed port", "http://127.0.0.1:" + std::to_string(FreePort()) + "/x", false},
      {"empty", "", false},
      {"no scheme", "127.0.0.1:" + std::to_string(port), false},
      {"other scheme", "ftp://127.0.0.1/", false},
      {"no host", "http:///x", false},
      // https: reachable when a TCP connection opens (no TLS library).
      {"https, open port", "https://127.0.0.1:" + std::to_string(port) + "/x", true},
      {"https, closed port", "https://127.0.0.1:" + std::to_string(FreePort()) + "/", false},
      {"https, IPv6 literal, closed port", "https://[::1]:" + std::to_string(FreePort()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckAddr(c.url, absl::Seconds(5)), c.want);
  }
  auto cfg = std::make_shared<config::GlobalConfig>();
  // The address answers 404, which counts as reachable, and the metric reports that as 0.
  cfg->Plugin.Wget = base + "/missing";
  config::SetConfig(cfg);
  auto v = AgentAddrResolution();
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(Metrics(*v), std::vector<std::string>{"sys.host.agent.addr.resolution"});
  EXPECT_EQ((*v)[0].value(), 0);
}

TEST(CheckAddrTest, SilentServerEndsWithinTheLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // The kernel completes the connection from the backlog without an accept, so connecting succeeds
  // and the 300 ms must cover the wait for an answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Accepted by the kernel, never answered.
  EXPECT_FALSE(CheckAddr("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/",
                         absl::Milliseconds(300)));
  ::close(fd);
}

TEST(AgentRetryTest, ReportsTheCounters) {
  counters::TransferRetryNum = 7;
  counters::TransferGrayRetryNum = 2;
  auto v = AgentRetry();
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(Metrics(*v),
            (std::vector<std::string>{"sys.host.agent.retry", "sys.host.agent.gray.retry"}));
  EXPECT_EQ((*v)[0].value(), 7);
  EXPECT_EQ((*v)[1].value(), 2);
}

TEST(FilledDataMetricsTest, SizeOfADirectoryWithAHostileName) {
  agent::testing::TempDir tmp("filled-");
  ASSERT_FALSE(tmp.path().empty());
  const std::string base = tmp.path();
  // This file would appear if the second directory's name were expanded by a shell, since both
  // substitutions in it create the file.
  const std::string marker = base + "/pwned";
  struct Case {
    std::string name;
    std::string dir;
    size_t bytes;  // 0: directory not created
    double want;
  };
  const Case cases[] = {
      {"3.9 MiB", base + "/plain", 4089446, 3},
      {"quote, space and command substitution",
       base + "/it's a $(touch " + marker + ") `touch " + marker + "` dir", 2 * 1048576 + 10, 2},
      {"missing directory", base + "/absent", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes > 0) {
      // The marker's path brings slashes into that name, so it becomes several nested directories,
      // and the collector gets the innermost.
      fs::create_directories(c.dir);
      // The file is made 4096 bytes short to leave room for the directory's own size. For 2 MiB +
      // 10 that is 2093066 bytes, under 2 MiB, so the wanted 2 needs both in the sum; 3.9 MiB
      // gives 3, cut off and not rounded. The comparison catches unsigned wrap-around for sizes
      // below 4096.
      std::ofstream(c.dir + "/data")
          << std::string(c.bytes - 4096 > c.bytes ? 0 : c.bytes - 4096, 'x');
    }
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Resender.Datadir = c.dir;
    config::SetConfig(cfg);
    auto v = FilledDataMetrics();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(Metrics(*v), std::vector<std::string>{"sys.host.filled.data.volume"});
    EXPECT_EQ((*v)[0].value(), c.want);
  }
  EXPECT_FALSE(fs::exists(marker));
}

// The text is what the du and awk pipeline printed for the same tree.
TEST(FilledDataMetricsTest, TextSameAsTheDuPipeline) {
  agent::testing::TempDir tmp("filled-");
  ASSERT_FALSE(tmp.path().empty());
  const std::string base = tmp.path() + "/resend";
  fs::create_directories(base + "/gray/old");
  std::ofstream(base + "/a") << std::string(3 * 1048576 + 5, 'x');
  std::ofstream(base + "/gray/b") << std::string(2 * 1048576, 'x');
  std::ofstream(base + "/gray/old/c") << std::string(1048575, 'x');
  const std::string pipeline = testing::CommandOutput("du -b " + plugins::ShellQuote(base) +
                                                      " | awk '{printf \"%d\\n\", $1/1024/1024}'");
  EXPECT_EQ(std::count(pipeline.begin(), pipeline.end(), '\n'), 3);  // one line a folder
  EXPECT_EQ(FilledDataText(base), pipeline);
  EXPECT_EQ(FilledDataText(base + "/gray/old"),
            testing::CommandOutput("du -b " + plugins::ShellQuote(base + "/gray/old") +
                                   " | awk '{printf \"%d\\n\", $1/1024/1024}'"));
}

TEST(FilledDataMetricsTest, SubdirectoriesGiveSeveralLinesAndZero) {
  agent::testing::TempDir tmp("filled-");
  ASSERT_FALSE(tmp.path().empty());
  const std::string base = tmp.path();
  fs::create_directories(base + "/sub");
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Resender.Datadir = base;
  config::SetConfig(cfg);
  testing::LogCapture logs;
  auto v = FilledDataMetrics();
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 1u);
  // A size that cannot be parsed still gives one value, 0, and not an absent result.
  EXPECT_EQ((*v)[0].value(), 0);
  EXPECT_THAT(logs.Text(), HasSubstr("[funcs][ProcessMetrics] strconv.ParseFloat failed: "));
}

}  // namespace
}  // namespace agent::funcs
