// The built agent's HTTP interface against a real ZooKeeper and the
// development server: every route over both listeners, reload with a good
// and with a broken file, the exposition checked by promtool, a CPU profile
// read by pprof, and a port in use ending the agent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_suite.h"
#include "support/dev_server.h"
#include "support/http_client.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/zk_server.h"

// Runs the built agent as a separate process and judges it from outside: by its HTTP answers, its
// exit status, its log and captured output, and the values the development server recorded. The
// fixture gives each test its own directory, namespace, development server and configuration file,
// but does not start the agent, so a test can change the file or occupy the port first. Control
// then runs from the configuration text through StartAgent() and HTTP requests to checks on the
// answers and on what was forwarded. Small builders produce the configuration, the pushed values
// and the upload requests, so a table case spells out just what it varies.
extern char** environ;

namespace agent {
namespace {

using agent::testing::AgentBinary;
using agent::testing::ReadFileText;
using agent::testing::WaitUntil;
using std::chrono::milliseconds;
using Json = nlohmann::json;

// Runs a shell command, returning its exit status and output.
int RunShell(const std::string& cmd, std::string* out) {
  // The redirection puts stderr into the same pipe, so callers can match error messages as well as
  // normal output. In shell grammar it binds to the last command of `cmd`, so pass a single
  // command, as the callers here do.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one. It stands for both a shell
  // that could not be started and one that was ended by a signal.
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  // The pipe has been read to its end before this close. Closing earlier could hit a command that
  // is still writing with SIGPIPE and change the status returned here.
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// `command -v` only looks the name up and exits with 0 when it resolves, so the program itself is
// not run.
bool Have(const std::string& program) {
  std::string out;
  return RunShell("command -v " + program, &out) == 0;
}

std::string ConfigText(const std::string& zk, const std::string& ns, const std::string& dir,
                       int port, const std::string& level, bool enabled = true,
                       const std::string& gray = "", const std::string& ip = "127.0.0.2") {
  std::ostringstream out;
  // Each raw string stops just before or after the quotes of a value, so the quotes belong to the
  // literals and the streamed values come bare. `enabled` is spelled out as a word because
  // streaming a bool would print 1 or 0, which JSON does not read as a boolean.
  out << R"({
  "ip": ")"
      << ip << R"(",
  "zk": ")"
      << zk << R"(",
  "heartbeat": {"addr": "", "ns": ")"
      << ns << R"(/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": ")"
      << ns << R"(/transfer", "gray": ")" << gray << R"(", "enabled": true,
               "interval": 3600, "timeout": 5, "token": "httptoken01", "nopause": true},
  "interval": {"cpu": 1, "net": 3600, "mem": 1, "load": 3600, "diskio": 1, "agent": 3600},
  "log": {"logdir": ")"
      << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": ")"
      << level << R"(", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "http": {"enabled": )"
      << (enabled ? "true" : "false") << R"(, "listen_port": )" << port << R"(},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 600, "retentiontime": 86400,
             "datadir": ")"
      << dir << R"(/resend", "datadirgray": ")" << dir << R"(/resendgray"}
})";
  return out.str();
}

// Fixture for one agent and one development server per test. The usual order is SetUp(),
// optionally WriteConfig() with other settings, StartAgent(), then requests. Tests in which the
// HTTP port must stay closed or is already taken start the process themselves.
class HttpAgentTest : public testing::AgentSuite {
 protected:
  void SetUp() override {
    // An ASSERT inside a helper leaves only that helper. The wrapper makes a failure there end
    // SetUp() too, before anything uses a directory that was not made.
    ASSERT_NO_FATAL_FAILURE(MakeDir("http-agent"));
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    // The test's name becomes part of every ZooKeeper path, for example
    // /httptest/DisabledOpensNoPort/transfer. Nodes registered by one test are therefore not found
    // by another test's agent, even on the same ZooKeeper server.
    ns_ =
        "/httptest/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    testing::DevServerOptions opts;
    opts.zk = zk_->ConnectString();
    opts.transfer_dir = ns_ + "/transfer";
    opts.heartbeat_dir = ns_ + "/heartbeat";
    // UploadChecksEveryValueThenForwardsTheRequest depends on this: it expects the service to
    // refuse app.rejected.one and app.rejected.two while it keeps app.kept.one. Its other metric
    // names must therefore not contain this word.
    opts.invalid_metric = "rejected";
    ASSERT_TRUE(dev_.Start(opts).ok());
    // One port number serves both listeners, which differ only in address. The port is chosen but
    // not held, so a test can still bind it before the agent does.
    auto port = testing::PickFreePort();
    ASSERT_TRUE(port.ok());
    port_ = *port;
    // Has to come after ns_ and port_ are set, since WriteConfig() reads both.
    WriteConfig("INFO");
  }

  void TearDown() override {
    // The agent keeps its log and resend files under dir_, so it is stopped before the directory
    // is removed. GoogleTest also gets here when a test was skipped before StartAgent(), so this
    // call can meet an agent that was never started.
    agent_.Stop();
    RemoveDirUnlessFailed();
  }

  // Changes only the file. An agent already running keeps its settings until /api/reload is
  // requested, so options meant for startup have to be written before StartAgent().
  void WriteConfig(const std::string& level, bool enabled = true, const std::string& gray = "") {
    WriteConfigText(ConfigText(zk_->ConnectString(), ns_, dir_, port_, level, enabled, gray));
  }

  // Starts the agent and waits until listener B answers.
  void StartAgent() {
    // Needs a configuration with HTTP enabled and a free port; otherwise the poll below can only
    // run out its 20 seconds. The captured output goes to agent.out, which several tests search
    // for startup lines.
    ASSERT_TRUE(agent_.Start({AgentBinary(), "-c", cfg_path_}, dir_ + "/agent.out", true).ok());
    ASSERT_TRUE(WaitUntil(
        [&] {
          // A started process is not yet a listening one. A refused connection merely yields false
          // here, and the next poll tries again.
          auto r = ClientB().Get("/api/version");
          return r.ok() && r->status == 200;
        },
        milliseconds(20000)))
        << ReadFileText(dir_ + "/agent.out");
  }

