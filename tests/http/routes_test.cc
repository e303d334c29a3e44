/*
 * Calls the route functions directly, without a server or socket, and checks the status, content
 * type and body of the Answer they return. The functions work on the process-wide configuration,
 * so a test that depends on its values installs its own first, through SetConfig or TryLoadConfig.
 * Edits are then read back through config::Config(). The reload tests also need a running logger,
 * because a reload has to change the log level on success and leave it alone on failure.
 */
#include "http/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "cache/resend_report.h"
#include "config/config.h"
#include "support/temp_dir.h"
#include "zorvik/log/logger.h"

namespace agent::http {
namespace {

// The body is compared byte for byte, so the sorted key order, the absence of spaces and the
// unescaped UTF-8 text are all part of the contract. Adding a route to the table means adding it
// here in its sorted place.
TEST(RoutesTest, RouteTableIsExact) {
  const Answer a = RouteTable();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, kJson);
  EXPECT_EQ(a.body,
            "{\"/api/cache\":\"缓存查询\",\"/api/collect\":\"查看所有的监控项\","
            "\"/api/config\":\"查看配置文件\",\"/api/metrics\":\"获取监控数据\","
            "\"/api/reload\":\"重新加载配置\",\"/api/stats\":\"查看统计信息\","
            "\"/api/update\":\"上传监控数据\",\"/api/upload\":\"上传监控数据(新)\","
            "\"/api/version\":\"查看版本信息\",\"/debug/pprof\":\"pprof性能检测\","
            "\"/debug/transfer\":\"用于配置动态修改调试\","
            "\"/debug/zk\":\"用于配置动态修改zk地址\"}");
}

TEST(RoutesTest, Version) {
  // Passing a fixed commit lets the whole body be compared. The version number is a literal, so
  // this line has to change together with the program's own.
  EXPECT_EQ(Version("0123456789abcdef0123456789abcdef01234567").body,
            "{\"status\":\"running\",\"version\":\"2.4.4\","
            "\"commitNo\":\"0123456789abcdef0123456789abcdef01234567\"}");
  // The built-in commit must be a full hash of 40 lowercase hex digits; a shortened one or one
  // with a suffix fails.
  const std::string_view commit = CommitNo();
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

TEST(RoutesTest, LoopbackCallers) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.9", true},
      {"128.0.0.1", false},
      {"10.1.2.3", false},
      {"126.255.255.255", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"", false},
      {"localhost", false},
      {"127.0.0.1.evil", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsLoopbackCaller(c.addr), c.loopback);
  }
}

TEST(RoutesTest, RemoteAdminDecision) {
  struct Case {
    const char* path;
    const char* addr;
    bool remote_admin;
    bool allowed;
  };
  const Case cases[] = {
      {"/api/reload", "10.1.2.3", false, false},
      {"/debug/transfer", "10.1.2.3", false, false},
      {"/debug/zk", "10.1.2.3", false, false},
      {"/debug/pprof/", "10.1.2.3", false, false},
      {"/debug/pprof/profile", "10.1.2.3", false, false},
      {"/debug/pprof", "10.1.2.3", false, false},
      {"/api/resend", "10.1.2.3", false, false},
      {"/api/resend", "::1", false, true},
      {"/api/resend", "10.1.2.3", true, true},
      {"/api/status", "10.1.2.3", false, false},
      {"/api/status", "127.0.0.1", false, true},
      {"/api/status", "10.1.2.3", true, true},
      {"/api/reload", "127.0.0.2", false, true},
      {"/debug/pprof/heap", "::1", false, true},
      {"/api/reload", "10.1.2.3", true, true},
      {"/debug/zk", "10.1.2.3", true, true},
      {"/api/config", "10.1.2.3", false, true},
      {"/api/stats", "10.1.2.3", false, true},
      {"/api/metrics", "10.1.2.3", false, true},
      {"/debug/pprofx", "10.1.2.3", false, true},  // no such admin route: 404 later
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " from " + c.addr);
    EXPECT_EQ(AdminAllowed(c.path, c.addr, c.remote_admin), c.allowed);
  }
}

TEST(RoutesTest, ResendDocumentOfTheConfiguredDirectories) {
  testing::TempDir tmp("http-resend-");
  ASSERT_FALSE(tmp.path().empty());
  const std::string& dir = tmp.path();
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Resender.Splittime = 600;
  cfg->Resender.Retentiontime = 86400;
  cfg->Resender.Datadir = dir + "/resend";
  cfg->Resender.Datadirgray = dir + "/resendgray";
  cfg->Transfer.Gray = "/gray";
  config::SetConfig(cfg);
  // Only the main directory is created. The gray one stays missing on purpose: it must give an
  // empty file list, not an error.
  std::filesystem::create_directories(cfg->Resender.Datadir);
  // The temporary stream closes at the end of the statement, so both lines are on disk before
  // Resend() looks.
  std::ofstream(cfg->Resender.Datadir + "/1700000000")
      << "{\"Metric\":\"a\",\"Timestamp\":1700000001}\n{\"Metric\":\"b\",\"Timestamp\":1699999999}"
         "\n";

  const Answer a = Resend();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, kJson);
  // No replay runs in this process: the buffer's view is the files' own.
  EXPECT_EQ(a.body, cache::OfflineResendDocument(*cfg));
  const nlohmann::json doc = nlohmann::json::parse(a.body);
  ASSERT_EQ(doc["main"]["files"].size(), 1u);
  EXPECT_EQ(doc["main"]["files"][0]["lines"], 2);
  // The value comes from the second line, whose stamp is lower than the first line's 1700000001
  // and differs from the file name.
  EXPECT_EQ(doc["main"]["files"][0]["first_timestamp"], 1699999999);
  EXPECT_EQ(doc["gray"]["files"].size(), 0u);
}

