// The built agent's resend buffer as operators see it, against a real
// ZooKeeper and the development server: while every transfer call fails the
// exposition and /api/resend agree with the files on disk, the oldest value
// ages and the replay is at work; `agent -resend` prints the same files; once
// the server is healed the replay drains the directory to nothing. Also the
// offline mode's exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "prom/promtool.h"
#include "support/dev_server.h"
#include "support/http_client.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using agent::testing::AgentBinary;
using agent::testing::ReadFileText;
using agent::testing::WaitUntil;
using std::chrono::milliseconds;
using Json = nlohmann::json;

// Written into the agent's configuration and reused by the test as a time bound: it decides when a
// file on disk is old enough to wait for and how old the oldest value must be at least.
constexpr int64_t kSplit = 2;  // resend.splittime

// name, bytes, lines
using FileRow = std::tuple<std::string, int64_t, int64_t>;

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }

bool IsResendName(const std::string& name) {
  // std::all_of is true for an empty range, hence the separate empty check. Digit-only names are
  // also what lets the test pass a name to std::stoll.
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The resend files of `dir` as the disk has them, by name.
std::vector<FileRow> DiskFiles(const std::string& dir) {
  std::vector<FileRow> rows;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives no rows instead of an exception,
  // so the test can poll before the agent has made it.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!IsResendName(name)) continue;
    const std::string text = ReadFileText(e.path().string());
    // Size and line count come from the same read, so they fit each other even while the agent
    // appends. Only line feeds count: a last line still without one adds bytes but no line.
    rows.emplace_back(name, static_cast<int64_t>(text.size()),
                      static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')));
  }
  // Directory order is unspecified. DocFiles keeps the document's own order, so comparing the two
  // also requires the agent to list its files in ascending name order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The "files" of one directory of a resend document.
std::vector<FileRow> DocFiles(const Json& doc, const std::string& label) {
  std::vector<FileRow> rows;
  // at() throws on a missing key or a null document, so a failed request cannot pass for an empty
  // file list.
  for (const Json& f : doc.at(label).at("files")) {
    rows.emplace_back(f.at("name").get<std::string>(), f.at("bytes").get<int64_t>(),
                      f.at("lines").get<int64_t>());
  }
  return rows;
}

// The value of the series `name{dir="<dir>"}` in an exposition.
std::optional<double> Sample(const std::string& text, const std::string& name,
                             const std::string& dir = "main") {
  const std::string key = name + "{dir=\"" + dir + "\"} ";
  // The line feed in front ties the match to a line start, so a longer metric name ending in
  // `name` does not match. With the line feed at offset 10 the key starts at 11 and the value at
  // 11 + key.size(), where strtod reads up to the end of the number.
  const size_t at = text.find("\n" + key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + 1 + key.size(), nullptr);
}

// Runs a command; its exit status (-1 when it did not end normally), its
// standard output and its standard error.
int RunCommand(const std::string& cmd, std::string* out, std::string* err) {
  // The process id keeps test processes running side by side apart. Calls within one process share
  // the name and must not overlap.
  const std::string err_path =
      std::filesystem::temp_directory_path().string() + "/resend-err-" + std::to_string(::getpid());
  // popen pipes standard output only, so standard error goes through a file. The pipe is read to
  // its end before pclose, and the file is read after pclose has waited for the command, when its
  // text is complete.
  FILE* p = ::popen((cmd + " 2>" + err_path).c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  const int st = ::pclose(p);
  *err = ReadFileText(err_path);
  std::filesystem::remove(err_path);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// CPU values are collected every second and the other groups once an hour, which gives a steady
// small stream to buffer. The paths under `ns` and `dir` must match those SetUp uses, and the
// offline test replaces the quoted word batch in this text, so its first occurrence must stay the
// fsync value.
std::string ConfigText(const std::string& zk, const std::string& ns, const std::string& dir,
                       int port) {
  std::ostringstream out;
  out << R"({
  "ip": "127.0.0.1",
  "zk": ")"
      << zk << R"(",
  "heartbeat": {"addr": "", "ns": ")"
      << ns << R"(/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": ")"
      << ns << R"(/transfer", "gray": "", "enabled": true,
               "interval": 3600, "timeout": 3, "token": "resendtoken01", "nopause": true},
  "interval": {"cpu": 1, "net": 3600, "mem": 3600, "load": 3600, "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")"
      << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "http": {"enabled": true, "listen_port": )"
      << port << R"(},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": )"
      << kSplit << R"(, "retentiontime": 86400,
             "datadir": ")"
      << dir << R"(/resend", "datadirgray": ")" << dir << R"(/resendgray",
             "fsync": "batch"}
})";
  return out.str();
}