  testing::HttpClient ClientA() { return Client("127.0.0.2"); }
  testing::HttpClient ClientB() { return Client("127.0.0.1"); }
  testing::HttpClient Client(const std::string& host) { return testing::HttpClient(host, port_); }

  std::string LogText() {
    std::string all;
    // With an error code, a log directory that does not exist yet gives an empty text instead of
    // an exception, which lets WaitUntil poll this method. The files are joined in directory
    // order, which is unspecified, so search the result for a line's presence and not for the
    // order of lines from different files.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/log", ec)) {
      all += ReadFileText(e.path().string());
    }
    return all;
  }

  testing::DevServer dev_;
  // Declared after dev_ and so destroyed before it: the agent goes away while the service it sends
  // to still exists.
  testing::Subprocess agent_;
  std::string ns_;
  int port_ = 0;
};

TEST_F(HttpAgentTest, EveryRouteOnBothListeners) {
  StartAgent();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;  // prefix of the content type
    // Left null where status and content type are all there is to check; the loop tests for that
    // before calling. An ASSERT inside a shape ends only the shape, so the remaining routes are
    // still requested.
    std::function<void(const std::string&)> shape;
  };
  // The returned lambda captures the keys by value because the parameter is gone once this outer
  // lambda returns. Each key must be a member of the top-level object; further members are
  // allowed.
  auto json_object_with = [](std::vector<std::string> keys) {
    return [keys](const std::string& body) {
      Json j = Json::parse(body);
      ASSERT_TRUE(j.is_object()) << body;
      for (const auto& k : keys) EXPECT_TRUE(j.contains(k)) << k << " in " << body;
    };
  };
  const Case cases[] = {
      {"GET", "/api", 200, "application/json",
       json_object_with({"/api/config", "/api/collect", "/api/metrics", "/api/update",
                         "/api/upload", "/api/stats", "/api/version", "/api/reload", "/api/cache",
                         "/debug/pprof", "/debug/transfer", "/debug/zk"})},
      {"GET", "/api/config", 200, "application/json",
       [](const std::string& body) {
         Json j = Json::parse(body);
         EXPECT_EQ(j["ip"], "127.0.0.2");
         // The token is looked for in two ways: as a key of the transfer section and, below, as
         // text anywhere in the body. The second also catches it under another name or in another
         // section.
         EXPECT_FALSE(j["transfer"].contains("token"));
         EXPECT_EQ(body.find("httptoken01"), std::string::npos);
       }},
      {"GET", "/api/collect", 200, "application/json",
       [](const std::string& body) { EXPECT_TRUE(Json::parse(body).is_object()); }},
      {"GET", "/api/version", 200, "application/json",
       [](const std::string& body) {
         Json j = Json::parse(body);
         EXPECT_EQ(j["status"], "running");
         EXPECT_EQ(j["version"], "2.4.4");
         EXPECT_EQ(j["commitNo"].get<std::string>().size(), 40u);
       }},
      {"GET", "/api/stats", 200, "application/json",
       [](const std::string& body) {
         Json j = Json::parse(body);
         EXPECT_EQ(j.size(), 8u);
         EXPECT_TRUE(j["proc"].contains(
             "telvar3.collect.goroutines{module=agent,type=gauge,interface=Update,protocol=grpc}"));
       }},
      {"GET", "/api/metrics", 200, "text/plain; version=0.0.4",
       [](const std::string& body) { EXPECT_NE(body.find("# TYPE "), std::string::npos); }},
      {"GET", "/api/cache?type=disk", 200, "application/json",
       [](const std::string& body) { EXPECT_TRUE(Json::parse(body).is_object()) << body; }},
      {"GET", "/api/cache?type=proc", 200, "application/json",
       [](const std::string& body) { EXPECT_TRUE(Json::parse(body).is_array()) << body; }},
      {"GET", "/api/cache?type=Disk", 200, "application/json",
       [](const std::string& body) { EXPECT_EQ(body, "\"No this Map\""); }},
      {"POST", "/api/update", 400, "text/plain",
       [](const std::string& body) { EXPECT_EQ(body, "value type is not float64 or string"); }},
      {"POST", "/api/upload", 200, "application/json",
       [](const std::string& body) {
         // The posted {} holds neither values nor a token and is still answered with 200. The
         // upload test shows the contrast: one value with an empty token gets 400. The comparison
         // is byte for byte, so the order of the keys counts too.
         EXPECT_EQ(body, R"({"Total":0,"SessionId":"","Message":"ok","RetCode":0})");
       }},
      {"GET", "/debug/pprof/", 200, "text/plain", nullptr},
      {"GET", "/debug/pprof/heap", 200, "text/plain", nullptr},
      {"GET", "/debug/pprof/goroutine", 200, "text/plain",
       [](const std::string& body) {
         // The trailing line feed ties the match to the end of a line, so a longer name that
         // merely starts this way does not pass.
         EXPECT_NE(body.find(" http-loop\n"), std::string::npos) << body;
       }},
      {"GET", "/debug/pprof/threadcreate", 200, "text/plain", nullptr},
      {"GET", "/debug/pprof/block", 200, "text/plain", nullptr},
      {"GET", "/debug/pprof/mutex", 200, "text/plain", nullptr},
      {"GET", "/debug/pprof/trace", 200, "text/plain", nullptr},
      {"GET", "/debug/pprof/cmdline", 200, "text/plain",
       [](const std::string& body) { EXPECT_NE(body.find("cfg.json"), std::string::npos); }},
      {"GET", "/debug/pprof/symbol", 200, "text/plain", nullptr},
      {"POST", "/debug/pprof/symbol", 200, "text/plain", nullptr},
      {"GET", "/nothing", 404, "", nullptr},
      {"POST", "/api/config", 404, "", nullptr},
  };
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    auto c = Client(host);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(host) + " " + k.method + " " + k.path);
      // Every POST in the table carries {}. That is an object and not an array, which is why
      // /api/update is listed with 400 and a type message.
      auto res =
          std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path, "{}", "application/json");
      ASSERT_TRUE(res.ok()) << res.status();
      EXPECT_EQ(res->status, k.status);
      // rfind with position 0 can match only at the start, so this is a prefix test: "text/plain"
      // also accepts a charset after it. The empty type of the 404 cases matches whatever header
      // came back.
      EXPECT_EQ(res->Header("Content-Type").rfind(k.type, 0), 0u) << res->Header("Content-Type");
      if (k.shape) k.shape(res->body);
    }
  }
  // The debug edits show in the live record.
  auto c = ClientB();
  // Without an addr parameter this route stores an empty address and returns it as a JSON string,
  // hence the two quotes. These edits follow the table because they overwrite live settings of the
  // agent under test; /api/config below confirms that both took hold.
  auto zk = c.Get("/debug/zk");
  ASSERT_TRUE(zk.ok()) << zk.status();
  EXPECT_EQ(zk->body, "\"\"");
  auto ns = c.Get("/debug/transfer?addr=/other");
  ASSERT_TRUE(ns.ok()) << ns.status();
  EXPECT_EQ(ns->body, "\"/other\"");
  auto cfg = c.Get("/api/config");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  Json j = Json::parse(cfg->body);
  EXPECT_EQ(j["zk"], "");
  EXPECT_EQ(j["transfer"]["ns"], "/other");
  EXPECT_TRUE(agent_.Running());
  const std::string p = std::to_string(port_);
  EXPECT_NE(ReadFileText(dir_ + "/agent.out")
                .find("[INFO][http][StartHttp] http listening 127.0.0.2:" + p + " 127.0.0.1:" + p),
            std::string::npos);
}

