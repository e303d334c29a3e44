/*
 * Drives a process monitor with made-up process lists, injected figures and a settable clock, and
 * once with real processes under a chosen name. Entries are matched to pids, a cycle turns the
 * matches into values in a fixed order, and the record kept between cycles drives the restart
 * guard. The alive gauge, configuration, heartbeat list and proc root are shared by the whole test
 * program, so tests that change the last three put them back.
 */
#include "funcs/procmon.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "funcs/collectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "prom/gauges.h"
#include "support/log_capture.h"
#include "support/named_process.h"
#include "support/temp_dir.h"
#include "toolkits/sys/paths.h"

namespace agent::funcs {
namespace {

using ::testing::HasSubstr;

telvar3::MonitorProcess Entry(const std::string& name, int32_t type) {
  telvar3::MonitorProcess e;
  e.set_processname(name);
  e.set_processtype(type);
  return e;
}

HostProcess Proc(int32_t pid, std::vector<std::string> args) {
  return HostProcess{pid, std::move(args)};
}
HostProcess ProcErr(int32_t pid, absl::Status err) { return HostProcess{pid, std::move(err)}; }

// Figures that never touch the host: every figure derived from the pid.
ProcFigures FakeFigures() {
  ProcFigures f;
  f.open_files = [](int32_t pid) -> absl::StatusOr<int64_t> { return pid % 100; };
  // Second 1000000 of the epoch, in milliseconds, so against a clock of 1700000000 the elapsed
  // time is 1699000000 s.
  f.create_millis = [](int32_t) -> absl::StatusOr<int64_t> { return 1000000 * 1000; };
  f.cpu = [](int32_t pid) -> absl::StatusOr<double> {
    if (pid == 999) return absl::NotFoundError("[getProcessStat] GProcessCPUMap no this pid");
    return 1.5;
  };
  f.mem_percent = [](int32_t) -> absl::StatusOr<double> { return 2.25; };
  f.rss = [](int32_t) -> absl::StatusOr<uint64_t> { return 4096; };
  return f;
}

// The host figures under a proc root of the test's own: the creation time
// follows the boot time the kernel shows at each read, which a step of the
// wall clock moves.
TEST(HostProcFiguresTest, CreationTimeFollowsAClockStep) {
  agent::testing::TempDir tmp("procmon-");
  ASSERT_FALSE(tmp.path().empty());
  const std::filesystem::path proc = std::filesystem::path(tmp.path()) / "proc";
  // Field 22 of a stat line is the start time in clock ticks since boot; the fields before it must
  // be present to keep it at that position.
  auto stat_line = [](int32_t pid, int64_t start_ticks) {
    return std::to_string(pid) + " (p) S 1 " + std::to_string(pid) +
           " 0 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 1 0 " + std::to_string(start_ticks) +
           " 12345678 42 18446744073709551615\n";
  };
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  // The test process itself (the agent's own entry) and the monitored one.
  const int32_t self = static_cast<int32_t>(::getpid());
  // The pids must differ, otherwise the second stat file would overwrite the first.
  const int32_t other = self == 4242 ? 4243 : 4242;
  for (auto [pid, start] : {std::pair<int32_t, int64_t>{self, 5 * hz}, {other, 10 * hz}}) {
    std::filesystem::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "stat") << stat_line(pid, start);
  }
  sys::SetProcRootForTest(proc.string());
  // Built once, before the loop rewrites btime, so a boot time remembered from the first read
  // would fail the second case.
  const ProcFigures figures = HostProcFigures();
  struct Case {
    std::string name;
    int64_t btime;
    int64_t want_millis;
  };
  // The wanted value is (btime + 10 s) * 1000: 1700000100 + 10 gives 1700000110000.
  const Case cases[] = {
      {"at boot", 1700000000, 1700000010000},
      {"wall clock stepped 100 s ahead", 1700000100, 1700000110000},
      {"stepped back", 1699999990, 1700000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(proc / "stat") << "cpu  1 2 3 4\nbtime " << c.btime << "\nprocesses 9\n";
    auto got = figures.create_millis(other);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want_millis);
  }
  sys::SetProcRootForTest("/proc");
}

TEST(GetInfoByProcName, MatchingTable) {
  // Pid 12 is a single string, yet it matches by its first word under type 1 and by its tail under
  // type 2, while pid 16, a single string with no space, stays out of type 2. Pid 18 needs the
  // explicit length because a plain literal would end at its first NUL. Pid 20 carries a not-found
  // error, which is passed over and leaves the result ok.
  const std::vector<HostProcess> procs = {
      Proc(10, std::vector<std::string>{}),                // kernel thread
      Proc(11, {"/usr/sbin/web", "-c", "/etc/web.conf"}),  // type 1 web
      Proc(12, {"web worker"}),                            // rewritten: one string
      Proc(13, {"/usr/sbin/web2"}),
      Proc(14, {"web: master"}),
      Proc(15, {"/usr/bin/python3", "/opt/app/server.py", "--port", "80"}),
      Proc(16, {"server.py"}),  // a single argument never matches type 2
      Proc(17, {"/usr/sbin/web/"}),
      Proc(18, {std::string("\0\0", 2)}),        // NUL-only argument
      Proc(19, {"\xff\xfe/bin/x", "\xc3\x28"}),  // invalid UTF-8
      ProcErr(20, absl::NotFoundError("open /proc/20/cmdline: No such file or directory")),
  };
  struct Case {
    std::string name;
    telvar3::MonitorProcess entry;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"type 1 last path element, rewritten line, trailing slash", Entry("web", 1), {11, 12, 17}},
      {"type 1 exact only", Entry("web2", 1), {13}},
      {"type 1 keeps the colon", Entry("web:", 1), {14}},
      {"type 2 substring of the joined arguments", Entry("server.py --port", 2), {15}},
      {"type 2 on the rewritten line's tail", Entry("worker", 2), {12}},
      {"type 2 never single argument", Entry("server.py", 2), {15}},
      {"unknown type", Entry("web", 7), {}},
      {"invalid UTF-8 argument", Entry("\xc3\x28", 2), {19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getInfoByProcName(c.entry, procs);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GetInfoByProcName, OtherReadErrorEndsTheMatching) {
  // Pid 11 matches, but the permission error of pid 12 still fails the whole call, unlike the
  // not-found error in the table above.
  const std::vector<HostProcess> procs = {
      Proc(11, {"/usr/sbin/web"}),
      ProcErr(12, absl::PermissionDeniedError("open /proc/12/cmdline: Permission denied")),
  };
  EXPECT_FALSE(getInfoByProcName(Entry("web", 1), procs).ok());
}

TEST(CmdTarget, PathBase) {
  EXPECT_EQ(CmdTarget(""), ".");
  EXPECT_EQ(CmdTarget("///"), "/");
  EXPECT_EQ(CmdTarget("/a/b//"), "b");
  EXPECT_EQ(CmdTarget("nginx"), "nginx");
}

// Gives each test a fresh monitor with no earlier record. now_ is declared before mon_ so that it
// is initialised first, and the clock reads it at each call, so tests move time by assigning to
// it.
class MonitorTest : public ::testing::Test {
 protected:
  int64_t now_ = 1700000000;
  ProcessMonitor mon_{
      [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_)); },
      FakeFigures()};

  static std::vector<std::string> Tags(const std::vector<MetricValue>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.tags());
    return out;
  }
};

