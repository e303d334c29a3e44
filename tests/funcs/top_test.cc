#include "funcs/top.h"

#include <string>
#include <vector>

#include "common/file/file.h"
#include "funcs/collectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "toolkits/sys/paths.h"

namespace agent::funcs {
namespace {

using ::testing::HasSubstr;

const std::string kTop = AGENT_FIXTURES_DIR "/top/";

struct Row {
  uint32_t pid;
  std::string process, user;
  double cpu, mem, file;
};

void ExpectRows(const std::vector<TopUsage>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Pid, want[i].pid);
    EXPECT_EQ(got[i].Process, want[i].process);
    EXPECT_EQ(got[i].User, want[i].user);
    EXPECT_DOUBLE_EQ(got[i].Cpu, want[i].cpu);
    EXPECT_DOUBLE_EQ(got[i].Mem, want[i].mem);
    EXPECT_DOUBLE_EQ(got[i].File, want[i].file);
  }
}

// The descriptor counts and name look-ups run real commands against the
// fixture proc root: pid 100 has 3 descriptors and a full name, 200 has
// one, 300 and 2 have no descriptor folder, 400's status has no Name line.
class TopTest : public ::testing::Test {
 protected:
  void SetUp() override { sys::SetProcRootForTest(kTop + "proc"); }
  void TearDown() override { sys::SetProcRootForTest("/proc"); }
};

TEST_F(TopTest, ParseTopCases) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Row> want;
  };
  const Case cases[] = {
      // The "top" row is not an attempt; the five after it are.
      {"procps output with shortened names",
       *file::ToString(kTop + "procps4.txt"),
       {{100, "my-long-daemon-name", "root", 43.8, 0.6, 5},
        {200, "nginx", "www-data", 18.8, 0.1, 3},
        {300, "mysqld", "mysql", 6.2, 0.5, 0},
        {400, "abcdefg+", "root", 0, 0.1, 0},
        {2, "kthreadd", "root", 0, 0, 0}}},
      // Three dropped rows use up three of the five attempts.
      {"garbage rows",
       *file::ToString(kTop + "garbage.txt"),
       {{100, "my-long-daemon-name", "root", 43.8, 0.6, 5},
        {200, "nginx", "www-data", 18.8, 0.1, 3}}},
      {"nothing", "", {}},
      {"no header", "  100 root 20 0 1 1 1 S 1.0 0.1 0:00.01 x\n", {}},
      {"header only",
       "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRows(ParseTop(c.text), c.want);
  }
}

// A first field that is not all digits never reaches the shell line.
TEST_F(TopTest, RowsThatDoNotParseAreLoggedAndDropped) {
  testing::LogCapture logs;
  (void)ParseTop(*file::ToString(kTop + "garbage.txt"));
  const std::string text = logs.Text();
  for (const std::string& want : {
           std::string("[ERROR][sys][top] strconv.ParseFloat failed: strconv.ParseFloat: parsing "
                       "\"1;touch/tmp/x\": invalid syntax\n"),
           std::string("[ERROR][sys][top] strconv.ParseFloat failed: strconv.ParseFloat: parsing "
                       "\"$(id)\": invalid syntax\n"),
           std::string("[ERROR][sys][top] strconv.ParseFloat failed: strconv.ParseFloat: parsing "
                       "\"abc\": invalid syntax\n"),
       }) {
    EXPECT_THAT(text, HasSubstr(want));
  }
}

TEST_F(TopTest, PostProcessNameCases) {
  struct Case {
    std::string name;
    std::string in;
    uint32_t pid;
    std::string want;
  };
  const Case cases[] = {
      {"not shortened", "nginx", 100, "nginx"},
      {"shortened", "my-long-d+", 100, "my-long-daemon-name"},
      {"status without a Name line", "abcdefg+", 400, "abcdefg+"},
      {"process gone", "gone+", 999, "gone+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postProcessName(c.in, c.pid), c.want);
  }
}

// The live host: "top" of this machine, in the collector's shape.
TEST(TopLiveTest, CollectorValues) {
  auto r = Top();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size() % 3, 0u);
  EXPECT_LE(r->size(), 15u);
  EXPECT_GE(r->size(), 3u);
  const char* names[] = {"sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage",
                         "sys.host.topprocess.open.file"};
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& v = (*r)[i];
    SCOPED_TRACE(v.metric() + " " + v.tags());
    EXPECT_EQ(v.metric(), names[i % 3]);
    EXPECT_EQ(v.tags(), (*r)[i - i % 3].tags());
    EXPECT_THAT(v.tags(), ::testing::MatchesRegex("pid=[0-9]+,process=[^,]+,user=[^,]+"));
    EXPECT_GE(v.value(), 0);
  }
}

}  // namespace
}  // namespace agent::funcs