TEST_F(HttpAgentTest, PromtoolAcceptsTheExposition) {
  if (!Have("promtool")) GTEST_SKIP() << "promtool not installed";
  StartAgent();
  // Wait for a collector to have set its gauges.
  std::string body;
  // The lambda stores every successful scrape in `body`, so after the wait it holds exactly the
  // scrape that contained the gauge, and that same text goes to promtool.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = ClientB().Get("/api/metrics");
        if (!r.ok()) return false;
        body = r->body;
        return body.find("sys_host_cpu_usage") != std::string::npos;
      },
      milliseconds(15000)));
  const std::string path = dir_ + "/metrics.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << body;
  std::string out;
  const int st = RunShell("promtool check metrics < " + path, &out);
  // A non-zero status alone is not a failure, because promtool also uses it for style findings.
  // Every non-empty line of the output has to concern the one known gauge; any other finding, or a
  // message that promtool could not run, fails here.
  if (st != 0) {
    // The only expected finding: the process-alive gauge has no help text.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      EXPECT_NE(line.find("sys_host_process_alive"), std::string::npos) << line;
    }
  }
  EXPECT_NE(
      body.find("promhttp_metric_handler_requests_total{code=\"200\",handler=\"prometheus\"}"),
      std::string::npos)
      << body.substr(0, 2000);
}

TEST_F(HttpAgentTest, ReloadGoodThenBrokenFile) {
  StartAgent();
  auto c = ClientB();
  // Rewrites the file under the running agent. The level changes with the reload request that
  // follows.
  WriteConfig("DEBUG");
  auto res = c.Get("/api/reload");
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->Header("Content-Type").rfind("text/plain", 0), 0u);
  auto cfg = c.Get("/api/config");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(Json::parse(cfg->body)["log"]["loglevel"], "DEBUG");
  // The new level is in effect: DEBUG lines appear.
  EXPECT_TRUE(WaitUntil([&] { return LogText().find("[DEBUG]") != std::string::npos; },
                        milliseconds(15000)))
      << LogText();

  // JSON cut off in the middle: the file can be read but not parsed. Removing the file below
  // covers the other failure, where there is nothing to read. Both must give 500.
  std::ofstream(cfg_path_, std::ios::trunc) << "{\"log\": {";
  auto broken = c.Get("/api/reload");
  ASSERT_TRUE(broken.ok()) << broken.status();
  EXPECT_EQ(broken->status, 500);
  EXPECT_FALSE(broken->body.empty());
  std::filesystem::remove(cfg_path_);
  auto missing = c.Get("/api/reload");
  ASSERT_TRUE(missing.ok()) << missing.status();
  EXPECT_EQ(missing->status, 500);

  EXPECT_TRUE(agent_.Running());
  // After two failed reloads the settings must still be those of the last good one. DEBUG proves
  // this, since the agent started with INFO; falling back to the startup values would show here.
  auto after = c.Get("/api/config");
  ASSERT_TRUE(after.ok()) << after.status();
  Json j = Json::parse(after->body);
  EXPECT_EQ(j["log"]["loglevel"], "DEBUG");
  EXPECT_EQ(j["ip"], "127.0.0.2");
  EXPECT_TRUE(WaitUntil(
      [&] { return LogText().find("[http][router] reload config failed") != std::string::npos; },
      milliseconds(5000)));
  EXPECT_NE(LogText().find("[http][router] reload config,set the loglevel to DEBUG"),
            std::string::npos);
}

