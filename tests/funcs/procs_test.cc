/*
 * Checks the process-state counts, and the thread count with its share of pid_max, first against
 * fixture proc trees and then against the live host. The fixture class points the proc root at a
 * named tree and puts /proc back after each test, which the live test relies on. Failures show as
 * a missing result plus a captured log line.
 */
#include "funcs/procs.h"

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "funcs/collectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/proc_info.h"
#include "toolkits/sys/process_table.h"

namespace agent::funcs {
namespace {

using ::testing::HasSubstr;

const std::string kRoot = AGENT_FIXTURES_DIR "/proc_info/";

// Two metrics of the same name would collapse into one entry here, so a caller that cares about
// their number has to check the vector's size as well. Each metric must be an untagged gauge.
std::map<std::string, double> ByName(const std::vector<MetricValue>& values) {
  std::map<std::string, double> out;
  for (const auto& v : values) {
    EXPECT_EQ(v.tags(), "");
    EXPECT_EQ(v.metrictype(), "gauge");
    out[v.metric()] = v.value();
  }
  return out;
}

class ProcsTest : public ::testing::Test {
 protected:
  void UseRoot(const std::string& name) { sys::SetProcRootForTest(kRoot + name + "/proc"); }
  void TearDown() override { sys::SetProcRootForTest("/proc"); }
};

TEST_F(ProcsTest, ProcessStatusCases) {
  struct Case {
    std::string name;
    std::string root;
    std::map<std::string, double> want;
  };
  const Case cases[] = {
      // 10 and 11 are kernel threads; 300 is stopped (T, not reported); 500
      // ended after the listing; kthreadd (2) itself is counted.
      {"mixed",
       "basic",
       {{"sys.host.process.count.status.r", 1},
        {"sys.host.process.count.status.d", 1},
        {"sys.host.process.count.status.s", 2},
        {"sys.host.process.count.status.z", 1}}},
      {"kernel threads and one sleeping process",
       "kernel_only",
       {{"sys.host.process.count.status.r", 0},
        {"sys.host.process.count.status.d", 0},
        {"sys.host.process.count.status.s", 1},
        {"sys.host.process.count.status.z", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseRoot(c.root);
    auto r = ProcessStatus();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 4u);
    EXPECT_EQ(ByName(*r), c.want);
  }
}

TEST_F(ProcsTest, ProcessStatusLogs) {
  testing::LogCapture logs;
  UseRoot("basic");
  auto counts = CountProcessStates();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ((*counts)['T'], 1);
  // count() is used because operator[] would insert a zero entry and hide whether the state was
  // ever recorded.
  EXPECT_EQ(counts->count('I'), 0u);
  UseRoot("does_not_exist");
  // A single vanished process costs a log line and the others are still counted, while a proc root
  // that can't be opened leaves no result at all.
  EXPECT_FALSE(ProcessStatus().has_value());
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[DEBUG][processStatus] kernel process {\"pid\":10}\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][processStatus] get process status failed, err: open " +
                              kRoot + "basic/proc/500/stat: No such file or directory\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][ProcessStatus] get all process info failed, err: open " +
                              kRoot + "does_not_exist/proc: No such file or directory\n"));
}

TEST_F(ProcsTest, ProcessPercentCases) {
  struct Case {
    std::string name;
    std::string root;
    // The percentage runs from 0 to 100: ten threads that make up half of pid_max give 50, not
    // 0.5.
    double percent, count;
  };
  const Case cases[] = {
      {"half of pid_max", "half", 50, 10},
      // 10 / 32768 rounds to 0.0; the vanished process costs nothing.
      {"vanished process skipped", "basic", 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseRoot(c.root);
    auto r = ProcessPercent();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].metric(), "sys.host.process.count.percent");
    EXPECT_EQ((*r)[0].value(), c.percent);
    EXPECT_EQ((*r)[1].metric(), "sys.host.process.count");
    EXPECT_EQ((*r)[1].value(), c.count);
  }
}

TEST_F(ProcsTest, ProcessPercentFailureCostsTheCycle) {
  testing::LogCapture logs;
  UseRoot("pid_max_zero");
  // The percentage is a share of pid_max, so a 0 there is refused, and the plain thread count is
  // lost along with it.
  EXPECT_FALSE(ProcessPercent().has_value());
  EXPECT_THAT(logs.Text(), HasSubstr("[ERROR][funcs][ProcessPercent] get process percent failed: "
                                     "pid_max \"0\" is not a positive number\n"));
}

// The live host against this test's own reading of /proc; processes come
// and go meanwhile, so the figures only have to be close.
TEST(ProcsLiveTest, StatesAndThreadsMatchProc) {
  std::map<char, double> want;
  double threads = 0;
  auto pids = sys::Pids();
  ASSERT_TRUE(pids.ok());
  for (int32_t pid : *pids) {
    auto s = sys::ReadPidStat(pid);
    // Children of pid 2, kthreadd, are kernel threads, which the collector leaves out. kthreadd
    // itself has another parent and stays in.
    if (s.ok() && s->Ppid != 2) want[s->State] += 1;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    // Each numeric name under task is one thread; the check of the first character drops "." and
    // "..". A process that has ended meanwhile fails to open and adds nothing.
    if (DIR* d = ::opendir(task.c_str())) {
      while (dirent* e = ::readdir(d)) threads += e->d_name[0] >= '0' && e->d_name[0] <= '9';
      ::closedir(d);
    }
  }
  auto states = ProcessStatus();
  ASSERT_TRUE(states.has_value());
  auto got = ByName(*states);
  // The allowed gap is 5 or a fifth, whichever is larger: 100 sleeping processes may differ by 20,
  // and 10 by 5.
  EXPECT_NEAR(got["sys.host.process.count.status.s"], want['S'], std::max(5.0, want['S'] * 0.2));
  EXPECT_NEAR(got["sys.host.process.count.status.r"], want['R'], 5);
  EXPECT_NEAR(got["sys.host.process.count.status.d"], want['D'], 5);
  EXPECT_NEAR(got["sys.host.process.count.status.z"], want['Z'], 5);
  EXPECT_GE(got["sys.host.process.count.status.r"], 1);  // this test is running

  auto percent = ProcessPercent();
  ASSERT_TRUE(percent.has_value());
  ASSERT_EQ(percent->size(), 2u);
  EXPECT_NEAR((*percent)[1].value(), threads, std::max(20.0, threads * 0.2));
  EXPECT_GE((*percent)[0].value(), 0);
}

}  // namespace
}  // namespace agent::funcs
