/*
 * Tests the way from JSON text to the process-wide configuration record. ParseConfig decodes text
 * and checks types, while TryLoadConfig reads a file, also applies rules on values such as
 * timeouts, and on success replaces the record that Config() hands out as a snapshot. UpdateConfig
 * edits that record, Reload loads the remembered path again, and RenderConfigJson turns a record
 * back into text without the token. The record and the remembered path outlive a single test, so a
 * test that depends on them loads its own file first.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/reload.h"
#include "support/temp_dir.h"
#include "zorvik/log/logger.h"

namespace agent::config {
namespace {

// The macro has to expand to a string literal, because the path is put together by joining
// adjacent literals at compile time.
const std::string kFixture = AGENT_FIXTURES_DIR "/config/cfg.json";

// A temporary folder for the configuration files of one test.
struct TempDir : agent::testing::TempDir {
  TempDir() : agent::testing::TempDir("config_test.") {}
};

TEST(ParseConfigTest, ReadsEveryFieldWithAnyKeyCase) {
  // Loading goes through the shared record, so Config() and ConfigFile() describe the fixture from
  // here until something else is loaded.
  ASSERT_TRUE(TryLoadConfig(kFixture, false).ok());
  auto c = Config();
  EXPECT_EQ(ConfigFile(), kFixture);
  EXPECT_EQ(c->Ip, "10.1.2.3");
  EXPECT_EQ(c->Zk, "127.0.0.1:2181,127.0.0.2:2181");
  EXPECT_EQ(c->Plugin.Dir, "plugin");
  EXPECT_EQ(c->Plugin.Wget, "http://127.0.0.1/check");
  EXPECT_TRUE(c->Heartbeat.Enabled);
  EXPECT_EQ(c->Heartbeat.Ns, "/nimbara/dirsvc/heartbeat");
  EXPECT_EQ(c->Heartbeat.Timeout, 5);
  EXPECT_EQ(c->Heartbeat.AliveInterval, 30);
  EXPECT_EQ(c->Transfer.Ns, "/nimbara/dirsvc/transfer");
  EXPECT_TRUE(c->Transfer.Enabled);
  EXPECT_EQ(c->Transfer.Interval, 60);
  EXPECT_EQ(c->Transfer.Timeout, 10);
  EXPECT_EQ(c->Transfer.Token, "tok-<&>");
  EXPECT_EQ(c->Interval.Cpu, 0);
  EXPECT_EQ(c->Interval.Net, 10);
  EXPECT_EQ(c->Interval.DiskIo, 40);
  EXPECT_EQ(c->Interval.Agent, 50);
  EXPECT_EQ(c->Log.Loglevel, "INFO");
  EXPECT_EQ(c->Log.Logtotalsize, 500);
  EXPECT_EQ(c->Log.Logretention, 86400);
  // Limit is an optional, which keeps a configuration without the section apart from one whose
  // limits are zero.
  EXPECT_FALSE(c->Limit.has_value());
  EXPECT_EQ(c->Collector.IfacePrefix, (std::vector<std::string>{"eth", "bond"}));
  EXPECT_EQ(c->Collector.DiskStats.DeviceName.WhiteList, std::vector<std::string>{"^sd"});
  EXPECT_TRUE(c->Collector.DiskStats.DeviceName.Blacklist.empty());
  // FileSys is a plain member and would look the same when missing or empty, so this flag records
  // that the section was present. A null section counts as missing, as AcceptedValues shows.
  EXPECT_TRUE(c->Collector.HasFileSys);
  EXPECT_EQ(c->Collector.FileSys.FileSystem.Blacklist, std::vector<std::string>{"tmpfs"});
  EXPECT_EQ(c->Collector.FileSys.MountPoint.WhiteList, std::vector<std::string>{"^/$"});
  EXPECT_TRUE(c->Http.Enabled);
  EXPECT_EQ(c->Http.ListenPort, 10699);
  EXPECT_EQ(c->Package.Size, 1000);
  EXPECT_EQ(c->Package.Frequency, 5);
  EXPECT_EQ(c->Package.Queuelen, 10000);
  EXPECT_TRUE(c->Resender.Enabled);
  EXPECT_EQ(c->Resender.Splittime, 600);
  EXPECT_EQ(c->Resender.Datadirgray, "data/resendgray");
}

TEST(ParseConfigTest, PluginInAnyCase) {
  for (const char* key : {"plugin", "Plugin", "PLUGIN", "pLuGiN"}) {
    SCOPED_TRACE(key);
    // Builds for example {"pLuGiN": {"DIR": "d"}}, so the section name and the key inside it both
    // differ in case from the usual spelling.
    auto c = ParseConfig(std::string("{\"") + key + "\": {\"DIR\": \"d\"}}");
    ASSERT_TRUE(c.ok()) << c.status();
    EXPECT_EQ(c->Plugin.Dir, "d");
  }
}

// ParseConfig is called directly here because these texts lack settings that TryLoadConfig insists
// on, such as positive timeouts. It decodes and leaves missing values at zero; even a top-level
// null passes, which TryLoadConfig refuses.
TEST(ParseConfigTest, AcceptedValues) {
  struct Case {
    std::string name, text;
    std::function<void(const GlobalConfig&)> check;
  } cases[] = {
      {"negative interval kept", R"({"transfer": {"interval": -5}})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.Transfer.Interval, -5); }},
      {"largest int64", R"({"package": {"queuelen": 9223372036854775807}})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.Package.Queuelen, INT64_MAX); }},
      {"float field takes a whole number", R"({"limit": {"cpu": 2, "memory": -2147483648}})",
       [](const GlobalConfig& c) {
         // An ASSERT inside the lambda leaves only the lambda, which is enough to keep the two
         // lines below from reading an empty optional.
         ASSERT_TRUE(c.Limit.has_value());
         EXPECT_EQ(c.Limit->Cpu, 2.0);
         // The lowest value the field can hold. One step beyond the other end, 2147483648, is
         // among the rejected texts of the next test.
         EXPECT_EQ(c.Limit->Memory, INT32_MIN);
       }},
      {"nulls leave zeros",
       R"({"ip": null, "transfer": {"interval": null, "enabled": null}, "limit": null})",
       [](const GlobalConfig& c) {
         // A null acts like an absent key: text stays empty, numbers stay 0 and the optional
         // section stays unset.
         EXPECT_EQ(c.Ip, "");
         EXPECT_EQ(c.Transfer.Interval, 0);
         EXPECT_FALSE(c.Limit.has_value());
       }},
      {"null filesys is missing", R"({"collector": {"filesys": null}})",
       [](const GlobalConfig& c) { EXPECT_FALSE(c.Collector.HasFileSys); }},
      {"top-level null", "null", [](const GlobalConfig& c) { EXPECT_EQ(c.Ip, ""); }},
      {"unknown keys of any type", R"({"x": {"interval": "60"}, "transfer": {"y": 1.5}})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.Transfer.Interval, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.text);
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    c.check(*cfg);
  }
}

// One bad field fails the whole text, so a caller gets no half-filled configuration. Integers are
// judged by how they are written as well as by value: 60.0 and 1e3 are whole numbers but are
// refused, and 9223372036854775808 is one more than int64 can hold.
TEST(ParseConfigTest, WrongTypesRejectTheWholeText) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"string for integer", R"({"transfer": {"interval": "60"}})"},
      {"fraction", R"({"transfer": {"interval": 60.5}})"},
      {"whole number written as fraction", R"({"interval": {"cpu": 60.0}})"},
      {"exponent", R"({"package": {"size": 1e3}})"},
      {"beyond int64", R"({"package": {"queuelen": 9223372036854775808}})"},
      {"beyond int32", R"({"limit": {"memory": 2147483648}})"},
      {"number for bool", R"({"transfer": {"enabled": 1}})"},
      {"string for bool", R"({"http": {"enabled": "true"}})"},
      {"number for text", R"({"ip": 10})"},
      {"scalar for section", R"({"transfer": 5})"},
      {"text for list", R"({"collector": {"ifaceprefix": "eth"}})"},
      {"number in list", R"({"collector": {"ifaceprefix": ["eth", 1]}})"},
      {"array at top", "[]"},
      {"not json", "{\"ip\": "},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.text);
    // Only the refusal is checked here; exact wording for several type errors is pinned by the
    // LoadConfigTest cases that compare whole messages.
    EXPECT_FALSE(cfg.ok());
  }
}

// The cases follow the stages of a load: no path given, path not existing, file not readable, text
// not valid. Every stage has its own message, so the prefix shows how far the load got.
TEST(LoadConfigTest, FailureMessages) {
  TempDir dir;
  std::string broken = dir.Write("broken.json", R"({"transfer": {"interval": "60"}})");
  std::string sub = dir.path() + "/sub.json";
  // A directory passes the existence check but cannot be read as a file, which reaches the read
  // error without depending on permissions that root would ignore.
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  struct Case {
    std::string path, prefix;
  } cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {dir.path() + "/missing.json",
       "[ERROR][config][LoadConfig] config file: " + dir.path() +
           "/missing.json is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {sub, "[ERROR][config][LoadConfig] read config file: " + sub + " fail: "},
      {broken, "[ERROR][config][LoadConfig] parse config file: " + broken + " fail: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    absl::Status st = TryLoadConfig(c.path, true);
    ASSERT_FALSE(st.ok());
    // Only the beginning is compared, since after "fail: " comes the detail of the read or parse
    // error, which this test leaves open.
    EXPECT_EQ(std::string(st.message()).substr(0, c.prefix.size()), c.prefix);
    EXPECT_GT(st.message().size(), c.prefix.size() - 1);
  }
  // The path that got past the existence check is remembered for reload.
  EXPECT_EQ(ConfigFile(), broken);
}

// A loadable configuration with `patch` merged in (RFC 7386: null deletes).
std::string Loadable(const std::string& patch) {
  // The base holds what the loader demands: positive timeouts, queue length and retention time,
  // and a data directory. A test then patches only the setting it is about, and a refusal can be
  // put down to that patch.
  nlohmann::json doc = nlohmann::json::parse(R"({
    "transfer": {"timeout": 5}, "heartbeat": {"timeout": 5},
    "package": {"size": 100, "frequency": 5, "queuelen": 100},
    "log": {"logprefix": "zorvik_"},
    "resend": {"retentiontime": 60, "datadir": "/d"}})");
  // Keys are matched by exact case here, unlike in the loader. A patch with "resend" changes the
  // base section, while one with "RESEND" adds a second section beside it. Patch text that is not
  // valid JSON throws and fails the test.
  doc.merge_patch(nlohmann::json::parse(patch));
  return doc.dump();
}

// Covers values of the right type that the agent cannot run with, next to the nearest accepted
// ones: a period of 86400 passes and 86401 does not. Some rules depend on two settings, as
// datadirgray may be empty only while transfer.gray is unset. Negative periods pass, but negative
// timeouts and retention times do not.
TEST(LoadConfigTest, RefusesSettingsThatBreakTheAgent) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string why;  // empty: accepted
  } cases[] = {
      {"base", Loadable("{}"), ""},
      {"retention absent", Loadable(R"({"resend": {"retentiontime": null}})"),
       "resend.retentiontime must be a positive number of seconds, got 0"},
      {"retention negative", Loadable(R"({"resend": {"retentiontime": -1}})"),
       "resend.retentiontime must be a positive number of seconds, got -1"},
      {"empty datadir", Loadable(R"({"resend": {"datadir": ""}})"),
       "resend.datadir must not be empty"},
      {"gray without its directory", Loadable(R"({"transfer": {"gray": "/g"}})"),
       "resend.datadirgray must not be empty when transfer.gray is set"},
      {"gray with its directory",
       Loadable(R"({"transfer": {"gray": "/g"}, "resend": {"datadirgray": "/dg"}})"), ""},
      {"fsync absent is none", Loadable(R"({"resend": {"fsync": null}})"), ""},
      {"fsync none", Loadable(R"({"resend": {"fsync": "none"}})"), ""},
      {"fsync batch", Loadable(R"({"resend": {"fsync": "batch"}})"), ""},
      {"fsync always", Loadable(R"({"resend": {"fsync": "always"}})"),
       "resend.fsync must be \"none\" or \"batch\", got \"always\""},
      {"fsync empty", Loadable(R"({"resend": {"fsync": ""}})"),
       "resend.fsync must be \"none\" or \"batch\", got \"\""},
      {"fsync not a string", Loadable(R"({"resend": {"fsync": true}})"),
       "json: cannot unmarshal bool into field resend.fsync of type string"},
      {"queue of no places", Loadable(R"({"package": {"queuelen": 0}})"),
       "package.queuelen must be positive, got 0"},
      {"queue length absent", Loadable(R"({"package": {"queuelen": null}})"),
       "package.queuelen must be positive, got 0"},
      {"transfer timeout 0", Loadable(R"({"transfer": {"timeout": 0}})"),
       "transfer.timeout must be a positive number of seconds, got 0"},
      {"heartbeat timeout negative", Loadable(R"({"heartbeat": {"timeout": -3}})"),
       "heartbeat.timeout must be a positive number of seconds, got -3"},
      {"period of a day", Loadable(R"({"interval": {"cpu": 86400}})"), ""},
      {"period above a day", Loadable(R"({"interval": {"cpu": 86401}})"),
       "interval.cpu must be at most 86400 seconds, got 86401"},
      {"huge period", Loadable(R"({"transfer": {"interval": 9999999999}})"),
       "transfer.interval must be at most 86400 seconds, got 9999999999"},
      {"2^55 alive period", Loadable(R"({"heartbeat": {"alive_interval": 36028797018963968}})"),
       "heartbeat.alive_interval must be at most 86400 seconds, got 36028797018963968"},
      {"negative period kept", Loadable(R"({"interval": {"net": -5}})"), ""},
      {"prefix with a slash", Loadable(R"({"log": {"logprefix": "../x/"}})"),
       "log.logprefix must be a file name prefix without \"/\" or \"..\", got \"../x/\""},
      {"prefix with dots", Loadable(R"({"log": {"logprefix": "a..b"}})"),
       "log.logprefix must be a file name prefix without \"/\" or \"..\", got \"a..b\""},
      {"empty prefix", Loadable(R"({"log": {"logprefix": ""}})"), ""},
      {"null document", " null\n", "the file holds null, not a configuration object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name is written again for every case, so the path in the expected message stays the
    // same and only the reason differs.
    std::string path = dir.Write("v.json", c.text);
    absl::Status st = TryLoadConfig(path, false);
    if (c.why.empty()) {
      EXPECT_TRUE(st.ok()) << st;
    } else {
      // A value that breaks a rule is reported behind the same "parse config file" prefix as
      // broken JSON. The whole message is compared, so new wording in the loader has to be
      // repeated in the table.
      EXPECT_EQ(st.message(),
                "[ERROR][config][LoadConfig] parse config file: " + path + " fail: " + c.why);
    }
  }
}

// An absent or null fsync has to read as "none". In the upper-case row the merged text holds two
// sections, RESEND with only FSYNC and resend with the base values. Dumping sorts the keys, so
// RESEND comes first, and the later resend must not wipe the mode. The load passes only if datadir
// and retentiontime arrive as well.
TEST(LoadConfigTest, ResendFsyncMode) {
  TempDir dir;
  struct Case {
    const char* patch;
    const char* want;
  } cases[] = {
      {"{}", "none"},
      {R"({"resend": {"fsync": "batch"}})", "batch"},
      {R"({"RESEND": {"FSYNC": "batch"}})", "batch"},
      {R"({"resend": {"fsync": null}})", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    ASSERT_TRUE(TryLoadConfig(dir.Write("f.json", Loadable(c.patch)), false).ok());
    EXPECT_EQ(Config()->Resender.Fsync, c.want);
  }
}

TEST(LoadConfigTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir dir;
  std::string text = Loadable(R"({"resend": {"datadir": "/data/XX"}})");
  // The stray byte goes in after Loadable has returned, because the JSON library throws on invalid
  // UTF-8 when it parses the patch or dumps the result. XX is only a marker for the place.
  text.replace(text.find("XX"), 2, "caf\xE9");
  ASSERT_TRUE(TryLoadConfig(dir.Write("latin1.json", text), false).ok());
  // The load succeeds with the single byte E9 turned into U+FFFD, so a Latin-1 file does not stop
  // the agent, but the directory it uses has another name than the file's bytes spell.
  EXPECT_EQ(Config()->Resender.Datadir, "/data/caf\xEF\xBF\xBD");
}

TEST(LoadConfigTest, ReplacesTheWholeRecord) {
  TempDir dir;
  ASSERT_TRUE(
      TryLoadConfig(dir.Write("a.json", Loadable(R"({"ip": "10.0.0.1", "zk": "z"})")), false).ok());
  // Changes the live record without touching the file, as happens when an address is found at run
  // time.
  UpdateConfig([](GlobalConfig& c) { c.Ip = "10.9.9.9"; });
  auto before = Config();
  ASSERT_TRUE(TryLoadConfig(dir.Write("b.json", Loadable(R"({"zk": "y"})")), false).ok());
  EXPECT_EQ(Config()->Ip, "");
  EXPECT_EQ(Config()->Zk, "y");
  // A reader that took the old snapshot keeps it whole.
  EXPECT_EQ(before->Ip, "10.9.9.9");
  EXPECT_EQ(before->Zk, "z");
}

TEST(RenderConfigJsonTest, PluginCapitalisedTokenHidden) {
  auto c = ParseConfig(R"({"plugin": {"dir": "a<b>&c"}, "transfer": {"token": "s3cr3t-tok"},
                           "limit": {"cpu": 1.5, "memory": 7}})");
  ASSERT_TRUE(c.ok());
  std::string text = RenderConfigJson(*c);
  // Both the value and the key have to be gone, so that the output does not even show that a token
  // exists.
  EXPECT_EQ(text.find("s3cr3t-tok"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);
  EXPECT_NE(text.find(R"("Plugin":{"dir":"a\u003cb\u003e\u0026c","wget":""})"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("limit":{"cpu_disable":false,"memory_disable":false,"cpu":1.5,"memory":7})"),
      std::string::npos)
      << text;

  // The ordered variant keeps the keys as they stand in the text. The plain json type sorts them
  // by name, and the comparison below would then say nothing about the rendered order.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "zk", "Plugin", "heartbeat", "transfer",
                                            "interval", "log", "limit", "collector", "http",
                                            "package", "resend", "klog", "monitor"}));
  // Unlike the loader, contains is sensitive to case, so these lines pin the spelling of the
  // output, such as the capital N in deviceName.
  EXPECT_TRUE(doc["transfer"].contains("interval"));
  EXPECT_TRUE(doc["heartbeat"].contains("alive_interval"));
  EXPECT_TRUE(doc["collector"]["diskstats"].contains("deviceName"));
}

TEST(RenderConfigJsonTest, RoundTripsThroughTheLoader) {
  ASSERT_TRUE(TryLoadConfig(kFixture, false).ok());
  auto again = ParseConfig(RenderConfigJson(*Config()));
  ASSERT_TRUE(again.ok()) << again.status();
  // The rendered texts are compared, not the records, because the token is lost on the way: the
  // fixture's "tok-<&>" comes back empty, as the last check confirms.
  EXPECT_EQ(RenderConfigJson(*again), RenderConfigJson(*Config()));
  EXPECT_EQ(again->Collector.FileSys.FileSystem.Blacklist, std::vector<std::string>{"tmpfs"});
  EXPECT_FALSE(again->Limit.has_value());
  EXPECT_EQ(again->Transfer.Token, "");
}

// Program paths without a leading slash are resolved against the working directory. With /w/x as
// that directory, bin/agent leads to /w/x/etc/cfg.json and ../bin/agent to /w/etc/cfg.json. A bare
// name has no directories to climb and also ends at /w/x, and a doubled slash counts as one.
TEST(DefaultConfigPathTest, TwoDirectoriesUpFromTheProgram) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
  std::string cwd = buf;
  std::string parent = cwd.substr(0, cwd.rfind('/'));
  if (parent.empty()) parent = "/";
  struct Case {
    std::string argv0, want;
  } cases[] = {
      {"/opt/agent/bin/agent", "/opt/agent/etc/cfg.json"},
      {"/opt/agent/bin//agent", "/opt/agent/etc/cfg.json"},
      {"agent", cwd + "/etc/cfg.json"},
      {"./agent", cwd + "/etc/cfg.json"},
      {"bin/agent", cwd + "/etc/cfg.json"},
      {"../bin/agent", parent + "/etc/cfg.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(DefaultConfigPath(c.argv0), c.want);
  }
}

TEST(LoadConfigTest, KernelLogKeywordsAndPath) {
  TempDir dir;
  // The second entry uses other key cases, so matching without regard to case has to reach into
  // list entries too.
  std::string path = dir.Write("k.json", Loadable(R"({"klog": {"path": "/var/log/kern.log",
          "keywords": [{"name": "EXT4-fs error", "shortname": "ext4"},
                       {"Name": "I/O error, dev \\w+", "SHORTNAME": "io"}]}})"));
  ASSERT_TRUE(TryLoadConfig(path, false).ok());
  auto cfg = Config();
  EXPECT_EQ(cfg->Klog.Path, "/var/log/kern.log");
  ASSERT_EQ(cfg->Klog.Keywords.size(), 2u);
  // In the raw JSON text the two backslashes stand for one, and in this ordinary literal they do
  // too, so both sides hold \w+.
  EXPECT_EQ(cfg->Klog.Keywords[1].Name, "I/O error, dev \\w+");
  EXPECT_EQ(cfg->Klog.Keywords[1].ShortName, "io");
  // Rendering and parsing again must keep the entries and their escapes, otherwise a rendered
  // configuration could not be read back.
  auto again = ParseConfig(RenderConfigJson(*cfg));
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->Klog.Keywords[0].ShortName, "ext4");
  EXPECT_EQ(again->Klog.Path, "/var/log/kern.log");

  // Errors of type name only the field, while errors found in a value also give the entry's index,
  // as in klog.keywords[0].name. A name has to compile as a pattern, and it needs a shortname
  // beside it.
  struct Case {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"not a list", Loadable(R"({"klog": {"keywords": {"name": "a"}}})"),
       "json: cannot unmarshal object into field klog.keywords of type []KlogKeyword"},
      {"entry not an object", Loadable(R"({"klog": {"keywords": ["a"]}})"),
       "json: cannot unmarshal string into field klog.keywords of type KlogKeyword"},
      {"empty name", Loadable(R"({"klog": {"keywords": [{"shortname": "a"}]}})"),
       "klog.keywords[0].name must not be empty"},
      {"bad pattern", Loadable(R"({"klog": {"keywords": [{"name": "(a", "shortname": "a"}]}})"),
       "klog.keywords[0].name is not a valid pattern: missing ): (a"},
      {"no shortname", Loadable(R"({"klog": {"keywords": [{"name": "a"}]}})"),
       "klog.keywords[0].shortname must not be empty"},
      {"relative path", Loadable(R"({"klog": {"path": "messages"}})"),
       "klog.path must be an absolute path, got \"messages\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.Write("v.json", c.text);
    absl::Status st = TryLoadConfig(p, false);
    EXPECT_EQ(st.message(),
              "[ERROR][config][LoadConfig] parse config file: " + p + " fail: " + c.why);
  }
}

TEST(LoadConfigTest, MonitorProcessesAndSyncInterval) {
  TempDir dir;
  std::string path = dir.Write("m.json", Loadable(R"({"heartbeat": {"sync_interval": 120},
          "monitor": {"processes": [{"name": "sshd", "type": 1}, {"Name": "app.jar", "TYPE": 2}]}})"));
  ASSERT_TRUE(TryLoadConfig(path, false).ok());
  auto cfg = Config();
  EXPECT_EQ(cfg->Heartbeat.SyncInterval, 120);
  ASSERT_EQ(cfg->Monitor.Processes.size(), 2u);
  EXPECT_EQ(cfg->Monitor.Processes[1].Name, "app.jar");
  EXPECT_EQ(cfg->Monitor.Processes[1].Type, 2);
  // The unknown type sits in the second entry behind a valid one, so the expected processes[1]
  // shows that the index counts from zero and names the entry at fault. A wrong type inside an
  // entry is reported without an index.
  struct Case {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"not a list", Loadable(R"({"monitor": {"processes": {"name": "a"}}})"),
       "json: cannot unmarshal object into field monitor.processes of type []MonitorProcess"},
      {"entry not an object", Loadable(R"({"monitor": {"processes": ["sshd"]}})"),
       "json: cannot unmarshal string into field monitor.processes of type MonitorProcess"},
      {"type as text", Loadable(R"({"monitor": {"processes": [{"name": "a", "type": "1"}]}})"),
       "json: cannot unmarshal string into field monitor.processes.type of type int32"},
      {"name a number", Loadable(R"({"monitor": {"processes": [{"name": 5, "type": 1}]}})"),
       "json: cannot unmarshal number 5 into field monitor.processes.name of type string"},
      {"empty name", Loadable(R"({"monitor": {"processes": [{"type": 1}]}})"),
       "monitor.processes[0].name must not be empty"},
      {"unknown type",
       Loadable(
           R"({"monitor": {"processes": [{"name": "a", "type": 1}, {"name": "b", "type": 3}]}})"),
       "monitor.processes[1].type must be 1 (cmd) or 2 (arg), got 3"},
      {"sync above a day", Loadable(R"({"heartbeat": {"sync_interval": 90000}})"),
       "heartbeat.sync_interval must be at most 86400 seconds, got 90000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.Write("v.json", c.text);
    absl::Status st = TryLoadConfig(p, false);
    EXPECT_EQ(st.message(),
              "[ERROR][config][LoadConfig] parse config file: " + p + " fail: " + c.why);
  }
}

TEST(ReloadTest, KeepsTheAddressInForceUnlessTheFileNamesOne) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string file_ip;
    std::string want;
  } cases[] = {
      {"empty", "", "10.1.2.3"},
      {"a word", "localhost", "10.1.2.3"},
      {"an address", "10.0.0.9", "10.0.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path =
        dir.Write("cfg.json", Loadable(nlohmann::json{{"ip", c.file_ip}, {"zk", "z2"}}.dump()));
    ASSERT_TRUE(TryLoadConfig(path, false).ok());
    UpdateConfig([](GlobalConfig& g) { g.Ip = "10.1.2.3"; });  // resolved at start
    // Reload takes no path and reads the file remembered by the load above, so that load has to
    // come first.
    ASSERT_TRUE(Reload().ok());
    EXPECT_EQ(Config()->Ip, c.want);
    EXPECT_EQ(Config()->Zk, "z2");
    // The rendered text has to show the address in force and not the word found in the file.
    EXPECT_NE(RenderConfigJson(*Config()).find("\"ip\":\"" + c.want + "\""), std::string::npos);
  }
}

TEST(ReloadTest, FailureChangesNothing) {
  TempDir dir;
  const std::string logdir = dir.path() + "/log";
  // The inner double braces matter: {{"logdir", logdir}} makes an object, whereas single braces
  // would make an array of two strings.
  std::string path = dir.Write(
      "cfg.json", Loadable(nlohmann::json{{"zk", "before"}, {"log", {{"logdir", logdir}}}}.dump()));
  ASSERT_TRUE(TryLoadConfig(path, false).ok());
  ASSERT_TRUE(log::InitLogger(logdir, "zorvik_", "", 0, "INFO").ok());
  const std::string running_log = log::CurrentFile();
  // A regular file where a parent directory is needed makes creating plain/log fail for any user,
  // root included.
  dir.Write("plain", "not a directory");
  struct Case {
    std::string name;
    std::string text;
    std::string want_prefix;
  } cases[] = {
      {"log directory cannot be created",
       Loadable(nlohmann::json{{"zk", "after"}, {"log", {{"logdir", dir.path() + "/plain/log"}}}}
                    .dump()),
       "Init Logger fail: "},
      {"broken file", "{", "[ERROR][config][LoadConfig] parse config file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("cfg.json", c.text);
    absl::Status st = Reload();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(std::string(st.message()).rfind(c.want_prefix, 0), 0u) << st.message();
    // In the first case the new file parses well and says "after", so this holds only if the new
    // record is put in force after the logger has been set up. The second case fails earlier, on
    // the text itself.
    EXPECT_EQ(Config()->Zk, "before");
    EXPECT_EQ(log::CurrentFile(), running_log);
  }
  // The logger is shared by the whole process and still works inside dir, so it is reset before
  // that folder goes out of scope.
  log::ResetForTest();
}

}  // namespace
}  // namespace agent::config