// An entry without a match still yields one value, alive 0 with no pid tag. Type 1 is tagged cmd,
// the unknown type 9 gets an empty type.
TEST_F(MonitorTest, NoMatchOneAliveZeroWithInitialTag) {
  auto out = mon_.Cycle({Entry("nothing", 1), Entry("odd", 9)}, {Proc(5, {"/bin/sh"})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].metric(), "sys.host.process.alive");
  EXPECT_EQ(out[0].value(), 0);
  EXPECT_EQ(out[0].tags(), "process=nothing,type=cmd");
  EXPECT_EQ(out[1].tags(), "process=odd,type=");
  EXPECT_EQ(mon_.StoredForTest("nothing"), nullptr);  // not stored without a match
}

// The entry's own alive value comes first, then those of pid 7, then those of 999. Comparing
// metric and tag pairs as one list catches a missing, extra or reordered value.
TEST_F(MonitorTest, ValuesInOrderAndMissingCpuCostsOnlyItsValue) {
  auto out = mon_.Cycle({Entry("web", 1)}, {Proc(7, {"/usr/sbin/web"}), Proc(999, {"web"})});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : out) got.emplace_back(v.metric(), v.tags());
  const std::string t7 = "process=web,pid=7,type=cmd";
  const std::string t999 = "process=web,pid=999,type=cmd";
  std::vector<std::pair<std::string, std::string>> want = {
      {"sys.host.process.alive", "process=web,type=cmd"},
      {"sys.host.process.open.file", t7},
      {"sys.host.process.etime", t7},
      {"sys.host.process.cpu.usage", t7},
      {"sys.host.process.memory.usage", t7},
      {"sys.host.process.rss", t7},
      {"sys.host.process.alive", t7},
      {"sys.host.process.open.file", t999},
      {"sys.host.process.etime", t999},
      // no cpu value for 999
      {"sys.host.process.memory.usage", t999},
      {"sys.host.process.rss", t999},
      {"sys.host.process.alive", t999},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(out[2].value(), static_cast<double>(now_ - 1000000));
  // 2.25 is exact in binary, so it is a true tie, which printf rounds to the even digit: 2.2, not
  // 2.3.
  EXPECT_EQ(out[4].value(), 2.2);  // "%.1f" of 2.25
}