// One ZooKeeper serves the whole suite, while each test gets its own development server, directory
// and port. SetUp only writes the configuration; the test starts the agent itself, and TearDown
// stops it.
class ResendAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zk_ = new testing::ZkServer;
    // A failed start leaves the pointer null, which SetUp turns into a failure of each test with a
    // message.
    if (!zk_->Start().ok()) {
      delete zk_;
      zk_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }

  void SetUp() override {
    // A failed assertion here skips the test body, but TearDown still runs, with whatever members
    // were set by then.
    ASSERT_NE(zk_, nullptr) << "ZooKeeper did not start";
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
    auto tmp = testing::MakeTempDir("resend-agent");
    ASSERT_TRUE(tmp.ok());
    dir_ = *tmp;
    resend_dir_ = dir_ + "/resend";
    const std::string ns = "/resendtest";
    testing::DevServerOptions opts;
    opts.zk = zk_->ConnectString();
    opts.transfer_dir = ns + "/transfer";
    opts.heartbeat_dir = ns + "/heartbeat";
    ASSERT_TRUE(dev_.Start(opts).ok());
    auto port = testing::PickFreePort();
    ASSERT_TRUE(port.ok());
    port_ = *port;
    cfg_path_ = dir_ + "/cfg.json";
    // The temporary stream closes at the end of this statement, so the file is complete before an
    // agent reads it.
    std::ofstream(cfg_path_) << ConfigText(zk_->ConnectString(), ns, dir_, port_);
  }

  void TearDown() override {
    // The agent stops first, so that it no longer writes into the directory while it is being
    // removed.
    agent_.Stop();
    if (HasFailure()) {
      std::printf("agent files kept in %s\n", dir_.c_str());
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string Get(const std::string& path) {
    // A refused connection and a status other than 200 both become an empty string. Sample then
    // finds nothing and returns no value, which equals no number, so polling can begin before the
    // agent listens.
    auto r = testing::HttpClient("127.0.0.1", port_).Get(path);
    return r.ok() && r->status == 200 ? r->body : std::string();
  }
  Json Resend() {
    const std::string body = Get("/api/resend");
    // Parsing an empty string would throw, so a failed request gives a null document instead.
    return body.empty() ? Json() : Json::parse(body);
  }
  std::string Metrics() { return Get("/api/metrics"); }

  static testing::ZkServer* zk_;
  testing::DevServer dev_;
  testing::Subprocess agent_;
  std::string dir_, resend_dir_, cfg_path_;
  int port_ = 0;
};

testing::ZkServer* ResendAgentTest::zk_ = nullptr;

TEST_F(ResendAgentTest, OutageIsVisibleAndTheReplayDrainsIt) {
  ASSERT_TRUE(agent_.Start({AgentBinary(), "-c", cfg_path_}, dir_ + "/agent.out", true).ok());
  // The main directory shows once its replay loop has read it.
  ASSERT_TRUE(WaitUntil([&] { return Sample(Metrics(), "sys_host_resend_files") == 0.0; },
                        milliseconds(30000)))
      << ReadFileText(dir_ + "/agent.out");

  // Every transfer call fails: the values go to disk and the replay retries.
  ASSERT_TRUE(dev_.SetFaults(0, 1.0).ok());
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& [name, bytes, lines] : DiskFiles(resend_dir_)) {
          // With a split time of 2, a file named 1700000000 counts from second 1700000003 on, and
          // only if it holds a complete line.
          if (std::stoll(name) <= WallNow() - kSplit - 1 && lines > 0) return true;
        }
        return false;
      },
      milliseconds(30000)));
  ASSERT_TRUE(
      WaitUntil([&] { return Sample(Metrics(), "sys_host_resend_replay_running") == 1.0; }));

  // Memory and disk compared while no store comes between the reads: the
  // route before and after each look shows the same files.
  std::string exposition, offline;
  std::vector<FileRow> disk, route, printed;
  Json doc;
  bool agreed = false;
  // Each attempt reads the route, the exposition, the disk and the offline output, then the route
  // again. A batch stored in between changes some file's size or line count, so the two route
  // reads differ and the whole round is repeated. The variables outside the loop keep the last
  // round for the checks below.
  for (int attempt = 0; attempt < 50 && !agreed; ++attempt) {
    doc = Resend();
    exposition = Metrics();
    disk = DiskFiles(resend_dir_);
    std::string err;
    offline.clear();
    const int st = RunCommand(AgentBinary() + " -resend -c " + cfg_path_, &offline, &err);
    ASSERT_EQ(st, 0) << err;
    route = DocFiles(doc, "main");
    agreed = DocFiles(Resend(), "main") == route;
    if (agreed) printed = DocFiles(Json::parse(offline), "main");
  }
  ASSERT_TRUE(agreed);
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(route, disk);
  EXPECT_EQ(printed, disk);
  // A default Json is null. The offline process reads the files without a running replay loop, so
  // it has no replay state to print.
  EXPECT_EQ(Json::parse(offline)["main"]["replay"], Json());  // no agent behind it

  int64_t bytes = 0, lines = 0;
  for (const auto& [name, b, l] : disk) {
    bytes += b;
    lines += l;
  }
  EXPECT_EQ(doc["main"]["total_files"], disk.size());
  EXPECT_EQ(doc["main"]["total_bytes"], bytes);
  EXPECT_EQ(doc["main"]["total_lines"], lines);
  for (const Json& f : doc["main"]["files"]) {
    EXPECT_GT(f["first_timestamp"].get<int64_t>(), 0) << f;
    EXPECT_LE(f["first_timestamp"], f["last_timestamp"]) << f;
  }
  ASSERT_TRUE(doc["main"]["replay"].is_object()) << doc;
  EXPECT_NE(doc["main"]["replay"]["next_attempt"], 0) << doc;
  // Sample returns an optional, so a series missing from the exposition fails the comparison
  // rather than counting as zero.
  EXPECT_EQ(Sample(exposition, "sys_host_resend_files"), static_cast<double>(disk.size()));
  EXPECT_EQ(Sample(exposition, "sys_host_resend_bytes"), static_cast<double>(bytes));
  // Every line on disk was stored by this run and none got through yet.
  EXPECT_EQ(Sample(exposition, "sys_host_resend_values_stored_total"), static_cast<double>(lines));
  EXPECT_EQ(Sample(exposition, "sys_host_resend_values_replayed_total"), 0.0);
  EXPECT_EQ(Sample(exposition, "sys_host_resend_values_lost_total"), 0.0);
  // The configuration names no gray service, so the gray directory must not appear as a series.
  EXPECT_FALSE(Sample(exposition, "sys_host_resend_files", "gray").has_value());

  prom::PromtoolResult lint = prom::RunPromtool(exposition);
  // Checked before the findings, since an empty list means nothing if the tool did not run.
  ASSERT_TRUE(lint.ran) << lint.output;
  EXPECT_EQ(lint.findings, std::vector<std::string>{}) << lint.output;

  // The oldest value ages while nothing gets through.
  const std::optional<double> age = Sample(exposition, "sys_host_resend_oldest_value_age_seconds");
  ASSERT_TRUE(age.has_value());
  // The wait above ended only once a file's name lay at least kSplit + 1 = 3 s behind the clock,
  // and nothing has been delivered since.
  EXPECT_GE(*age, static_cast<double>(kSplit));
  // An absent value compares less than any number, so a failed request just polls again.
  EXPECT_TRUE(WaitUntil(
      [&] { return Sample(Metrics(), "sys_host_resend_oldest_value_age_seconds") > *age; }));

  // Healed: the replay delivers every file and the directory is empty.
  ASSERT_TRUE(dev_.SetFaults(0, 0).ok());
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Both figures come from one exposition, so they describe the same moment.
        const std::string m = Metrics();
        return Sample(m, "sys_host_resend_files") == 0.0 &&
               Sample(m, "sys_host_resend_bytes") == 0.0;
      },
      milliseconds(90000)))
      << Get("/api/resend");
  EXPECT_TRUE(DiskFiles(resend_dir_).empty());
  const std::string after = Metrics();
  EXPECT_EQ(Sample(after, "sys_host_resend_oldest_value_age_seconds"), 0.0);
  // At least, not equal: a value may be counted as replayed more than once.
  EXPECT_GE(Sample(after, "sys_host_resend_values_replayed_total"),
            Sample(after, "sys_host_resend_values_stored_total"));
  EXPECT_EQ(Sample(after, "sys_host_resend_values_lost_total"), 0.0);
  EXPECT_TRUE(Resend()["main"]["files"].empty());
}

