// The built agent's one-shot commands: -t over good and refused files, and
// -test on the live host, which must reach no service and write no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/commands/run_agent.h"
#include "support/dev_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent {
namespace {

using agent::testing::AgentBinary;
using agent::testing::Outcome;
using agent::testing::ReadFileText;
using agent::testing::RunAgent;
using Json = nlohmann::json;

// A listening TCP socket on 127.0.0.1 that nothing should connect to: a
// tripwire for a service the command must not ask.
class Tripwire {
 public:
  Tripwire() {
    // Close-on-exec matters because RunAgent forks and execs the agent: without it the child would
    // inherit this listening socket.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in `a` is still 0 here, so the kernel picks a free one and getsockname reads it
    // back. If any of the three calls fails, port_ stays 0, which SetUp turns into a failed
    // assertion.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Tripwire() { close(fd_); }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // True when someone connected.
  bool Touched() const {
    pollfd p{fd_, POLLIN, 0};
    // The zero timeout makes this a look, not a wait. Nothing here accepts, so a connection stays
    // in the backlog and is still seen after the agent that made it has exited.
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A complete configuration whose services are `zk` (ZooKeeper) and, when
// given, the fixed transfer address `transfer`; log and resend directories
// inside `dir`.
Json BaseConfig(const std::string& dir, const std::string& zk, const std::string& transfer = "") {
  // The arguments are pasted into the JSON text unescaped, so they must hold no quote or
  // backslash. With the default `transfer` the address is an empty string.
  return Json::parse(R"({
    "ip": "10.1.2.3", "zk": ")" +
                     zk + R"(",
    "plugin": {"dir": "", "wget": ""},
    "heartbeat": {"ns": "/commands-test/heartbeat", "enabled": true, "timeout": 1,
                  "alive_interval": 60},
    "transfer": {"addr": ")" +
                     transfer + R"(", "ns": "/commands-test/transfer",
                 "enabled": true, "interval": 60, "timeout": 1, "token": "commandstoken"},
    "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
    "log": {"logdir": ")" +
                     dir + R"(/log", "logprefix": "agent_", "logsuffix": ".log",
            "logsize": 10, "loglevel": "DEBUG", "logretention": 3600},
    "collector": {"ifaceprefix": ["eth", "ens", "enp", "lo"],
                  "diskstats": {"deviceName": {}}, "filesys": {}},
    "http": {"enabled": true, "listen_port": 1},
    "package": {"size": 100, "frequency": 5, "queuelen": 100},
    "resend": {"enabled": true, "retentiontime": 86400, "datadir": ")" +
                     dir +
                     R"(/resend", "datadirgray": ""}
  })");
}

// The files under `dir`, relative, except the configuration files.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  // Directories are listed as well as files, so even an empty log or resend directory left by the
  // agent counts. RunAgent deletes its own .stdout and .stderr before it returns, so they do not
  // show up.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    if (rel.rfind("cfg", 0) == 0) continue;
    out.insert(rel);
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so each has its own directory and its own
// tripwire, and a connection made in one test cannot fail another.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    // Port 0 means the tripwire is not listening, and the later checks that nobody touched it
    // would then prove nothing.
    ASSERT_GT(zk_.port(), 0);
  }

  // `name` has to start with "cfg", or FilesIn reports the file as one the agent wrote.
  std::string WriteConfig(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }

