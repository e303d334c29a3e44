/*
 * Runs the periodic service jobs without waiting for real time. The two reporting jobs talk to an
 * in-process heartbeat server that is published in the name service, while a fake environment
 * turns each sleep into a jump of the clock and a chance to change the server or end the job. Log
 * cleaning works on real files in a temporary directory, with modification times set relative to a
 * fixed now. UseServer or SetConfig must come before the job, which takes its settings from the
 * shared configuration.
 */
#include "cron/service_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config/config.h"
#include "rpc/heartbeat.h"
#include "rpc/heartbeat_server.h"
#include "support/temp_dir.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
using agent::testing::HeartbeatServer;

void UseServer(HeartbeatServer& s) {
  nameservice::NameNodeContent n;
  n.set_ip("127.0.0.1");
  n.set_port(s.port());
  // Publishing one node under this name sends the calls that look it up to the test server.
  // SetConfig then replaces the whole configuration, so settings from an earlier test do not carry
  // over.
  nameservice::SetNameBatch("heartbeatns", {"/hb/n0"}, {n});
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.1.2.3";
  cfg->Heartbeat.Timeout = 5;
  config::SetConfig(cfg);
}

// Fake time that moves only when a job sleeps; `hook(k)` runs at the k-th
// sleep (from 1) and may end the job by returning false.
struct FakeJobEnv {
  absl::Time now = absl::UnixEpoch();
  int sleeps = 0;
  std::function<bool(int)> hook = [](int) { return true; };
  JobEnv env() {
    JobEnv e;
    e.sleep = [this](absl::Duration d) {
      // The clock moves before the hook runs, so a hook sees the time at which the sleep ended.
      // Counting up first makes the first sleep k = 1.
      now += d;
      return hook(++sleeps);
    };
    e.now = [this] { return now; };
    return e;
  }
};

TEST(AliveJobTest, CountsRunToTheLimitAndAFailureDoesNotRepeat) {
  HeartbeatServer s;
  UseServer(s);
  FakeJobEnv fake;
  // The second heartbeat fails; the job ends at its eighth sleep.
  fake.hook = [&s](int k) {
    // Assigned at every sleep, so the failure covers just the heartbeat sent between sleeps 2 and
    // 3.
    s.fail_all = k == 2;
    return k < 8;
  };
  AliveJob job;
  job.period = absl::Seconds(60);
  job.limit = 3;  // reachable in a test
  job.call = rpc::MineHeartbeatAlive;
  RunHeartbeatAlive(job, fake.env());
  // Sent: 1, 2 (failed), 3, then from 1 again.
  EXPECT_EQ(s.calls().size(), 7u);
  // Each heartbeat follows a sleep, so ending at the eighth leaves seven calls. The failed 2 is
  // among the calls but adds no count, and the number after it is 3, not 2 again; after the limit
  // of 3 it goes back to 1.
  EXPECT_EQ(s.counts(), (std::vector<int64_t>{1, 3, 1, 2, 3, 1}));
  EXPECT_EQ(fake.now - absl::UnixEpoch(), absl::Seconds(8 * 60));
}

TEST(VersionJobTest, TriesEverySecondThenThreeReportsAPauseApart) {
  HeartbeatServer s;
  UseServer(s);
  s.fail_all = true;  // the service is down at first
  FakeJobEnv fake;
  std::vector<int64_t> sent_at;  // seconds of fake time
  VersionJob job;
  job.call = [&](const std::string& ip, const std::string& version) {
    sent_at.push_back(absl::ToInt64Seconds(fake.now - absl::UnixEpoch()));
    // The push comes first, so the size is the number of this try, and the server is up again
    // before the third call goes out.
    if (sent_at.size() == 3) s.fail_all = false;  // back before the third try
    return rpc::ReportVersion(ip, version);
  };
  RunReportVersion(job, fake.env());
  // 1, 2 fail; 3 succeeds; after each 600 s pause the pending tick sends at
  // once; the job ends after the third success and its pause.
  EXPECT_EQ(sent_at, (std::vector<int64_t>{1, 2, 3, 603, 1203}));
  EXPECT_EQ(absl::ToInt64Seconds(fake.now - absl::UnixEpoch()), 1803);
  EXPECT_EQ(s.calls().size(), 5u);
  EXPECT_EQ(s.calls().back(), "ReportVersion 10.1.2.3 2.4.4");
}

class CleanLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make dir_ empty too, and the helpers would then write into the working
    // directory.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // A file `age` seconds old.
  void File(const std::string& name, int64_t age = 0) {
    // The name may hold a folder such as "log/", which must exist by then: the stream does not
    // create it, and utimes would fail on the missing file.
    std::ofstream(dir_ / name) << "x";
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = kNow - age;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(::utimes((dir_ / name).c_str(), tv), 0);
  }
  std::set<std::string> Left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  static constexpr int64_t kNow = 1765800000;
  testing::TempDir tmp_{"cleanlog."};
  fs::path dir_;
};

TEST_F(CleanLogTest, Table) {
  struct Case {
    std::string name;
    std::string prefix;
    int64_t size, total, retention;
    std::vector<std::pair<std::string, int64_t>> files;  // name, age in seconds
    std::string current;
    std::set<std::string> left;
  };
  auto day = [](const std::string& prefix, const std::string& date, int from, int to,
                const std::string& suffix) {
    std::vector<std::pair<std::string, int64_t>> v;
    for (int i = from; i <= to; ++i) v.push_back({prefix + date + std::to_string(i) + suffix, 0});
    return v;
  };
  auto names = [](const std::string& prefix, const std::string& date, std::vector<int> idx,
                  const std::string& suffix) {
    std::set<std::string> s;
    for (int i : idx) s.insert(prefix + date + std::to_string(i) + suffix);
    return s;
  };
  // Where no file is current, at most total / size + 1 of the newest stay: 200 / 50 = 4 keeps 5 to
  // 9, and 100 / 50 = 2 keeps 10 to 12. The index has to be compared as a number, because as text
  // 9 sorts after 12.
  std::vector<Case> cases = {
      {"five-character prefix, N = 4 over 0..9", "abcd_", 50, 200, 86400,
       day("abcd_", "20261215", 0, 9, ".log"), "",
       names("abcd_", "20261215", {5, 6, 7, 8, 9}, ".log")},
      {"seven-character prefix", "zorvik_", 50, 200, 86400,
       day("zorvik_", "20261215", 0, 9, ".log"), "",
       names("zorvik_", "20261215", {5, 6, 7, 8, 9}, ".log")},
      {"one-character prefix, two-digit indexes", "z", 50, 100, 86400,
       day("z", "20261215", 8, 12, ".log"), "", names("z", "20261215", {10, 11, 12}, ".log")},
      {"names without a dot", "zorvik_", 50, 200, 86400, day("zorvik_", "20261215", 0, 9, ""), "",
       names("zorvik_", "20261215", {5, 6, 7, 8, 9}, "")},
      {"logsize 0 takes the logger's 50", "zorvik_", 0, 200, 86400,
       day("zorvik_", "20261215", 0, 9, ".log"), "",
       names("zorvik_", "20261215", {5, 6, 7, 8, 9}, ".log")},
      {"empty prefix cleans nothing",
       "",
       50,
       200,
       86400,
       {{"zorvik_202612140.log", 10 * 86400}, {"zorvik_202612141.log", 0}},
       "",
       {"zorvik_202612140.log", "zorvik_202612141.log"}},
      {"retention first, unrelated files kept",
       "zorvik_",
       50,
       200,
       7200,
       {{"zorvik_202612140.log", 7201}, {"zorvik_202612141.log", 60}, {"other.log", 99999}},
       "",
       {"zorvik_202612141.log", "other.log"}},
  };
  // Yesterday's 0..9 and today's 0, which the logger writes: the newest by
  // (date, index) stay, today's file first.
  Case two_days{"two days, today's current file 0",
                "zorvik_",
                50,
                200,
                86400,
                day("zorvik_", "20261214", 0, 9, ".log"),
                "zorvik_202612150.log",
                names("zorvik_", "20261214", {6, 7, 8, 9}, ".log")};
  // Five files stay here as well: today's 0 outranks yesterday's 9 by its date, and 6 to 9 fill up
  // the rest.
  two_days.files.push_back({"zorvik_202612150.log", 0});
  two_days.left.insert("zorvik_202612150.log");
  cases.push_back(two_days);
  // The logger writes an old index: it is never deleted.
  Case current_old{"the current file is kept whatever its rank",
                   "zorvik_",
                   50,
                   200,
                   86400,
                   day("zorvik_", "20261215", 0, 9, ".log"),
                   "zorvik_202612151.log",
                   names("zorvik_", "20261215", {1, 5, 6, 7, 8, 9}, ".log")};
  cases.push_back(current_old);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [name, age] : c.files) File(name, age);
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Log.Logdir = dir_.string();
    cfg->Log.Logprefix = c.prefix;
    cfg->Log.Logsize = c.size;
    cfg->Log.Logtotalsize = c.total;
    cfg->Log.Logretention = c.retention;
    config::SetConfig(cfg);
    cleanLog(c.current.empty() ? "" : (dir_ / c.current).string(),
             std::chrono::system_clock::from_time_t(kNow));
    EXPECT_EQ(Left(), c.left);
  }
}

TEST_F(CleanLogTest, ShortRetentionIsRaisedAndWrittenBack) {
  File("zorvik_202612150.log", 3599);
  File("zorvik_202612151.log", 3601);
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Log.Logdir = dir_.string();
  cfg->Log.Logprefix = "zorvik_";
  cfg->Log.Logsize = 50;
  cfg->Log.Logtotalsize = 500;
  // A retention of 0 is raised to 3600 s, so the age 3599 stays and 3601 goes. With 500 / 50 = 10,
  // the count limit is out of play for two files.
  cfg->Log.Logretention = 0;
  config::SetConfig(cfg);
  cleanLog("", std::chrono::system_clock::from_time_t(kNow));
  EXPECT_EQ(Left(), (std::set<std::string>{"zorvik_202612150.log"}));
  EXPECT_EQ(config::Config()->Log.Logretention, 3600);
}

TEST_F(CleanLogTest, EmptyLogDirIsTheLoggersLogFolder) {
  // Old files of the prefix in the working directory and in its "log"
  // folder, where the logger writes when log.logdir is empty.
  fs::create_directories(dir_ / "log");
  File("zorvik_202612140.log", 7200);
  File("log/zorvik_202612140.log", 7200);
  const fs::path cwd = fs::current_path();
  // The "log" folder is resolved against the working directory, which belongs to the whole
  // process, so the test switches it only around cleanLog and then puts it back.
  fs::current_path(dir_);
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Log.Logdir = "";
  cfg->Log.Logprefix = "zorvik_";
  cfg->Log.Logsize = 50;
  cfg->Log.Logtotalsize = 500;
  cfg->Log.Logretention = 3600;
  config::SetConfig(cfg);
  cleanLog("", std::chrono::system_clock::from_time_t(kNow));
  fs::current_path(cwd);
  // This file is just as old and has the prefix, so it stays only because cleanLog looked in "log"
  // and not here.
  EXPECT_TRUE(fs::exists(dir_ / "zorvik_202612140.log"));
  EXPECT_FALSE(fs::exists(dir_ / "log/zorvik_202612140.log"));
}

}  // namespace
}  // namespace agent::cron