// A pid the record has not seen counts as one restart. Five counted restarts leave the record
// awake in the next cycle, six put it to sleep there. Waking and tagging end separately: the
// record wakes once a cycle brings no new pid, but the -1 tags last until 180 s after sleepTime.
TEST_F(MonitorTest, RespawnGuardSleepsTagsMinusOneAndRecovers) {
  const std::vector<telvar3::MonitorProcess> list = {Entry("worker", 1)};
  auto procs = [](int32_t pid) { return std::vector<HostProcess>{Proc(pid, {"worker"})}; };
  mon_.Cycle(list, procs(100));  // new record: nothing counted
  // Six restarts, each a new id.
  for (int32_t pid = 101; pid <= 106; ++pid) {
    now_ += 60;
    auto out = mon_.Cycle(list, procs(pid));
    EXPECT_EQ(out.back().tags(), "process=worker,pid=" + std::to_string(pid) + ",type=cmd");
  }
  ASSERT_EQ(mon_.StoredForTest("worker")->newThreadNum, 6);
  // Next cycle: put to sleep; the known id recovers at once, but the tags
  // keep -1 for 180 s after sleepTime.
  now_ += 60;
  const int64_t slept_at = now_;
  auto out = mon_.Cycle(list, procs(106));
  EXPECT_EQ(out.front().tags(), "pid=-1,process=worker,type=cmd");
  EXPECT_EQ(out.back().tags(), "process=worker,pid=-1,type=cmd");
  auto rec = mon_.StoredForTest("worker");
  EXPECT_TRUE(rec->status);  // recovered: every id was known
  // Counting starts again from 0, so the following cycle does not put the record back to sleep.
  EXPECT_EQ(rec->newThreadNum, 0);
  EXPECT_EQ(rec->sleepTime, slept_at);
  // 179 s after sleepTime is still inside the window, 180 s is outside it.
  now_ = slept_at + 179;
  EXPECT_EQ(mon_.Cycle(list, procs(106)).back().tags(), "process=worker,pid=-1,type=cmd");
  now_ = slept_at + 180;
  EXPECT_EQ(mon_.Cycle(list, procs(106)).back().tags(), "process=worker,pid=106,type=cmd");
}

TEST_F(MonitorTest, SleepingRecordStaysAsleepWhileNewIdsAppear) {
  const std::vector<telvar3::MonitorProcess> list = {Entry("w", 1)};
  mon_.Cycle(list, {Proc(1, {"w"})});
  for (int32_t pid = 2; pid <= 7; ++pid) mon_.Cycle(list, {Proc(pid, {"w"})});
  // Asleep now; a cycle with a known and an unknown id does not recover.
  mon_.Cycle(list, {Proc(7, {"w"}), Proc(8, {"w"})});
  EXPECT_FALSE(mon_.StoredForTest("w")->status);
  // Pid 8 was recorded by the cycle before, so both ids are now known and the record wakes,
  // although now_ has not moved.
  mon_.Cycle(list, {Proc(7, {"w"}), Proc(8, {"w"})});
  EXPECT_TRUE(mon_.StoredForTest("w")->status);
}

TEST_F(MonitorTest, AliveSeriesOfEndedIdsAreRemoved) {
  const std::vector<telvar3::MonitorProcess> list = {Entry("gaugetest", 1)};
  auto& g = prom::ProcessAliveGauge();
  const size_t before = g.Size();
  mon_.Cycle(list, {Proc(41, {"gaugetest"}), Proc(42, {"gaugetest"})});
  // Two matched pids make two series; a matched entry has no series of its own.
  EXPECT_EQ(g.Size(), before + 2);
  mon_.Cycle(list, {Proc(42, {"gaugetest"})});
  EXPECT_EQ(g.Size(), before + 1);
  EXPECT_FALSE(g.Delete({"gaugetest", "41"}));
  mon_.Cycle(list, {});  // no match: the per-id series go, the entry series stays
  EXPECT_EQ(g.Size(), before + 1);
  // The series with the empty pid label belongs to the unmatched entry. Deleting it brings the
  // size back to the starting one, so after the 100 pids below exactly one series, that of pid
  // 199, may be left.
  EXPECT_TRUE(g.Delete({"gaugetest", ""}));
  // Churn does not grow the family.
  for (int32_t pid = 100; pid < 200; ++pid) mon_.Cycle(list, {Proc(pid, {"gaugetest"})});
  EXPECT_EQ(g.Size(), before + 1);
  // An entry leaving the list loses its per-id series.
  mon_.Cycle({}, {});
  EXPECT_EQ(g.Size(), before);
}