TEST_F(HttpAgentTest, PprofReadsTheCpuProfile) {
  std::string pprof;
  for (const char* p : {"google-pprof", "pprof"}) {
    if (Have(p)) {
      pprof = p;
      break;
    }
  }
  if (pprof.empty()) GTEST_SKIP() << "google-pprof not installed (package google-perftools)";
  StartAgent();
  // Work for the profiler to see: scrapes on listener A while it runs.
  std::atomic<bool> done{false};
  // A CPU profile samples time spent running, so an idle agent would leave it nearly empty. The
  // profile request below blocks for its two seconds, hence a second thread with its own client on
  // the other listener.
  std::thread load([&] {
    auto c = ClientA();
    while (!done) (void)c.Get("/api/stats");
  });
  auto res = ClientB().Get("/debug/pprof/profile?seconds=2");
  // Stop and join before the first ASSERT. An ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the whole test program.
  done = true;
  load.join();
  ASSERT_TRUE(res.ok()) << res.status();
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "application/octet-stream");
  const std::string path = dir_ + "/cpu.prof";
  std::ofstream(path, std::ios::binary) << res->body;
  std::string out;
  // The agent's binary is passed along with the profile because the samples are addresses, and
  // pprof takes the function names from the binary.
  EXPECT_EQ(RunShell(pprof + " --text " + AgentBinary() + " " + path, &out), 0) << out;
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;
}

TEST_F(HttpAgentTest, DisabledOpensNoPort) {
  WriteConfig("INFO", /*enabled=*/false);
  ASSERT_TRUE(agent_.Start({AgentBinary(), "-c", cfg_path_}, dir_ + "/agent.out", true).ok());
  // With HTTP disabled there is no port to poll, so the startup line in the output tells that the
  // agent is up. Without this wait the refusals below would prove nothing, as a process still
  // starting refuses connections too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFileText(dir_ + "/agent.out").find("[main] start agent success") !=
               std::string::npos;
      },
      milliseconds(20000)))
      << ReadFileText(dir_ + "/agent.out");
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    auto res = Client(host).Get("/api/version");
    ASSERT_FALSE(res.ok());
    // Asks for a refusal in particular: a timeout or another error would not show that the port is
    // closed.
    EXPECT_NE(res.status().message().find("connection refused"), std::string::npos) << res.status();
  }
  EXPECT_EQ(ReadFileText(dir_ + "/agent.out").find("http listening"), std::string::npos);
  EXPECT_TRUE(agent_.Running());
}

TEST_F(HttpAgentTest, PortInUseEndsTheAgentWithStatus1) {
  // Hold the port on 127.0.0.1 (listener B).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  const std::string err_path = dir_ + "/agent.err";
  // Spawned directly so that the two output streams can be separated: stderr goes to a file and
  // stdout to /dev/null. The message found in that file was thus written to stderr.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, which data() gives for these non-const strings. They have
  // to stay alive until posix_spawn returns, and the array must end with a null pointer.
  std::string bin = AgentBinary(), c = "-c", cfg = cfg_path_;
  char* argv[] = {bin.data(), c.data(), cfg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself and not -1, so 0 is the one value that means
  // success.
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // WNOHANG makes waitpid return 0 while the agent runs and its pid once it has ended. That
  // successful call also reaps the process and fills `status`, so it must not be waited for again.
  const bool ended =
      WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, milliseconds(20000));
  // Clears up before the ASSERT below can leave the test: an agent that did not end is killed and
  // then reaped, so none is left running.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(fd);
  ASSERT_TRUE(ended) << "the agent kept running";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = ReadFileText(err_path);
  EXPECT_NE(err.find("[ERROR][http][StartHttp] listen tcp 127.0.0.1:" + std::to_string(port_) +
                     ": bind: address already in use"),
            std::string::npos)
      << err;
}

// The "thirdpart" counters of /api/stats, by short name.
int64_t ThirdPart(const testing::HttpClient& c, const std::string& name) {
  // -1 is no possible count, so a failed request cannot pass for a counter value of 0.
  auto res = c.Get("/api/stats");
  if (!res.ok()) return -1;
  Json j = Json::parse(res->body);
  // The name "failed.req" becomes the key "telvar3.thirdpart.failed.req{module=agent,...}". On an
  // unknown name operator[] yields null and get<int64_t>() throws, so a misspelt counter fails the
  // test rather than reading as 0.
  return j["thirdpart"]
          ["telvar3.thirdpart." + name + "{module=agent,type=gauge,interface=Update,protocol=grpc}"]
              .get<int64_t>();
}

// A numeric value as pushed, with the fields the upload checks.
Json Value(const std::string& metric, const std::string& endpoint = "host-a",
           const std::string& tags = "app=web", int64_t ts = 1700000000) {
  // The defaults for endpoint, tags and timestamp pass the upload checks, so a case can spoil one
  // field and know that this field caused the answer.
  return Json{{"Metric", metric}, {"Endpoint", endpoint},  {"Tags", tags},   {"Value", 1.5},
              {"Timestamp", ts},  {"MetricType", "GAUGE"}, {"Frequency", 60}};
}

std::string UploadBody(const Json& values, const std::string& token = "pusher01") {
  // Ip is left empty on purpose: the upload test checks that the agent puts in its own address.
  // The default token is a distinctive word because the same test searches the log for it. dump()
  // escapes control characters, so a line feed in an endpoint still makes valid JSON.
  return Json{{"SessionId", "s1"}, {"Ip", ""}, {"MetricValues", values}, {"Token", token}}.dump();
}