  agent::testing::TempDir tmp_{"commands_test."};
  std::string dir_;
  Tripwire zk_;
};

// Runs -t over a table of refused files, then over an accepted one, one with a warning, a missing
// one and an empty -c. Each refused file is also given to a normal start, which must end with the
// same message.
TEST_F(CommandsTest, CheckAcceptsAGoodFileAndRefusesEveryKindOfBadOne) {
  const Json base = BaseConfig(dir_, zk_.Address());
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;  // null: `text` is the file
    std::string text;
    std::string reason;  // part of the message after "fail: "
  };
  const Case cases[] = {
      {"not json", nullptr, "{\"ip\": ", "parse error"},
      {"only null", nullptr, "null", "holds null"},
      {"string for an integer", [](Json& j) { j["interval"]["cpu"] = "60"; }, "", "interval"},
      {"fraction for an integer", [](Json& j) { j["transfer"]["interval"] = 60.5; }, "",
       "transfer"},
      {"period above a day", [](Json& j) { j["interval"]["net"] = 86401; }, "", "interval.net"},
      {"no queue", [](Json& j) { j["package"]["queuelen"] = 0; }, "", "package.queuelen"},
      {"no transfer timeout", [](Json& j) { j["transfer"].erase("timeout"); }, "",
       "transfer.timeout"},
      {"log prefix with a slash", [](Json& j) { j["log"]["logprefix"] = "../x"; }, "",
       "log.logprefix"},
      {"no retention", [](Json& j) { j["resend"].erase("retentiontime"); }, "",
       "resend.retentiontime"},
      {"unknown fsync", [](Json& j) { j["resend"]["fsync"] = "sometimes"; }, "", "resend.fsync"},
      {"empty resend directory", [](Json& j) { j["resend"]["datadir"] = ""; }, "",
       "resend.datadir"},
      {"gray without its directory", [](Json& j) { j["transfer"]["gray"] = "/g"; }, "",
       "resend.datadirgray"},
      {"keyword that does not compile",
       [](Json& j) {
         // The inner braces build an array with one object in it, hence index 0 in the expected
         // reason. The name has an unclosed parenthesis, so it is not a valid regular expression.
         j["klog"] = {{"keywords", {{{"name", "(oops"}, {"shortname", "o"}}}}};
       },
       "", "klog.keywords[0].name"},
      {"unknown process type",
       [](Json& j) {
         j["monitor"] = {{"processes", {{{"name", "sshd"}, {"type", 3}}}}};
       },
       "", "monitor.processes[0].type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // An empty std::function tests false, so the first two cases keep their literal text, which
    // could not be made by editing a valid document.
    if (c.edit) {
      // Each edit works on a fresh copy, so a case differs from the accepted configuration only by
      // its own change.
      Json j = base;
      c.edit(j);
      text = j.dump();
    }
    const std::string path = WriteConfig("cfg-bad.json", text);
    const Outcome o = RunAgent(dir_, {"-t", "-c", path});
    // Exactly 1 tells a refusal from a crash or a failed exec, which RunAgent reports as -1 and
    // 127.
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    const std::string prefix = "[ERROR][config][LoadConfig] parse config file: " + path + " fail: ";
    EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
    // The search starts behind the prefix so that the file's path, which is part of it, cannot
    // supply the expected word.
    EXPECT_NE(o.err.find(c.reason, prefix.size()), std::string::npos) << o.err;
    // The same text as the start-up prints before it ends.
    const Outcome start = RunAgent(dir_, {"-c", path});
    EXPECT_EQ(start.status, 1);
    // A search, not a comparison: the start-up may print other lines around the message.
    EXPECT_NE(start.err.find(o.err), std::string::npos) << start.err;
  }

  const std::string good = WriteConfig("cfg.json", base.dump());
  Outcome o = RunAgent(dir_, {"-t", "-c", good});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "configuration ok: " + good + "\n");
  EXPECT_EQ(o.err, "");

  // An empty token is accepted with the start-up's warning.
  Json no_token = base;
  no_token["transfer"]["token"] = "";
  const std::string warned = WriteConfig("cfg-token.json", no_token.dump());
  o = RunAgent(dir_, {"-t", "-c", warned});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "configuration ok: " + warned + "\n");
  // Here standard error is not empty although the status is 0, so a caller must judge by the
  // status.
  EXPECT_NE(o.err.find("[WARN][main] transfer.token is empty"), std::string::npos) << o.err;

  o = RunAgent(dir_, {"-t", "-c", dir_ + "/missing.json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[ERROR][config][LoadConfig] config file: " + dir_ +
                       "/missing.json is not existent. maybe you need `mv cfg.example.json "
                       "cfg.json`\n");
  // "-c=" passes an empty value, which gets a different message from a path that does not exist.
  o = RunAgent(dir_, {"-t", "-c="});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[ERROR][config][LoadConfig] use -c to specify configuration file\n");

  // Nothing was started or asked, and nothing written but the files above.
  EXPECT_FALSE(zk_.Touched());
  // The streamed part is evaluated only when the expectation fails, so begin() is not dereferenced
  // on an empty set.
  EXPECT_TRUE(FilesIn(dir_).empty()) << *FilesIn(dir_).begin();
}