// Of the 3004 entries one has no name and one repeats a, which leaves 3002: the first 1000 are
// kept and 2002 dropped. The first a wins with type 1, and b is kept although its type is unknown,
// which is logged.
TEST(MonitorList, HeartbeatReplyBadEntriesCostOnlyThemselves) {
  testing::LogCapture logs;
  google::protobuf::RepeatedPtrField<telvar3::MonitorProcess> reply;
  *reply.Add() = Entry("", 1);
  *reply.Add() = Entry("a", 1);
  *reply.Add() = Entry("a", 2);
  *reply.Add() = Entry("b", 42);
  for (int i = 0; i < 3000; ++i) *reply.Add() = Entry("n" + std::to_string(i), 2);
  EXPECT_EQ(SetHeartbeatMonitorProcesses(reply), kMaxMonitorProcesses);
  auto list = MonitorProcesses();
  ASSERT_EQ(list->size(), kMaxMonitorProcesses);
  EXPECT_EQ((*list)[0].processname(), "a");
  EXPECT_EQ((*list)[0].processtype(), 1);
  EXPECT_EQ((*list)[1].processname(), "b");
  EXPECT_THAT(logs.Text(), HasSubstr("dropped 1 entries without a name, 1 repeated names, 2002 "
                                     "beyond the limit of 1000"));
  EXPECT_THAT(logs.Text(), HasSubstr("process b has unknown type 42"));
  SetHeartbeatMonitorProcesses({});
}

TEST(MonitorList, ConfigurationEntriesComeFirstAndAlwaysStay) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Monitor.Processes = {{"sshd", 1}, {"cron", 2}};
  config::SetConfig(cfg);
  google::protobuf::RepeatedPtrField<telvar3::MonitorProcess> reply;
  *reply.Add() = Entry("cron", 1);  // the configuration's entry wins
  *reply.Add() = Entry("nginx", 1);
  SetHeartbeatMonitorProcesses(reply);
  auto list = MonitorProcesses();
  // Two configured entries plus two from the reply, less the repeated cron, make 3, with the
  // configured ones in front.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].processname(), "sshd");
  EXPECT_EQ((*list)[1].processname(), "cron");
  EXPECT_EQ((*list)[1].processtype(), 2);
  EXPECT_EQ((*list)[2].processname(), "nginx");
  SetHeartbeatMonitorProcesses({});  // a reply without processes
  EXPECT_EQ(MonitorProcesses()->size(), 2u);
  // No new reply follows, yet the list becomes empty, because it reflects the configuration in
  // effect at the call.
  config::SetConfig(std::make_shared<config::GlobalConfig>());
  EXPECT_TRUE(MonitorProcesses()->empty());
}

TEST(ProcessMetricsSafeHost, RealProcessesUnderChosenNames) {
  // The test's pid keeps the name apart from others on the host. The second process shares the
  // directory and the name's prefix, so an exact match on the last path element must pick the
  // first alone.
  const std::string name = "procmon-" + std::to_string(::getpid());
  testing::NamedProcess a("/opt/" + name + "/bin/" + name, "");
  testing::NamedProcess b("/opt/" + name + "/bin/" + name + "2", "");
  // Wait until the exec happened (the command line shows the new name).
  for (int i = 0; i < 200; ++i) {
    auto l = ListHostProcesses();
    ASSERT_TRUE(l.ok());
    auto m = getInfoByProcName(Entry(name, 1), *l);
    if (m.ok() && m->size() == 1) break;
    usleep(10000);
  }
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Monitor.Processes = {{name, 1}};
  config::SetConfig(cfg);
  testing::LogCapture logs;
  auto out = ProcessMetricsSafe();
  ASSERT_TRUE(out.has_value());
  std::map<std::string, double> by_metric;
  for (const auto& v : *out) {
    if (v.tags().find("pid=" + std::to_string(a.pid())) != std::string::npos) {
      by_metric[v.metric()] = v.value();
    }
  }
  // A missing metric would read as 0 through operator[] and fail these three checks. The CPU check
  // uses contains, since operator[] would insert the key.
  EXPECT_EQ(by_metric["sys.host.process.alive"], 1);
  EXPECT_GT(by_metric["sys.host.process.rss"], 0);
  EXPECT_GE(by_metric["sys.host.process.open.file"], 3);
  EXPECT_FALSE(by_metric.contains("sys.host.process.cpu.usage"));  // not in the cache yet
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[ProcessMetricsSafe] start"));
  EXPECT_THAT(text, HasSubstr("MonitorProcesses [{" + name + " 1}]"));
  EXPECT_THAT(text, HasSubstr("[ProcessMetricsSafe] end"));
  config::SetConfig(std::make_shared<config::GlobalConfig>());
}

}  // namespace
}  // namespace agent::funcs
