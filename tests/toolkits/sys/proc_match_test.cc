#include "toolkits/sys/proc_match.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/command_output.h"
#include "support/named_process.h"
#include "support/temp_dir.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/process_table.h"

extern char** environ;

namespace agent::sys {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Stat(int32_t pid, const std::string& comm, char state, int32_t ppid) {
  return std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) +
         " 1 0 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 1 0 250 12345678 42\n";
}

// A proc root under a temporary folder: one folder per process with its
// stat and cmdline files.
class FakeProc {
 public:
  FakeProc() { fs::create_directories(dir_.path() + "/proc"); }
  ~FakeProc() { SetProcRootForTest("/proc"); }
  void Add(int32_t pid, const std::string& comm, char state, int32_t ppid,
           const std::string& cmdline) {
    const std::string p = "proc/" + std::to_string(pid);
    fs::create_directories(dir_.path() + "/" + p);
    dir_.Write(p + "/stat", Stat(pid, comm, state, ppid));
    dir_.Write(p + "/cmdline", cmdline);
    dir_.Write(p + "/comm", comm + "\n");
  }
  // A folder without files: a process that ended after the listing.
  void AddEnded(int32_t pid) {
    fs::create_directories(dir_.path() + "/proc/" + std::to_string(pid));
  }
  void Use() { SetProcRootForTest(dir_.path() + "/proc"); }

 private:
  testing::TempDir dir_{"proc-match-"};
};

std::string Args(std::initializer_list<std::string> args) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    out += '\0';
  }
  return out;
}