TEST_F(HttpAgentTest, UpdateForwardsNumbersOrTextAndRejectsTheRest) {
  StartAgent();
  auto c = ClientA();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string ok = "success";
  const std::string not_float = "value type is not float64 or string";
  const std::string not_unique = "value type is not unique,valid is float64 or string";
  const std::string no_metric = "metric and endpoint is null";
  // Which of the two type messages comes back depends on the values: once a text value is present
  // it is the "not unique" one, even if the fault is a string timestamp. 9223372036854775808 is
  // one more than the largest int64, and 1e400 exceeds a double. The 200000 nested brackets must
  // be answered like other malformed input and not exhaust the agent's stack. The invalid UTF-8
  // case uses an ordinary literal because a raw string would keep \xff as four characters.
  const Case cases[] = {
      {"empty array", "[]", 200, ok},
      {"null body", "null", 200, ok},
      {"numbers", R"([{"Metric":"upd.num","Endpoint":"h","Value":3,"Timestamp":1700000000},
                      {"Metric":"upd.num","Endpoint":"h","Value":-2.5e3,"Timestamp":1700000001}])",
       200, ok},
      {"text values", R"([{"Metric":"upd.text","Endpoint":"h","Value":"up","Timestamp":1}])", 200,
       ok},
      {"keys in any case, unknown keys ignored",
       R"([{"metric":"upd.case","ENDPOINT":"h","vAlUe":7,"Extra":{"a":[1]}}])", 200, ok},
      {"invalid UTF-8 read as U+FFFD", "[{\"Metric\":\"upd.\xff\",\"Endpoint\":\"h\",\"Value\":1}]",
       200, ok},
      {"text then number", R"([{"Metric":"a","Endpoint":"h","Value":"12"},
                               {"Metric":"b","Endpoint":"h","Value":3}])",
       400, not_unique},
      {"text value, string timestamp",
       R"([{"Metric":"a","Endpoint":"h","Value":"12","Timestamp":"1"}])", 400, not_unique},
      {"timestamp as string", R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":"1"}])", 400,
       not_float},
      {"timestamp with a fraction", R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":1.5}])",
       400, not_float},
      {"timestamp out of range",
       R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":9223372036854775808}])", 400,
       not_float},
      {"value out of range", R"([{"Metric":"a","Endpoint":"h","Value":1e400}])", 400, not_float},
      {"boolean value", R"([{"Metric":"a","Endpoint":"h","Value":true}])", 400, not_float},
      {"not JSON", "{{", 400, not_float},
      {"an object, not an array", R"({"Metric":"a"})", 400, not_float},
      {"an array of numbers", "[1,2]", 400, not_float},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']'), 400, not_float},
      {"null element", R"([{"Metric":"a","Endpoint":"h","Value":1},null])", 400, no_metric},
      {"empty endpoint", R"([{"Metric":"a","Endpoint":"","Value":1}])", 400, no_metric},
      {"null metric", R"([{"Metric":null,"Endpoint":"h","Value":1}])", 400, no_metric},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = c.Post("/api/update", k.body, "application/json");
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->body, k.answer);
    EXPECT_EQ(res->Header("Content-Type").rfind("text/plain", 0), 0u);
  }
  // Exactly the accepted values arrived, as sent.
  ASSERT_TRUE(dev_.WaitForValues(5, milliseconds(10000)).ok());
  // The wait above ends as soon as five values are there. The pause gives a surplus value time to
  // arrive before the exact count is taken.
  std::this_thread::sleep_for(milliseconds(300));
  std::string all;
  for (const auto& line : dev_.ReceivedLines()) all += line + "\n";
  // Two numbers, one text value, one with keys in mixed case and one with invalid UTF-8 make 5.
  // The empty array and null are accepted but add nothing, and a rejected request must add nothing
  // either, even if its first element was valid.
  EXPECT_EQ(dev_.ReceivedLines().size(), 5u) << all;
  // Sent as -2.5e3, the number is recorded as -2500. The bytes ef bf bd are the UTF-8 form of
  // U+FFFD, which took the place of the single byte ff.
  for (const char* want : {"\"Metric\":\"upd.num\"", "\"Value\":-2500", "\"Timestamp\":1700000001",
                           "\"Metric\":\"upd.text\"", "\"Value\":\"up\"", "\"Metric\":\"upd.case\"",
                           "\"Metric\":\"upd.\xef\xbf\xbd\""}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
  }
  const std::string log = LogText();
  // The log carries the rejected body after the message. Its wording is not that of the HTTP
  // answer: the second message says int64 where the client reads float64, so the two texts have to
  // be kept apart when either changes.
  EXPECT_NE(log.find("[http][Update] value type is not unique [{\"Metric\":\"a\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[http][Update] value type is not int64 or string {{"), std::string::npos);
  EXPECT_TRUE(agent_.Running());
}

