// Runs the built agent binary: version, command-line and configuration
// failures, and a start followed by SIGTERM.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "re2/re2.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace {

// In the calling process: a mount namespace of its own, with `dir` mounted
// over `target` there only. False when either step is refused.
bool MountOver(const std::string& dir, const std::string& target) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Whether a child may make a mount namespace and mount in it (root, or a
// sandbox that allows it).
bool CanMakeMountNamespace() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(MountOver("/tmp", "/mnt") ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using agent::testing::ReadFileText;
const std::string kAgent = AGENT_BINARY_DIR "/bin/agent";

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A free loopback TCP port (bound and released).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct Reply {
  int status = 0;
  std::string body;
};

// One GET on a new connection to 127.0.0.1:`port`; status 0 when it failed.
Reply Get(int port, const std::string& path) {
  Reply r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return r;
  }
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return r;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t head_end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return r;
  r.status = std::atoi(text.c_str() + 9);
  r.body = text.substr(head_end + 4);
  return r;
}

// True once the process catches `sig`. Bounded by `limit`.
bool WaitForHandler(pid_t pid, int sig, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigCgt:\t");
    if (at != std::string::npos) {
      uint64_t caught = std::strtoull(status.c_str() + at + 8, nullptr, 16);
      if (caught & (1ull << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// True once the process catches SIGINT, SIGTERM and SIGQUIT: the agent has
// reached its signal wait. Bounded by `limit`.
bool WaitForStopHandlers(pid_t pid, std::chrono::seconds limit) {
  const uint64_t want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGQUIT - 1));
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigCgt:\t");
    if (at != std::string::npos) {
      uint64_t caught = std::strtoull(status.c_str() + at + 8, nullptr, 16);
      if ((caught & want) == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string Write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }

  // Starts the agent in dir_ with `args`; standard output comes back through
  // a pipe, standard error goes to dir_/stderr.
  // `overlay`, when not empty, is a directory mounted over the first
  // directory of the commands' search path (/usr/local/sbin) in a mount
  // namespace of the agent's own, so that its programs are found first.
  void Start(const std::vector<std::string>& args, const std::string& overlay = "") {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      if (!overlay.empty() && !MountOver(overlay, "/usr/local/sbin")) _exit(126);
      dup2(out[1], 1);
      int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kAgent.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kAgent.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_fd_ = out[0];
    stdout_.clear();
  }

  // Reads standard output until it holds `line` or the agent closes it;
  // bounded by `limit`.
  bool WaitForStdout(const std::string& line, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_.find(line) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(stdout_fd_, buf, sizeof(buf));
      if (n <= 0) return false;
      stdout_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Waits for the agent to end; returns its exit status (-1 when killed).
  int Wait() {
    WaitForStdout("\x01never", std::chrono::seconds(60));  // drain until closed
    close(stdout_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Run(const std::vector<std::string>& args) {
    Start(args);
    return Wait();
  }

  std::string Stderr() { return ReadFileText(dir_ + "/stderr"); }

  // A configuration that starts without resolving the address or opening a
  // listener: a fixed ip, the ZooKeeper `zk`, no HTTP.
  std::string StartableConfig(const std::string& zk) {
    return Write("cfg.json", ConfigText(zk, "10.1.2.3", dir_ + "/log", 0));
  }

  // The configuration text with `ip`, the log directory `logdir` and, when
  // `http_port` is not 0, the HTTP interface on that port; `collect` runs the
  // collector groups every second.
  std::string ConfigText(const std::string& zk, const std::string& ip, const std::string& logdir,
                         int http_port, bool collect = false) {
    return R"({
      "ip": ")" +
           ip + R"(", "zk": ")" + zk + R"(",
      "plugin": {"dir": "", "wget": ""},
      "heartbeat": {"ns": "/agent-test/heartbeat", "enabled": false, "timeout": 1, "alive_interval": 60},
      "transfer": {"ns": "/agent-test/transfer", "enabled": )" +
           (collect ? "true" : "false") + R"(, "interval": )" + (collect ? "1" : "60") +
           R"(, "timeout": 1},
      "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
      "log": {"logdir": ")" +
           logdir +
           R"(", "logprefix": "agent_", "logsuffix": ".log",
              "logsize": 10, "loglevel": "INFO", "logretention": 3600},
      "collector": {"ifaceprefix": [], "diskstats": {"deviceName": {}}, "filesys": {}},
      "http": {"enabled": )" +
           (http_port ? "true" : "false") + R"(, "listen_port": )" + std::to_string(http_port) +
           R"(},
      "package": {"size": 100, "frequency": 5, "queuelen": 100},
      "resend": {"enabled": false, "retentiontime": 86400, "datadir": ")" +
           dir_ + R"(/data/resend", "datadirgray": ""}
    })";
  }

  // Every log file the agent wrote, fatal.log excluded.
  std::string LogFiles() {
    std::string text;
    if (DIR* d = opendir((dir_ + "/log").c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "fatal.log") continue;
        text += ReadFileText(dir_ + "/log/" + name);
      }
      closedir(d);
    }
    return text;
  }

  agent::testing::TempDir tmp_{"agent_binary_test."};
  std::string dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_;
};

TEST_F(AgentBinaryTest, VersionReadsNothingElse) {
  std::vector<std::vector<std::string>> cases = {
      {"-v"},
      {"-v", "-c", "/nonexistent/cfg.json"},
      {"-c=/nonexistent/cfg.json", "--v"},
      {"-u", "-v", "-d", "{}"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(stdout_, "2.4.4\n");
    EXPECT_EQ(Stderr(), "");
  }
}

TEST_F(AgentBinaryTest, CommandLineErrorsAndHelp) {
  EXPECT_EQ(Run({"-x"}), 2);
  std::string err = Stderr();
  EXPECT_NE(err.find("flag provided but not defined: -x\nUsage of "), std::string::npos) << err;
  EXPECT_NE(err.find("configuration file, json format"), std::string::npos) << err;

  EXPECT_EQ(Run({"-c"}), 2);
  EXPECT_NE(Stderr().find("flag needs an argument: -c"), std::string::npos);

  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_EQ(Stderr().rfind("Usage of ", 0), 0u) << Stderr();
  // The default configuration path is two directories above the binary.
  EXPECT_NE(Stderr().find(AGENT_BINARY_DIR "/etc/cfg.json"), std::string::npos) << Stderr();
}

TEST_F(AgentBinaryTest, UnusableConfigurationEndsWithStatusOne) {
  std::string broken = Write("broken.json", R"({"transfer": {"interval": "60"}})");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-c", broken}, "[ERROR][config][LoadConfig] parse config file: " + broken + " fail: "},
      {{"-c", dir_ + "/missing.json"},
       "[ERROR][config][LoadConfig] config file: " + dir_ +
           "/missing.json is not existent. maybe you need `mv cfg.example.json cfg.json`\n"},
      {{"-c="}, "[ERROR][config][LoadConfig] use -c to specify configuration file\n"},
      {{"-u", "-c", broken},
       "[ERROR][config][LoadConfig] parse config file: " + broken + " fail: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_NE(Stderr().find(c.message), std::string::npos) << Stderr();
    EXPECT_EQ(Stderr().find("start agent success"), std::string::npos);
  }
}

TEST_F(AgentBinaryTest, UploadModeNeverStartsTheDaemon) {
  std::string cfg = StartableConfig("127.0.0.1:1");
  // Whatever the upload's outcome, the process ends without starting.
  Run({"-u", "-c", cfg, "-d", "{}"});
  EXPECT_EQ(stdout_.find("[main] start agent success"), std::string::npos);
  EXPECT_EQ(Stderr().find("read config file"), std::string::npos) << "quiet load";
  EXPECT_FALSE(ReadFileText(dir_ + "/log/fatal.log").size());
}

// Each start appends one line to fatal.log; each stop signal is named.
TEST_F(AgentBinaryTest, StartThenSignalStopsCleanly) {
  // The name service reads its directories from ZooKeeper during start-up.
  agent::testing::ZkServer zk;
  absl::Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started;
  std::string cfg = StartableConfig(zk.ConnectString());
  struct Case {
    int sig;
    std::string name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++run;
    Start({"-c", cfg});
    ASSERT_TRUE(WaitForStdout("[main] start agent success\n", std::chrono::seconds(60)))
        << stdout_ << Stderr();
    // A signal before the agent takes them over would end it unlogged.
    ASSERT_TRUE(WaitForStopHandlers(pid_, std::chrono::seconds(10)));
    if (run == 1) {
      // Every thread of the agent, the library's among them, runs as batch work.
      int threads = 0;
      for (const auto& e :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
        const pid_t tid = std::stoi(e.path().filename().string());
        const int policy = sched_getscheduler(tid);
        if (policy < 0 && errno == ESRCH) continue;  // ended meanwhile
        EXPECT_EQ(policy, SCHED_BATCH) << "thread " << tid;
        ++threads;
      }
      EXPECT_GT(threads, 1);
    }
    ASSERT_EQ(kill(pid_, c.sig), 0);
    EXPECT_EQ(Wait(), 0);

    std::string err = Stderr();
    EXPECT_NE(err.find("[INFO][config][LoadConfig] read config file: " + cfg + " success"),
              std::string::npos)
        << err;
    size_t begin = err.find("[main] stop begin.Signal: " + c.name + "\n");
    size_t ok = err.find("[main] stopping agent ok\n");
    ASSERT_NE(begin, std::string::npos) << err;
    ASSERT_NE(ok, std::string::npos) << err;
    EXPECT_LT(begin, ok);
    // The log line goes to the agent's log; it lies between the two
    // standard-error lines when the log shares standard error.
    const std::string line = "[main] stop agent.Signal: " + c.name;
    size_t logged = err.find(line);
    if (logged != std::string::npos) {
      EXPECT_LT(begin, logged);
      EXPECT_LT(logged, ok);
    } else {
      EXPECT_EQ(Count(LogFiles(), line), 1) << LogFiles();
    }
    EXPECT_EQ(err.find("ip is not configured"), std::string::npos);

    std::string fatal = ReadFileText(dir_ + "/log/fatal.log");
    EXPECT_EQ(Count(fatal, "agent start time: "), run) << fatal;
    std::string last = fatal.substr(fatal.rfind("agent start time: "));
    EXPECT_TRUE(RE2::FullMatch(
        last,
        R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)"))
        << last;
  }
}

// SIGHUP reloads: a broken file is refused and the agent runs on; a good one
// is taken. SIGPIPE does not end the agent.
TEST_F(AgentBinaryTest, HangupReloadsAndPipeIsIgnored) {
  agent::testing::ZkServer zk;
  absl::Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started;
  std::string cfg = StartableConfig(zk.ConnectString());
  const std::string good = ReadFileText(cfg);
  Start({"-c", cfg});
  ASSERT_TRUE(WaitForStdout("[main] start agent success\n", std::chrono::seconds(60)))
      << stdout_ << Stderr();
  ASSERT_TRUE(WaitForStopHandlers(pid_, std::chrono::seconds(10)));

  EXPECT_EQ(Count(Stderr(), "[WARN][main] transfer.token is empty"), 1) << Stderr();
  ASSERT_EQ(kill(pid_, SIGPIPE), 0);
  Write("cfg.json", R"({"transfer": {"interval": "60"}})");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  const std::string refused = "[main] reload on SIGHUP refused, running configuration kept: ";
  for (int i = 0; i < 100 && Stderr().find(refused) == std::string::npos; ++i) {
    usleep(100 * 1000);
  }
  EXPECT_NE(Stderr().find(refused + "[ERROR][config][LoadConfig] parse config file: " + cfg),
            std::string::npos)
      << Stderr();

  Write("cfg.json", good);
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  const std::string taken = "[INFO][config][LoadConfig] read config file: " + cfg + " success";
  for (int i = 0; i < 100 && Count(Stderr(), taken) < 2; ++i) usleep(100 * 1000);
  EXPECT_EQ(Count(Stderr(), taken), 2) << Stderr();

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(Stderr().find("[main] stopping agent ok\n"), std::string::npos) << Stderr();
}

// A SIGHUP during start-up neither ends the agent nor is lost: the reload
// runs once start-up is done.
TEST_F(AgentBinaryTest, HangupDuringStartUpReloadsAfterwards) {
  agent::testing::ZkServer zk;
  absl::Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started;
  std::string cfg = StartableConfig(zk.ConnectString());
  Start({"-c", cfg});
  ASSERT_TRUE(WaitForHandler(pid_, SIGHUP, std::chrono::seconds(10)));
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(WaitForStdout("[main] start agent success\n", std::chrono::seconds(60)))
      << stdout_ << Stderr();
  const std::string taken = "[INFO][config][LoadConfig] read config file: " + cfg + " success";
  EXPECT_TRUE(agent::testing::WaitUntil([&] { return Count(Stderr(), taken) == 2; })) << Stderr();
  ASSERT_TRUE(WaitForStopHandlers(pid_, std::chrono::seconds(10)));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0);
}

// A reload keeps the address resolved at start when the file has none, and a
// reload that cannot build its logger changes nothing and ends nothing, by
// route and by SIGHUP.
TEST_F(AgentBinaryTest, ReloadKeepsTheResolvedAddressAndSurvivesFailures) {
  agent::testing::ZkServer zk;
  absl::Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started;
  const int port = FreePort();
  const std::string good = ConfigText(zk.ConnectString(), "", dir_ + "/log", port);
  std::string cfg = Write("cfg.json", good);
  Start({"-c", cfg});
  ASSERT_TRUE(WaitForStdout("[main] start agent success\n", std::chrono::seconds(90)))
      << stdout_ << Stderr();
  ASSERT_TRUE(WaitForStopHandlers(pid_, std::chrono::seconds(10)));
  auto ip_in_force = [&] {
    Reply r = Get(port, "/api/config");
    std::string ip;
    RE2::PartialMatch(r.body, R"re("ip":"([^"]*)")re", &ip);
    return ip;
  };
  const std::string resolved = ip_in_force();
  ASSERT_FALSE(resolved.empty()) << Stderr();

  Reply ok = Get(port, "/api/reload");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ip_in_force(), resolved);

  Write("cfg.json", ConfigText(zk.ConnectString(), "", "/proc/agent-test/log", port));
  Reply refused = Get(port, "/api/reload");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.rfind("Init Logger fail: ", 0), 0u) << refused.body;
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  const std::string line =
      "[main] reload on SIGHUP refused, running configuration kept: Init Logger fail: ";
  EXPECT_TRUE(agent::testing::WaitUntil([&] { return Count(Stderr(), line) == 1; })) << Stderr();
  EXPECT_EQ(Get(port, "/api/version").status, 200);
  EXPECT_EQ(ip_in_force(), resolved);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0);
}

// The agent reads its process and socket figures in-process: through
// several collection cycles (every second) it starts no process, and none
// of the programs it once ran is run, each first on the commands' search
// path as one that records its run.
TEST_F(AgentBinaryTest, StartsNoProcessThroughItsCycles) {
  agent::testing::ZkServer zk;
  absl::Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started;
  if (!CanMakeMountNamespace()) GTEST_SKIP() << "no mount namespace can be made here";
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string ran = dir_ + "/ran";
  for (const char* program :
       {"sh", "ss", "awk", "top", "head", "ls", "wc", "grep", "ps", "pgrep", "du"}) {
    const std::string name = std::string("bin/") + program;
    Write(name, "#!/bin/dash\necho \"$0 $$\" >> " + ran + "\n");
    ASSERT_EQ(chmod((dir_ + "/" + name).c_str(), 0755), 0);
  }
  std::string cfg = Write("cfg.json", ConfigText(zk.ConnectString(), "10.1.2.3", dir_ + "/log", 0,
                                                 /*collect=*/true));
  Start({"-c", cfg}, bin);
  ASSERT_TRUE(WaitForStdout("[main] start agent success\n", std::chrono::seconds(60)))
      << stdout_ << Stderr();
  // Children of the agent, looked for every 20 ms until three cycles of the
  // process and top groups have run.
  std::set<std::string> children;
  auto cycles = [&] { return Count(LogFiles(), "[ProcessMetricsSafe] end") >= 3; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cycles() && std::chrono::steady_clock::now() < deadline) {
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = ReadFileText(std::string("/proc/") + e->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        if (std::atoi(stat.c_str() + paren + 4) == pid_) children.insert(stat.substr(0, paren + 1));
      }
      closedir(d);
    }
    usleep(20000);
  }
  EXPECT_TRUE(cycles()) << LogFiles();
  EXPECT_TRUE(children.empty()) << ::testing::PrintToString(children);
  EXPECT_EQ(ReadFileText(ran), "");
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0);
}

}  // namespace