TEST(FullCommandLineTest, Cases) {
  struct Case {
    std::string name;
    std::string cmdline, comm;
    char state;
    std::string want;
  };
  const Case cases[] = {
      {"arguments joined by blanks", Args({"/usr/bin/a b", "-x", "", "y"}), "a b", 'S',
       "/usr/bin/a b -x  y"},
      {"unterminated rewrite", std::string("nginx: worker"), "nginx", 'S', "nginx: worker"},
      {"control characters", Args({"a\tb\nc\x7f"}), "a", 'S', "a?b?c?"},
      {"kernel thread", "", "kthreadd", 'S', "[kthreadd]"},
      {"zombie", "", "worker", 'Z', "[worker] <defunct>"},
      {"name with blanks and brackets", "", "a (b) c", 'I', "[a (b) c]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FullCommandLine(c.cmdline, c.comm, c.state), c.want);
  }
}

TEST(MatchFullCommandLinesTest, FixtureTable) {
  FakeProc proc;
  const int32_t self = 100;
  proc.Add(2, "kthreadd", 'S', 0, "");
  proc.Add(7, "agent-update", 'S', 1, Args({"/opt/agent-update/bin/agent-update", "-c", "x"}));
  proc.Add(8, "sleep", 'S', 1, Args({"sleep", "60", "agent-update/bin/agent-update"}));
  proc.Add(9, "defunct", 'Z', 7, "");
  proc.Add(self, "agent", 'S', 1, Args({"/opt/agent-update/bin/agent-update-agent"}));
  // The agent's own lookups, a pgrep and the shell that runs one.
  proc.Add(101, "pgrep", 'R', self, Args({"pgrep", "-f", "agent-update/bin/agent-update"}));
  proc.Add(102, "sh", 'S', self, Args({"sh", "-c", "exec pgrep -f agent-update/bin/agent-update"}));
  // Someone else's pgrep is counted, as pgrep counts it.
  proc.Add(103, "pgrep", 'R', 1, Args({"/usr/bin/pgrep", "-f", "agent-update/bin/agent-update"}));
  proc.AddEnded(104);
  proc.Add(105, "two words", 'S', 1, Args({"two  words", "tail"}));
  proc.Use();
  auto table = ProcessTable::Read();
  ASSERT_TRUE(table.ok()) << table.status();
  struct Case {
    std::string name;
    std::string pattern;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"updater pattern", "agent-update/bin/agent-update", {7, 8, 103}},
      {"anchored at the start", "^/opt/agent-update", {7}},
      {"anchored at the end", "-c x$", {7}},
      {"kernel thread by its bracketed name", "^\\[kthreadd\\]$", {2}},
      {"zombie", "^\\[defunct\\] <defunct>$", {9}},
      {"alternation", "kthreadd|defunct", {2, 9}},
      {"bracket class", "two[[:space:]]{2}words tail", {105}},
      {"no match", "nothing-runs-this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto re = CompileExtendedRegexp(c.pattern);
    ASSERT_TRUE(re->ok()) << re->error();
    std::vector<int32_t> got = MatchFullCommandLines(**table, *re, self);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST(ProcessTableTest, CurrentTableIsSharedWhileYoungAndPerRoot) {
  FakeProc a;
  a.Add(1, "init", 'S', 0, Args({"init"}));
  a.Use();
  auto t1 = CurrentProcessTable(absl::Hours(1));
  auto t2 = CurrentProcessTable(absl::Hours(1));
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(t1->get(), t2->get());
  auto t3 = CurrentProcessTable(absl::ZeroDuration());
  ASSERT_TRUE(t3.ok());
  EXPECT_NE(t1->get(), t3->get());
  FakeProc b;
  b.Add(5, "other", 'S', 0, Args({"other"}));
  b.Use();
  auto t4 = CurrentProcessTable(absl::Hours(1));
  ASSERT_TRUE(t4.ok());
  EXPECT_THAT((*t4)->Pids(), ElementsAre(5));
}

// A new table reads at once the columns the last one's users asked for, so
// a user late in the cycle sees the processes as they were listed; other
// columns are read when first asked for. Another slot keeps its own table.
TEST(ProcessTableTest, NewTableReadsTheColumnsAskedOfTheLast) {
  FakeProc proc;
  proc.Add(1, "init", 'S', 0, Args({"init"}));
  proc.Use();
  auto first = CurrentProcessTable(absl::ZeroDuration());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Stats()[0].ok());
  EXPECT_EQ((*first)->Wanted(), ProcessTable::kStatColumn);
  auto second = CurrentProcessTable(absl::ZeroDuration());
  ASSERT_TRUE(second.ok());
  proc.Add(1, "renamed", 'R', 0, Args({"renamed"}));  // after the listing
  EXPECT_EQ((*second)->Stats()[0]->Comm, "init");
  EXPECT_EQ(*(*second)->CmdlineTexts()[0], Args({"renamed"}));
  auto other = CurrentProcessTable(absl::Hours(1), 1);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), second->get());
  EXPECT_EQ(CurrentProcessTable(absl::Hours(1))->get(), second->get());
}

// The collectors of one cycle ask for the table and its columns at the same
// moment: each column is read once, and all see the same records.
TEST(ProcessTableTest, ConcurrentReadersShareOneTable) {
  auto re = CompileExtendedRegexp("^\\[kthreadd\\]$");
  auto listed = ProcessTable::Read();
  ASSERT_TRUE(listed.ok());
  const std::vector<int32_t> want = MatchFullCommandLines(**listed, *re, 0);
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto table = CurrentProcessTable(i % 5 == 0 ? absl::ZeroDuration() : absl::Hours(1));
        ASSERT_TRUE(table.ok());
        EXPECT_EQ((*table)->Stats().size(), (*table)->size());
        EXPECT_EQ((*table)->CmdlineTexts().size(), (*table)->size());
        EXPECT_EQ((*table)->Statuses().size(), (*table)->size());
        if (MatchFullCommandLines(**table, *re, 0) == want) ++matched;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched.load(), 80);
}

// The pids "pgrep -f" prints for `pattern`, run now.
std::set<int32_t> Pgrep(const std::string& pattern) {
  std::istringstream in(testing::CommandOutput("exec pgrep -f '" + pattern + "'"));
  std::set<int32_t> out;
  for (int32_t pid; in >> pid;) out.insert(pid);
  return out;
}