// Neither ZooKeeper nor an agent is started here, so each outcome rests on the configuration file
// and the directory alone.
TEST(ResendOfflineTest, ExitStatusAndMessage) {
  auto tmp = testing::MakeTempDir("resend-offline");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = *tmp;
  const std::string good = dir + "/good.json";
  const std::string bad = dir + "/bad.json";
  std::ofstream(good) << ConfigText("127.0.0.1:1", "/x", dir, 1);
  std::filesystem::create_directories(dir + "/resend");
  std::ofstream(dir + "/resend/1700000000") << "{\"Metric\":\"m\",\"Timestamp\":1700000000}\n";
  std::string text = ConfigText("127.0.0.1:1", "/x", dir, 1);
  // The 7 is the length of the word batch with its two quotes. If the text were not found, replace
  // would throw and the test would fail.
  text.replace(text.find("\"batch\""), 7, "\"always\"");
  std::ofstream(bad) << text;
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string out, err;  // parts the output must hold
  } cases[] = {
      {"readable", good, 0,
       R"({"main":{"path":")" + dir + R"(/resend","files":[{"name":"1700000000")", ""},
      {"missing", dir + "/none.json", 1, "", "is not existent"},
      {"refused key", bad, 1, "", "resend.fsync must be \"none\" or \"batch\", got \"always\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh strings for each case, because RunCommand appends to the output it is given.
    std::string out, err;
    EXPECT_EQ(RunCommand(AgentBinary() + " -resend -c " + c.path, &out, &err), c.status);
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    // A failed run must print nothing on standard output, so that a reader of the JSON never gets
    // part of a document.
    if (c.status != 0) {
      EXPECT_TRUE(out.empty()) << out;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent
