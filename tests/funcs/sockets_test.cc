/*
 * Checks the TCP state counts, the empty port list and the open file figures. The socket tests
 * parse saved text, run the real pipeline, and then steer it through a replaced command search
 * path to see a missing tool, a hung one and no shell at all. The open file tests read fixture
 * trees through the shared proc and etc roots. Search path and roots are put back after use,
 * because the live tests need the host's own.
 */
#include "funcs/sockets.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/file/file.h"
#include "funcs/collectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/cmd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "toolkits/sys/paths.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFixtures = AGENT_FIXTURES_DIR "/";

std::vector<std::pair<std::string, double>> Values(const std::vector<MetricValue>& values) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& v : values) {
    EXPECT_EQ(v.metrictype(), "gauge");
    EXPECT_EQ(v.tags(), "");
    out.emplace_back(v.metric(), v.value());
  }
  return out;
}

TEST(ParseSocketStatSummaryTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    double estab, time_wait, close_wait;
  };
  const Case cases[] = {
      {"ESTAB, LISTEN and TIME-WAIT", *file::ToString(kFixtures + "sockets/ss_basic.txt"), 12, 3,
       0},
      // "ESTABLISHED 9" starts with ESTAB and comes after "ESTAB x" (0);
      // extra words are ignored; a line of one word gives 0.
      {"odd lines", *file::ToString(kFixtures + "sockets/ss_odd.txt"), 9, 7, 2},
      {"nothing printed", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketSummary got = ParseSocketStatSummary(c.text);
    // The size is checked before the look-ups, since operator[] would add a missing key. Empty
    // input still has to yield the three keys, with 0.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got["ESTAB"], c.estab);
    EXPECT_EQ(got["TIME-WAIT"], c.time_wait);
    EXPECT_EQ(got["CLOSE-WAIT"], c.close_wait);
  }
}

// The live host: the collector's counts against a second run of the same
// pipeline, within what connections opened or closed meanwhile allow.
TEST(SocketStatSummaryMetricsTest, LiveHost) {
  auto r = SocketStatSummaryMetrics();
  ASSERT_TRUE(r.has_value());
  auto got = Values(*r);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "sys.host.tcp.establish.count");
  EXPECT_EQ(got[1].first, "sys.host.tcp.timewait.count");
  EXPECT_EQ(got[2].first, "sys.host.tcp.closewait.count");
  auto again = SocketStatSummary();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_NEAR(got[0].second, (*again)["ESTAB"], 50);
  // Connections in TIME-WAIT come and go with every closed connection, so this allows a wider gap
  // than the established count.
  EXPECT_NEAR(got[1].second, (*again)["TIME-WAIT"], 200);
  for (const auto& [name, v] : got) EXPECT_GE(v, 0) << name;
}