// With `stats_first` the stat records are read before the command lines, as
// in a collection cycle: the kernel threads' lines are then not read.
std::set<int32_t> InProcess(const std::string& pattern, bool stats_first = false) {
  auto table = ProcessTable::Read();
  EXPECT_TRUE(table.ok()) << table.status();
  if (!table.ok()) return {};
  if (stats_first) (*table)->Stats();
  auto re = CompileExtendedRegexp(pattern);
  auto got = MatchFullCommandLines(**table, *re, static_cast<int32_t>(::getpid()));
  return {got.begin(), got.end()};
}

// A child that ends at once and is not reaped: a zombie named `name`.
pid_t StartZombie(const char* name) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    ::_exit(0);
  }
  return pid;
}

// The live host: the same processes for pgrep and the in-process match, on
// processes this test starts (blanks in names and arguments, a zombie) and
// on the kernel's threads.
TEST(MatchFullCommandLinesTest, SameAsPgrepOnTheLiveHost) {
  testing::ArgvProcess blanks({"/tmp/pm t/agent-update/bin/agent-update", "a  b", ""});
  testing::ArgvProcess plain({"pm-match-plain", "--flag=1"});
  const pid_t zombie = StartZombie("pm-zombie-1");
  ASSERT_GT(zombie, 0);
  ASSERT_GT(blanks.pid(), 0);
  // The trailing empty argument leaves no blank at the end, for pgrep as
  // for the match. Wait until both are past their exec and the zombie has ended.
  for (int i = 0; i < 200; ++i) {
    std::string s = testing::CommandOutput("cat /proc/" + std::to_string(zombie) + "/stat");
    if (s.find(") Z") != std::string::npos && Pgrep("^/tmp/pm t/").size() == 1 &&
        Pgrep("^pm-match-plain").size() == 1) {
      break;
    }
    usleep(10000);
  }
  // Patterns only this test's processes match: other tests start updaters.
  const std::string patterns[] = {
      "pm t/agent-update/bin/agent-update",
      "^/tmp/pm t/agent-update/bin/agent-update -c read x a  b$",
      "^pm-match-plain -c read x --flag=1$",
      "^\\[pm-zombie-1\\] <defunct>$",
      "^\\[kthreadd\\]$",
      "\\[kworker",
      "pm-match-(plain|none)",
  };
  for (const auto& p : patterns) {
    SCOPED_TRACE(p);
    const std::set<int32_t> want = Pgrep(p);
    EXPECT_EQ(InProcess(p), want);
    EXPECT_EQ(InProcess(p, /*stats_first=*/true), want);
  }
  EXPECT_EQ(Pgrep("^\\[pm-zombie-1\\] <defunct>$"), std::set<int32_t>{zombie});
  EXPECT_EQ(Pgrep("^pm-match-plain"), std::set<int32_t>{plain.pid()});
  EXPECT_EQ(Pgrep("^/tmp/pm t/.* a  b$"), std::set<int32_t>{blanks.pid()});
  ::waitpid(zombie, nullptr, 0);
}

TEST(MatchFullCommandLinesTest, ProcessEndedAfterTheListingIsSkipped) {
  auto p = std::make_unique<testing::NamedProcess>("pm-ends-between", "");
  const pid_t pid = p->pid();
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  auto table = ProcessTable::Read();
  ASSERT_TRUE(table.ok());
  ASSERT_NE(std::find((*table)->Pids().begin(), (*table)->Pids().end(), pid),
            (*table)->Pids().end());
  p.reset();  // killed and reaped
  auto re = CompileExtendedRegexp("pm-ends-between");
  EXPECT_THAT(MatchFullCommandLines(**table, *re, static_cast<int32_t>(::getpid())), IsEmpty());
}

}  // namespace
}  // namespace agent::sys