TEST_F(HttpAgentTest, UploadChecksEveryValueThenForwardsTheRequest) {
  StartAgent();
  auto c = ClientA();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string record;  // the answer, exactly
  };
  // ordered_json keeps the keys as written. Plain Json would sort them to Message, RetCode,
  // SessionId, Total, and the exact comparison with the body would fail.
  auto rec = [](int total, const std::string& message, int code) {
    return nlohmann::ordered_json{
        {"Total", total}, {"SessionId", "s1"}, {"Message", message}, {"RetCode", code}}
        .dump();
  };
  auto one = [](const Json& v) { return UploadBody(Json::array({v})); };
  const std::string ok1 = R"({"Total":1,"SessionId":"s1","Message":"ok","RetCode":0})";
  const std::string bad_metric = rec(1, "metric invalid", 110111);
  const std::string bad_tags = rec(1, "tags invalid, not in a=b format", 110113);
  // A metric needs three lower-case words joined by single dots: a.b.c passes, a.b and a..b.c do
  // not. One bad value refuses the whole request, and Total still counts all its values, hence 2
  // for "second value invalid". The service's own verdict is treated differently: one refused
  // value of two still gives 200, and only when both are refused does the client see 400.
  const Case cases[] = {
      {"valid", one(Value("app.req.count")), 200, ok1},
      {"three words with underscores and digits", one(Value("x_1.y_2.z")), 200, ok1},
      {"shortest valid metric", one(Value("a.b.c")), 200, ok1},
      {"two words", one(Value("cpu.used")), 400, bad_metric},
      {"two short words", one(Value("a.b")), 400, bad_metric},
      {"upper case", one(Value("Cpu.used.pct")), 400, bad_metric},
      {"double separator", one(Value("a..b.c")), 400, bad_metric},
      {"tags without key", one(Value("a.b.c", "h", "=b")), 400, bad_tags},
      {"tags without value", one(Value("a.b.c", "h", "a=")), 400, bad_tags},
      {"tags with a colon", one(Value("a.b.c", "h", "a:b=c")), 400, bad_tags},
      {"tags without =", one(Value("a.b.c", "h", "ab")), 400, bad_tags},
      {"empty tags", one(Value("a.b.c", "h", "")), 200, ok1},
      {"only the first = examined", one(Value("a.b.c", "h", "a=b,c")), 200, ok1},
      {"timestamp 0", one(Value("a.b.c", "h", "a=b", 0)), 400,
       rec(1, "timestamp invalid, less than or equal zero", 110112)},
      {"negative timestamp", one(Value("a.b.c", "h", "a=b", -5)), 400,
       rec(1, "timestamp invalid, less than or equal zero", 110112)},
      {"endpoint with |", one(Value("a.b.c", "h|x")), 400,
       rec(1, "Endpoint contains invalid character, /n or |", 110110)},
      {"endpoint with a line feed", one(Value("a.b.c", "h\nx")), 400,
       rec(1, "Endpoint contains invalid character, /n or |", 110110)},
      {"empty metric", one(Value("")), 400, rec(1, "metric or endpoint is null", 110103)},
      {"null element", UploadBody(Json::array({nullptr})), 400,
       rec(1, "metric or endpoint is null", 110103)},
      {"second value invalid", UploadBody(Json::array({Value("a.b.c"), Value("bad")})), 400,
       rec(2, "metric invalid", 110111)},
      {"not JSON", "{\"SessionId\":", 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"timestamp as string",
       UploadBody(Json::array({Json{{"Metric", "a.b.c"}, {"Endpoint", "h"}, {"Timestamp", "1"}}})),
       400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"an array, not an object", "[]", 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"no token", UploadBody(Json::array({Value("a.b.c")}), ""), 400,
       R"({"Message":"Third part request token is empty","RetCode":110107,"SessionId":"s1","Total":1,"Valid":0})"},
      {"partly rejected by the service",
       UploadBody(Json::array({Value("app.rejected.one"), Value("app.kept.one")})), 200,
       R"({"Total":2,"SessionId":"s1","Message":"ok","RetCode":0})"},
      {"wholly rejected by the service",
       UploadBody(Json::array({Value("app.rejected.one"), Value("app.rejected.two")})), 400,
       R"({"Invalid":2,"Message":"points total:2,invalid num:2","RetCode":110109,"SessionId":"s1","Total":2,"Valid":0})"},
  };
  int failed = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = c.Post("/api/upload", k.body, "application/json");
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->body, k.record);
    EXPECT_EQ(res->Header("Content-Type").rfind("application/json", 0), 0u);
    if (k.status == 400) ++failed;
  }
  // Each 400 counted once; 9 values forwarded; the last rejection's count.
  auto b = ClientB();
  // The counters belong to the agent process, and this test started a fresh one, so they can be
  // compared with exact totals.
  EXPECT_EQ(ThirdPart(b, "failed.req"), failed);
  // Five accepted cases with one value each, then the two cases the service judged, with two
  // values each. Values the service refused are included, so this counts what was forwarded and
  // not what was kept.
  EXPECT_EQ(ThirdPart(b, "success.data"), 5 + 2 + 2);
  // The partly rejected request had 1 invalid value and the wholly rejected one had 2. A running
  // sum would read 3; the gauge shows just the latest figure, so the order of these two cases
  // matters.
  EXPECT_EQ(ThirdPart(b, "invalid.points"), 2);
  EXPECT_EQ(ThirdPart(b, "gray.failed.req"), 0);
  // Forwarded with the agent's address filled in (the development server
  // records one request per session id; every case here uses "s1").
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto lines = dev_.ReceivedLines();
        return !lines.empty() && lines[0].find("app.req.count") != std::string::npos;
      },
      milliseconds(10000)));
  const std::string log = LogText();
  EXPECT_NE(log.find("[grpc][ThirdPartUpdate] request to transfer: "), std::string::npos) << log;
  EXPECT_NE(log.find("Ip: \"127.0.0.2\""), std::string::npos) << log;
  // The logged request is searched for the token UploadBody() sends by default. A changed default
  // has to be changed here as well, or the check passes without testing anything.
  EXPECT_EQ(log.find("pusher01"), std::string::npos);
}

TEST_F(HttpAgentTest, FailedGrayForwardAnswers400AfterTheMainForward) {
  // The gray path lies in this test's namespace, where the development server registers only its
  // transfer and heartbeat directories. Looking up a gray address therefore finds none, while the
  // main forward works.
  WriteConfig("INFO", true, ns_ + "/gray");  // no gray node registered
  StartAgent();
  auto c = ClientA();
  auto up = c.Post("/api/upload", UploadBody(Json::array({Value("a.b.c")})), "application/json");
  ASSERT_TRUE(up.ok()) << up.status();
  EXPECT_EQ(up->status, 400);
  // This record spells its key SessionID, while the other upload answers use SessionId. The exact
  // comparison holds the answer to that spelling.
  EXPECT_EQ(
      up->body,
      R"({"Invalid":0,"Message":"get transfer addr from zk failed","SessionID":"s1","Total":1})");
  auto upd =
      c.Post("/api/update", R"([{"Metric":"g.u","Endpoint":"h","Value":1}])", "application/json");
  ASSERT_TRUE(upd.ok()) << upd.status();
  EXPECT_EQ(upd->status, 400);
  EXPECT_EQ(upd->body, "get UpdateGary addr from zk failed");
  // Both reached the main service.
  EXPECT_TRUE(dev_.WaitForValues(2, milliseconds(10000)).ok());
  auto b = ClientB();
  // Two gray forwards failed, one from each route, but the expected count is 1. The upload's 400
  // does not count as a failed request either, because its main forward succeeded; in the upload
  // test each 400 did count.
  EXPECT_EQ(ThirdPart(b, "gray.failed.req"), 1);
  EXPECT_EQ(ThirdPart(b, "failed.req"), 0);
}