TEST(RoutesTest, CacheTypes) {
  struct Case {
    std::optional<std::string> type;
    bool no_map;
  };
  // Type names are case-sensitive, and a missing or empty type is treated like an unknown one.
  const Case cases[] = {{std::nullopt, true}, {"Disk", true},  {"PROC", true},
                        {"", true},           {"disk", false}, {"proc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    const Answer a = Cache(c.type);
    EXPECT_EQ(a.status, 200);
    // An unknown type still answers 200, with a JSON string as its body. Comparing against no_map
    // checks both directions: "disk" and "proc" must not give this text.
    EXPECT_EQ(a.body == "\"No this Map\"", c.no_map) << a.body;
    EXPECT_TRUE(nlohmann::json::accept(a.body)) << a.body;
  }
}

TEST(RoutesTest, DebugEditsOfTheLiveRecord) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Zk = "127.0.0.1:2181";
  cfg->Transfer.Ns = "/old";
  config::SetConfig(cfg);

  // A call without a parameter is an edit too: it clears the stored address.
  EXPECT_EQ(SetZk(std::nullopt).body, "\"\"");
  EXPECT_EQ(config::Config()->Zk, "");
  EXPECT_EQ(SetZk("127.0.0.1:2182").body, "\"127.0.0.1:2182\"");
  EXPECT_EQ(config::Config()->Zk, "127.0.0.1:2182");
  // Escaped as JSON, invalid UTF-8 replaced.
  EXPECT_EQ(SetTransferNs(std::string("/a\"<\xff")).body, "\"/a\\\"\\u003c\\ufffd\"");
  // Escaping applies to the answer only; the record keeps the raw bytes, including the invalid
  // 0xff.
  EXPECT_EQ(config::Config()->Transfer.Ns, "/a\"<\xff");
  EXPECT_EQ(config::Config()->Zk, "127.0.0.1:2182");
}

// A configuration file in a temporary directory, with the log there too.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/cfg.json";
  }

  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  // Only the log level and the zk address vary, which is how the tests tell which file is in
  // force. The directory is pasted into the JSON unescaped, so it must hold no quote or backslash.
  std::string Good(const std::string& level, const std::string& zk) {
    return R"({"ip": "127.0.0.1", "zk": ")" + zk + R"(",
      "transfer": {"ns": "/t", "enabled": true, "interval": 60, "timeout": 10, "token": "secret"},
      "heartbeat": {"ns": "/h", "enabled": true, "interval": 60, "timeout": 5, "alive_interval": 60},
      "interval": {"cpu": 10, "net": 10, "mem": 10, "load": 10, "diskio": 10, "agent": 10},
      "log": {"logdir": ")" +
           dir_ + R"(/log", "logprefix": "zorvik_", "logsuffix": ".log",
              "logsize": 50, "logtotalsize": 500, "loglevel": ")" +
           level + R"(", "logretention": 86400},
      "http": {"enabled": true, "listen_port": 10699},
      "package": {"size": 1000, "frequency": 5, "queuelen": 10000},
      "resend": {"enabled": false, "splittime": 600, "retentiontime": 86400,
                 "datadir": ")" +
           dir_ + R"(/resend", "datadirgray": ")" + dir_ + R"(/resendgray"}})";
  }

  testing::TempDir tmp_{"http-reload-"};
  std::string dir_, path_;
};

TEST_F(ReloadTest, GoodFileReplacesConfigAndLevel) {
  Write(Good("INFO", "127.0.0.1:1"));
  // Reload() takes no path, so this first load is what ties it to path_.
  ASSERT_TRUE(config::TryLoadConfig(path_, false).ok());
  EXPECT_TRUE(log::InitLogger(dir_ + "/log", "zorvik_", ".log", 50, "INFO").ok());
  EXPECT_FALSE(log::Enabled(log::kDebug));

  Write(Good("DEBUG", "127.0.0.1:2"));
  const Answer a = Reload();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, kText);
  EXPECT_EQ(a.body, "ok");
  EXPECT_EQ(config::Config()->Zk, "127.0.0.1:2");
  EXPECT_TRUE(log::Enabled(log::kDebug));
  log::Flush();
}

TEST_F(ReloadTest, BrokenOrMissingFileKeepsEverything) {
  Write(Good("INFO", "127.0.0.1:1"));
  ASSERT_TRUE(config::TryLoadConfig(path_, false).ok());
  EXPECT_TRUE(log::InitLogger(dir_ + "/log", "zorvik_", ".log", 50, "INFO").ok());
  const std::string log_file = log::CurrentFile();

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // The broken text carries port 9, so a half-read file that was taken over would show up in the
  // Zk check. The second case is valid JSON with a wrong type. No case restores the file, since a
  // failed reload must leave the same running state for the next one.
  const Case cases[] = {
      {"broken", [&] { Write("{\"zk\": \"127.0.0.1:9\", "); }},
      {"wrong type", [&] { Write(R"({"zk": 5})"); }},
      {"missing", [&] { std::filesystem::remove(path_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const Answer a = Reload();
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.content_type, kText);
    EXPECT_FALSE(a.body.empty());
    EXPECT_EQ(config::Config()->Zk, "127.0.0.1:1");
    EXPECT_EQ(log::CurrentFile(), log_file);
    EXPECT_FALSE(log::Enabled(log::kDebug));
  }
  log::Flush();
  std::ifstream in(log_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("[http][router] reload config failed, running configuration kept:");
  ASSERT_NE(at, std::string::npos) << text;
  // The level stands before the message on a log line, hence the backward search from it.
  EXPECT_NE(text.rfind("ERROR", at), std::string::npos);
}

}  // namespace
}  // namespace agent::http