// Without ss on the search path the pipeline's status is awk's: every
// count is 0 and the cycle still reports.
TEST(SocketStatSummaryMetricsTest, SsMissingFromPath) {
  agent::testing::TempDir tmp("ss-missing");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  // The folder holds just what the pipeline needs apart from ss, so the shell starts, fails to
  // find ss, and awk counts an empty input.
  for (const char* tool : {"sh", "awk"}) {
    auto path = std::string("/usr/bin/") + tool;
    ASSERT_EQ(::symlink(path.c_str(), (dir + "/" + tool).c_str()), 0);
  }
  plugins::SetSearchPath(dir);
  auto r = SocketStatSummaryMetrics();
  // Restores the default search path before the assertions, so that a failing ASSERT cannot leave
  // the temporary one in place.
  plugins::SetSearchPath(std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(Values(*r),
              ElementsAre(std::pair<std::string, double>{"sys.host.tcp.establish.count", 0},
                          std::pair<std::string, double>{"sys.host.tcp.timewait.count", 0},
                          std::pair<std::string, double>{"sys.host.tcp.closewait.count", 0}));
}

// An ss that never ends holds awk, which prints its counts only at its
// end: the pipeline is killed at the limit with nothing printed, and the
// cycle sends no counts instead of zeros.
TEST(SocketStatSummaryMetricsTest, HungSsSendsNoCounts) {
  agent::testing::TempDir tmp("ss-hung");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  // sleep is linked as well because the fake ss below runs it.
  for (const char* tool : {"sh", "awk", "sleep"}) {
    auto path = std::string("/usr/bin/") + tool;
    ASSERT_EQ(::symlink(path.c_str(), (dir + "/" + tool).c_str()), 0);
  }
  {
    // The inner scope closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream ss(dir + "/ss");
    // One ESTAB row is printed before the hang, so awk has something to count and still prints
    // nothing until its input ends. With exec, sleep takes over the script's process instead of
    // running as its child.
    ss << "#!/bin/sh\nprintf 'State Recv-Q Send-Q\\nESTAB 0 0\\n'\nexec sleep 30\n";
  }
  ASSERT_EQ(::chmod((dir + "/ss").c_str(), 0755), 0);
  testing::LogCapture logs;
  plugins::SetSearchPath(dir);
  auto r = SocketStatSummaryMetrics();
  plugins::SetSearchPath(std::nullopt);
  // The streamed part is evaluated just when the check fails, and then r holds a value, so the
  // dereference is valid.
  EXPECT_FALSE(r.has_value()) << ::testing::PrintToString(Values(*r));
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][SocketStatSummary] exec cmd:" +
                              std::string(kSocketStatCmd) + " timeout, killed\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: "
                              "ss timed out before printing a count\n"));
}

TEST(SocketStatSummaryMetricsTest, NoShellFailsTheCycle) {
  testing::LogCapture logs;
  // Here the shell itself cannot be started, so there is no pipeline status to go by and the cycle
  // fails, unlike with ss alone missing, which gives zeros.
  plugins::SetSearchPath("/nonexistent-dir");
  auto r = SocketStatSummaryMetrics();
  plugins::SetSearchPath(std::nullopt);
  EXPECT_FALSE(r.has_value());
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][SocketStatSummary] exec cmd:" +
                              std::string(kSocketStatCmd) + " failed, error:exec: \"sh\""));
  EXPECT_THAT(text, HasSubstr("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: "
                              "exec: \"sh\": executable file not found in $PATH\n"));
}