TEST_F(HttpAgentTest, UploadModePostsToTheRunningAgent) {
  StartAgent();
  struct Case {
    const char* name;
    std::string cfg;
    std::string data;
    int status;
    std::string out;
  };
  const std::string valid = R"([{"Metric":"mode.up","Endpoint":"h","Value":1,"Timestamp":1}])";
  const std::string invalid = R"([{"Metric":"","Endpoint":"hhhh","Value":1,"Timestamp":1}])";
  const std::string short_data(31, '[');
  // A configuration naming a port where nothing listens.
  const std::string closed_cfg = dir_ + "/closed.json";
  auto closed_port = testing::PickFreePort();
  ASSERT_TRUE(closed_port.ok());
  std::ofstream(closed_cfg) << ConfigText(zk_->ConnectString(), ns_, dir_, *closed_port, "INFO");
  // The "no agent" text stops after the address because the reason that follows comes from the
  // system. The comparison below is a prefix match for this case's sake.
  const Case cases[] = {
      {"31 bytes", cfg_path_, short_data, 1, "invalid input " + short_data + "\n"},
      {"accepted", cfg_path_, valid, 0, "success\n"},
      {"rejected", cfg_path_, invalid, 1, "error: metric and endpoint is null\n"},
      {"no agent", closed_cfg, valid, 1,
       "error: Post \"http://127.0.0.1:" + std::to_string(*closed_port) + "/api/update\": "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string out;
    // The agent finds its running counterpart through the port in the configuration given by -c,
    // so closed.json is enough to aim it at nothing. The data stands in single quotes for the
    // shell and must not contain one itself.
    const int st = RunShell(AgentBinary() + " -c " + k.cfg + " -u -d '" + k.data + "'", &out);
    EXPECT_EQ(st, k.status);
    EXPECT_EQ(out.rfind(k.out, 0), 0u) << out;
  }
  ASSERT_TRUE(dev_.WaitForValues(1, milliseconds(10000)).ok());
  // Of the four runs only "accepted" may deliver a value, so the first recorded line has to be
  // that one.
  EXPECT_NE(dev_.ReceivedLines()[0].find("mode.up"), std::string::npos);
  EXPECT_TRUE(agent_.Running());
}

TEST_F(HttpAgentTest, OversizedBodiesAndSlowClientsLeaveTheAgentServing) {
  StartAgent();
  // Clients that send half a request and wait.
  std::vector<int> slow;
  for (int i = 0; i < 12; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // The head is complete and promises 100 bytes, but only one follows, so the agent is left
    // waiting for the other 99. sizeof(half) - 1 below leaves out the literal's terminating zero
    // byte.
    const char half[] = "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n[";
    ASSERT_GT(::write(fd, half, sizeof(half) - 1), 0);
    slow.push_back(fd);
  }
  // 100 MB: refused by its length, the body never read.
  auto c = ClientB();
  const std::string huge(100u << 20, '[');
  auto res = c.Post("/api/upload", huge, "application/json");
  // A server that answers by length alone may close while the client is still sending, and the
  // client then reports an error instead of a response. Both outcomes are accepted, but a response
  // must be 413.
  if (res.ok()) {
    EXPECT_EQ(res->status, 413);
  }
  auto next = ClientB().Get("/api/version");
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(next->status, 200);
  // The half-sent requests stay open until here, so the checks above ran while all twelve were
  // pending.
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(agent_.Running());
}

// Descriptors the process `pid` has open.
size_t OpenFds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  // Every step reports through `ec` instead of throwing. If the process has gone, the loop does
  // not start and the count is 0; an error halfway ends it with the count so far.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(HttpAgentTest, IdleAndSlowFloodsHoldUpNoOne) {
  // The test needs about 1100 descriptors of its own.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // A process may raise its soft limit up to the hard one without privileges. A soft limit of 1024
  // under a large hard limit becomes 4096; with a hard limit of 1100 it stops there and the test
  // is skipped below. This comes before StartAgent() so that the agent inherits the raised limit.
  if (rl.rlim_cur < 2048 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " too low";
  StartAgent();
  auto warm = ClientB().Get("/api/version");
  ASSERT_TRUE(warm.ok()) << warm.status();
  // Taken after one answered request, so descriptors the agent opens when it first serves are
  // already part of the baseline and do not look like a leak at the end.
  const size_t fds_before = OpenFds(agent_.pid());

  // 1024 idle connections, then 32 clients sending their head a byte at a time.
  std::vector<testing::RawConn> idle(1024);
  // The idle connections go to listener B and the slow ones to listener A, so both are under load
  // when each is asked for its version below.
  for (auto& c : idle) ASSERT_TRUE(c.Connect("127.0.0.1", port_).ok());
  std::vector<testing::RawConn> slow(32);
  for (auto& c : slow) {
    ASSERT_TRUE(c.Connect("127.0.0.2", port_).ok());
    // The last header has no line end, and the thread only appends more letters to it. The head
    // therefore never completes, while each connection keeps showing activity.
    ASSERT_TRUE(c.Write("GET /api/version HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) (void)c.Write("a");
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // The agent holds the flood (as many as its connection cap allows).
  EXPECT_TRUE(
      WaitUntil([&] { return OpenFds(agent_.pid()) >= fds_before + 512; }, milliseconds(10000)))
      << OpenFds(agent_.pid());

  struct Case {
    const char* host;
  };
  for (const Case& k : {Case{"127.0.0.1"}, Case{"127.0.0.2"}}) {
    SCOPED_TRACE(k.host);
    auto v = Client(k.host).Get("/api/version");
    ASSERT_TRUE(v.ok()) << v.status();
    EXPECT_EQ(v->status, 200);
    EXPECT_EQ(Json::parse(v->body)["status"], "running");
  }
  auto push = ClientA().Post(
      "/api/update", R"([{"Metric":"flood.once","Endpoint":"h","Value":7,"Timestamp":1700000000}])",
      "application/json");
  ASSERT_TRUE(push.ok()) << push.status();
  EXPECT_EQ(push->status, 200);
  EXPECT_EQ(push->body, "success");

  // The thread writes through `slow`, so it has to be joined before the vector is cleared;
  // otherwise it would use connections that are being destroyed.
  done = true;
  trickle.join();
  idle.clear();
  slow.clear();
  // Delivered once.
  ASSERT_TRUE(dev_.WaitForValues(1, milliseconds(10000)).ok());
  // One value has arrived by now. The pause leaves room for a second delivery of the same push,
  // which the count below would show.
  std::this_thread::sleep_for(milliseconds(300));
  size_t delivered = 0;
  for (const auto& line : dev_.ReceivedLines()) {
    if (line.find("flood.once") != std::string::npos) ++delivered;
  }
  EXPECT_EQ(delivered, 1u);
  // Every closed connection is released. A few descriptors of the agent's
  // own come and go meanwhile (collectors, log files).
  EXPECT_TRUE(
      WaitUntil([&] { return OpenFds(agent_.pid()) <= fds_before + 4; }, milliseconds(10000)))
      << OpenFds(agent_.pid()) << " open, " << fds_before << " before";
  EXPECT_TRUE(agent_.Running());
}

TEST_F(HttpAgentTest, SecondAgentOnTheSamePortEndsWithStatus1) {
  StartAgent();
  const std::string dir2 = dir_ + "/second";
  // The second agent gets its own directory, so its log and output do not mix with the first
  // one's. The ip and port are the same, which is what makes them collide.
  std::filesystem::create_directories(dir2);
  const std::string cfg2 = dir2 + "/cfg.json";
  std::ofstream(cfg2) << ConfigText(zk_->ConnectString(), ns_, dir2, port_, "INFO");
  testing::Subprocess second;
  ASSERT_TRUE(second.Start({AgentBinary(), "-c", cfg2}, dir2 + "/agent.out", true).ok());
  ASSERT_TRUE(WaitUntil([&] { return !second.Running(); }, milliseconds(20000)))
      << "the second agent kept running";
  EXPECT_EQ(second.ExitStatus(), 1);
  EXPECT_NE(ReadFileText(dir2 + "/agent.out")
                .find("[ERROR][http][StartHttp] listen tcp 127.0.0.2:" + std::to_string(port_) +
                      ": bind: address already in use"),
            std::string::npos)
      << ReadFileText(dir2 + "/agent.out");
  // A port it never bound is never announced.
  EXPECT_EQ(ReadFileText(dir2 + "/agent.out").find("http listening"), std::string::npos);
  // The first keeps every request.
  for (int i = 0; i < 20; ++i) {
    auto v = ClientB().Get("/api/version");
    ASSERT_TRUE(v.ok()) << v.status();
    EXPECT_EQ(v->status, 200);
  }
  EXPECT_TRUE(agent_.Running());
}

TEST_F(HttpAgentTest, AgentOnLoopbackServesBothAddressesWithOneListener) {
  std::ofstream(cfg_path_, std::ios::trunc)
      << ConfigText(zk_->ConnectString(), ns_, dir_, port_, "INFO", true, "", "127.0.0.1");
  StartAgent();
  auto cfg = ClientB().Get("/api/config");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(Json::parse(cfg->body)["ip"], "127.0.0.1");
  const std::string p = std::to_string(port_);
  // The startup line keeps its two places and names the same address twice, although a single
  // listener serves both.
  EXPECT_NE(ReadFileText(dir_ + "/agent.out")
                .find("[INFO][http][StartHttp] http listening 127.0.0.1:" + p + " 127.0.0.1:" + p),
            std::string::npos);
  EXPECT_TRUE(agent_.Running());
}

TEST_F(HttpAgentTest, HeadOnStateChangingRoutesChangesNothing) {
  StartAgent();
  auto c = ClientB();
  // As GET requests these routes change settings or read the file again. A HEAD handled like a GET
  // would do the same without showing it in a body, so the configuration is compared with
  // SetUp()'s values afterwards.
  for (const char* target :
       {"/debug/transfer?addr=/changed", "/debug/zk?addr=changed", "/api/reload"}) {
    SCOPED_TRACE(target);
    auto h = c.Head(target);
    ASSERT_TRUE(h.ok()) << h.status();
    EXPECT_EQ(h->status, 405);
  }
  auto cfg = c.Get("/api/config");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  Json j = Json::parse(cfg->body);
  EXPECT_EQ(j["transfer"]["ns"], ns_ + "/transfer");
  EXPECT_EQ(j["zk"], zk_->ConnectString());
  auto head = c.Head("/api/version");
  ASSERT_TRUE(head.ok()) << head.status();
  EXPECT_EQ(head->status, 200);
  // The log lines for a successful and for a failed reload both begin with this text, so its
  // absence shows that no reload was even attempted.
  EXPECT_EQ(LogText().find("[http][router] reload config"), std::string::npos);
}

}  // namespace
}  // namespace agent