// Every group once on this host; the transfer and heartbeat services it
// could reach get nothing, and no file is written.
TEST_F(CommandsTest, TestRunsEveryGroupOnceAndSendsNothing) {
  agent::testing::DevServer dev;
  ASSERT_TRUE(dev.Start().ok());
  const std::string cfg =
      WriteConfig("cfg.json", BaseConfig(dir_, zk_.Address(), dev.Address()).dump());
  const Outcome o = RunAgent(dir_, {"-test", "-c", cfg});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");

  // group -> collector -> lines
  std::map<int, std::map<std::string, std::vector<std::string>>> seen;
  // Each line is split into group, collector and the rest: "4 LoadAvgMetrics sys.host.loadavg1min
  // - 0.5" adds "sys.host.loadavg1min - 0.5" to seen[4]["LoadAvgMetrics"]. A line that ends after
  // the collector adds an empty string and still counts as output.
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    int group = 0;
    std::string collector, rest;
    ASSERT_TRUE(words >> group >> collector) << line;
    std::getline(words >> std::ws, rest);
    seen[group][collector].push_back(rest);
  }
  // Row i lists the collectors of group i + 1, so the order of the rows matters.
  const std::vector<std::vector<std::string>> table = {
      {"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"},
      {"IOStatsMetrics"},
      {"Top", "SocketStatSummaryMetrics"},
      {"LoadAvgMetrics"},
      {"MemMetrics"},
      {"CpuMetrics"},
      {"NetMetrics"},
      {"DfMetrics"},
      {"AgentMetrics"},
      {"ProcessPercent"},
      {"AgentAddrResolution"},
      {"AgentRetry"},
      {"FilledDataMetrics"},
      {"KernelLog"},
      {"OpenFileNum"},
  };
  // Compare the sizes before the loop: its operator[] inserts any group or collector that is
  // missing, which would hide a gap in the numbering.
  ASSERT_EQ(seen.size(), table.size()) << o.out;
  for (size_t g = 0; g < table.size(); ++g) {
    for (const std::string& name : table[g]) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(seen[static_cast<int>(g) + 1][name].empty()) << o.out;
    }
  }
  // Groups whose figures this host always has, each value a number; the
  // CPU figures had their second sample.
  auto values_of = [&](int group, const std::string& name) {
    std::map<std::string, double> out;
    for (const std::string& rest : seen[group][name]) {
      std::istringstream words(rest);
      std::string metric, tags, value;
      EXPECT_TRUE(words >> metric >> tags >> value) << rest;
      // The key joins metric and tags, such as "sys.host.cpu.idle cpu=cpu"; a repeated key keeps
      // the last value. std::stod throws on text that does not begin with a number, which fails
      // the test.
      out[metric + " " + tags] = std::stod(value);
    }
    return out;
  };
  auto cpu = values_of(6, "CpuMetrics");
  ASSERT_TRUE(cpu.count("sys.host.cpu.idle cpu=cpu")) << o.out;
  // Idle and usage are two parts of one whole, for example 97.3 and 2.7, so their sum can be
  // checked whatever the load of the host.
  EXPECT_NEAR(cpu["sys.host.cpu.idle cpu=cpu"] + cpu["sys.host.cpu.usage cpu=cpu"], 100, 0.2);
  EXPECT_TRUE(values_of(5, "MemMetrics").count("sys.host.memory.used -"));
  EXPECT_TRUE(values_of(4, "LoadAvgMetrics").count("sys.host.loadavg1min -"));
  // A missing metric also fails here, since operator[] then yields 0.
  EXPECT_EQ(values_of(9, "AgentMetrics")["sys.host.agent.alive -"], 1);
  EXPECT_TRUE(values_of(15, "OpenFileNum").count("sys.host.open.file.used -"));

  // One group alone.
  const Outcome one = RunAgent(dir_, {"-test", "-group", "4", "-c", cfg});
  ASSERT_EQ(one.status, 0) << one.err;
  std::istringstream only(one.out);
  int count = 0;
  for (std::string line; std::getline(only, line); ++count) {
    EXPECT_EQ(line.rfind("4 LoadAvgMetrics sys.host.loadavg", 0), 0u) << line;
  }
  // The loop above passes on empty output, so the number of lines has to be checked as well.
  EXPECT_EQ(count, 3);
  // 16 is one past the last group. It is refused as a command-line error with status 2, not with
  // the 1 of a bad configuration.
  const Outcome bad = RunAgent(dir_, {"-test", "-group", "16", "-c", cfg});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("invalid value \"16\" for flag -group"), std::string::npos) << bad.err;

  // All three runs used the same configuration, so these checks at the end cover the full run, the
  // single group and the refused one.
  EXPECT_TRUE(dev.ReceivedLines().empty());
  EXPECT_TRUE(dev.HeartbeatCalls().empty());
  EXPECT_FALSE(zk_.Touched());
  const std::set<std::string> files = FilesIn(dir_);
  EXPECT_TRUE(files.empty()) << *files.begin();
}

}  // namespace
}  // namespace agent