TEST(PortMetricsTest, EmptyListEveryTime) {
  for (int i = 0; i < 2; ++i) {
    auto r = PortMetrics();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

TEST(GetSysOpenFileStatTest, Modes) {
  const std::string hard = kFixtures + "open_files/hard/etc/security/limits.conf";
  auto first = getSysOpenFileStat(kFixtures + "open_files/hard/proc/sys/fs/file-nr", 0);
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(*first, ElementsAre("6553", "0", "9223372036854775807"));
  auto limit = getSysOpenFileStat(hard, 1);
  ASSERT_TRUE(limit.ok());
  EXPECT_THAT(*limit, ElementsAre("*", "hard", "nofile", "65535"));
  auto tabs = getSysOpenFileStat(kFixtures + "open_files/tabs/etc/security/limits.conf", 1);
  ASSERT_TRUE(tabs.ok());
  EXPECT_THAT(*tabs, ElementsAre("*", "hard", "nofile", "65535"));
  auto bad = getSysOpenFileStat(hard, 2);
  EXPECT_EQ(bad.status().message(), "bad mode");
  auto missing = getSysOpenFileStat(kFixtures + "open_files/missing/etc/security/limits.conf", 1);
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  // A missing file must stay distinguishable from a limits file whose entry is commented out.
  EXPECT_NE(missing.status(), LimitUnable());
}

// absl compares statuses by code, message and payload, so the last check holds only if something
// beyond code and text sets this error apart. The message names the fixed system path even though
// a fixture was read.
TEST(GetSysOpenFileStatTest, LimitUnableIsComparedByIdentity) {
  for (const char* c : {"commented", "trailing_comment"}) {
    SCOPED_TRACE(c);
    auto r = getSysOpenFileStat(kFixtures + "open_files/" + c + "/etc/security/limits.conf", 1);
    EXPECT_EQ(r.status(), LimitUnable());
  }
  EXPECT_EQ(LimitUnable().message(), "/etc/security/limits.conf is commented, limit unable");
  // The same code and text made elsewhere is another error.
  EXPECT_NE(absl::Status(LimitUnable().code(), LimitUnable().message()), LimitUnable());
}

class OpenFileNumTest : public ::testing::Test {
 protected:
  // Both roots have to move together, because the collector combines figures under proc with the
  // limits file under etc.
  void Use(const std::string& name) {
    sys::SetProcRootForTest(kFixtures + "open_files/" + name + "/proc");
    sys::SetEtcRootForTest(kFixtures + "open_files/" + name + "/etc");
  }
  void TearDown() override {
    sys::SetProcRootForTest("/proc");
    sys::SetEtcRootForTest("/etc");
  }
};

TEST_F(OpenFileNumTest, Cases) {
  struct Case {
    std::string name;
    std::optional<std::vector<double>> want;  // used, fraction, max
    std::string log;                          // a line that must be logged
  };
  // As a double this rounds to 2^63, as the parsed text does, so the two compare equal.
  const double big = 9223372036854775807.0;
  // The fraction is used / max rounded to one decimal: 6553 / 65535 gives 0.1, while 3000 / 65535
  // = 0.046 gives 0.0. A commented or missing limits file falls back to the system-wide maximum
  // and logs no error. A limits file that exists but cannot be read, or a figure that is not a
  // number, gives no values at all.
  const Case cases[] = {
      {"hard", std::vector<double>{6553, 0.1, 65535}, ""},
      {"small_used", std::vector<double>{3000, 0.0, 65535}, ""},
      {"trailing_comment", std::vector<double>{6553, 0, big}, ""},
      {"tabs", std::vector<double>{6553, 0.1, 65535}, ""},
      {"commented", std::vector<double>{6553, 0, 1048576}, ""},
      {"missing", std::vector<double>{6553, 0, 1048576}, ""},
      {"unlimited", std::nullopt,
       "[ERROR][funcs][OpenFileNum] open file max local ParseFloat error: strconv.ParseFloat: "
       "parsing \"unlimited\": invalid syntax\n"},
      {"bad_file_nr", std::nullopt,
       "[ERROR][funcs][OpenFileNum] open file used ParseFloat error: strconv.ParseFloat: "
       "parsing \"abc\": invalid syntax\n"},
      {"empty_file_max", std::nullopt,
       "[ERROR][funcs][OpenFileNum] open file max global ParseFloat error: strconv.ParseFloat: "
       "parsing \"\": invalid syntax\n"},
      {"unreadable_limits", std::nullopt,
       "[ERROR][funcs][OpenFileNum] read /etc/security/limits.conf failed, err: read "},
      {"does_not_exist", std::nullopt,
       "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so a line logged by an earlier case cannot satisfy a later one.
    testing::LogCapture logs;
    Use(c.name);
    auto r = OpenFileNum();
    // Also guards the dereference of c.want below.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      auto got = Values(*r);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0].first, "sys.host.open.file.used");
      EXPECT_EQ(got[1].first, "sys.host.open.file.used.percent");
      EXPECT_EQ(got[2].first, "sys.host.open.file.max");
      for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(got[i].second, (*c.want)[i]) << i;
    }
    const std::string text = logs.Text();
    if (c.log.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("[ERROR]")));
    } else {
      EXPECT_THAT(text, HasSubstr(c.log));
    }
  }
}

TEST(OpenFileNumLiveTest, HostFigures) {
  auto r = OpenFileNum();
  ASSERT_TRUE(r.has_value());
  auto got = Values(*r);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GT(got[0].second, 0);
  EXPECT_GE(got[1].second, 0);
  EXPECT_LE(got[1].second, 1);
  EXPECT_GE(got[2].second, got[0].second);
}

}  // namespace
}  // namespace agent::funcs
