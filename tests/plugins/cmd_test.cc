#include "plugins/cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::plugins {
namespace {

using ::testing::HasSubstr;

// The process ids of the live (not zombie) processes of group `pgid`.
std::vector<pid_t> LiveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state;
    long ppid, pgrp;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z') out.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A killed process closes its descriptors a moment before it turns into a
// zombie: these wait (bounded) for the kernel to finish the exit.
bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 500 && Alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Alive(pid);
}

std::vector<pid_t> LiveMembersSoon(pid_t pgid) {
  std::vector<pid_t> live = LiveMembers(pgid);
  for (int i = 0; i < 500 && !live.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    live = LiveMembers(pgid);
  }
  return live;
}

// No child of this test process is left, running or unreaped.
void ExpectNoChildren() {
  int status;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (long v; in >> v;) out.push_back(static_cast<pid_t>(v));
  return out;
}

TEST(GetCmdOutBytesTest, Cases) {
  struct Case {
    std::string name;
    std::string line;
    bool ok;
    std::string want;  // output, or the error text
  };
  const Case cases[] = {
      {"output bytes", "echo 42", true, "42\n"},
      {"standard error dropped", "echo out; echo err >&2; exit 0", true, "out\n"},
      {"standard input is empty", "cat; echo end", true, "end\n"},
      {"more than a pipe buffer", "head -c 300000 /dev/zero | tr '\\0' a", true,
       std::string(300000, 'a')},
      // More than the enlarged pipe holds: the read that finds it full goes
      // on while the command writes.
      {"more than the enlarged pipe", "head -c 3145728 /dev/zero | tr '\\0' a", true,
       std::string(3145728, 'a')},
      {"exit status", "echo partial; exit 3", false,
       "[sys][getCmdOutBytes] exec cmd failed, error."},
      {"grep without a match", "grep nothing /dev/null", false,
       "[sys][getCmdOutBytes] exec cmd failed, error."},
      {"killed by a signal", "kill -9 $$", false, "[sys][getCmdOutBytes] exec cmd failed, error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getCmdOutBytes(c.line);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.want);
    }
    ExpectNoChildren();
  }
}

TEST(GetCmdOutBytesTest, FailureLinesNameTheCommandAndTheWaitResult) {
  testing::LogCapture logs;
  ASSERT_FALSE(getCmdOutBytes("exit 3").ok());
  ASSERT_FALSE(getCmdOutBytes("kill -9 $$").ok());
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][getCmdOutBytes] exec cmd:exit 3 failed, "
                              "error:exit status 3\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][getCmdOutBytes] exec cmd:kill -9 $$ failed, "
                              "error:signal: killed\n"));
}

// The child gets /dev/null, the pipe and /dev/null on 0, 1 and 2 and
// nothing else, however the agent's own descriptors were opened; no blocked
// or ignored signal of the agent reaches it.
TEST(GetCmdOutBytesTest, ChildInheritsNoDescriptorAndNoSignalState) {
  int plain = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 3);
  ASSERT_GE(sock, 3);
  struct sigaction ign = {}, old_pipe = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto fds = getCmdOutBytes("ls /proc/$$/fd");
  auto sig = getCmdOutBytes("grep -E '^Sig(Ign|Blk)' /proc/self/status");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(plain);
  ::close(sock);
  ASSERT_TRUE(fds.ok()) << fds.status();
  EXPECT_EQ(*fds, "0\n1\n2\n");
  ASSERT_TRUE(sig.ok()) << sig.status();
  // Bit n-1 stands for signal n. glibc's spawn leaves its two internal
  // real-time signals (32, 33) ignored; the standard ones 1 to 31 must all
  // be at their defaults and unblocked.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(sig->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << *sig;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << *sig;
}

TEST(GetCmdOutBytesTest, ShellMissingFromSearchPath) {
  testing::LogCapture logs;
  SetSearchPath("/nonexistent-dir");
  auto got = getCmdOutBytes("echo 1");
  SetSearchPath(std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_THAT(logs.Text(),
              HasSubstr("[ERROR][sys][getCmdOutBytes] exec cmd:echo 1 failed, error:exec: "
                        "\"sh\": executable file not found in $PATH\n"));
}

// A line sleeping 10 s is killed after the 3 s limit with every process of
// its group; the shell writes its pid to a file first so the test can look.
TEST(GetCmdOutBytesTest, TimeOutKillsTheWholeGroup) {
  testing::LogCapture logs;
  char tmpl[] = "/tmp/cmd_test_pidXXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string line = std::string("echo $$ > ") + tmpl + "; sleep 10 & sleep 10; echo never";
  auto got = getCmdOutBytes(line);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  std::ifstream in(tmpl);
  pid_t pgid = 0;
  in >> pgid;
  ::unlink(tmpl);
  ASSERT_GT(pgid, 0);
  EXPECT_THAT(LiveMembersSoon(pgid), ::testing::IsEmpty());
  ExpectNoChildren();
  const std::string text = logs.Text();
  EXPECT_THAT(text,
              HasSubstr("[ERROR][sys][getCmdOutBytes] exec cmd:" + line + " timeout, killed\n"));
  EXPECT_THAT(text, HasSubstr("[WARN][plugins][CmdRunWithTimeout] timeout, process:"));
}

// A grandchild that ignores SIGTERM dies with the group; what the pipeline
// printed before the kill is still there to read.
TEST(CmdRunWithTimeoutTest, KillReachesGrandchildIgnoringTerm) {
  char tmpl[] = "/tmp/cmd_test_readyXXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Command cmd(std::string("echo $$; (trap '' TERM; exec sleep 30) & echo $!; echo ok > ") + tmpl +
              "; wait");
  ASSERT_GT(cmd.Pid(), 0);
  EXPECT_EQ(::getpgid(cmd.Pid()), cmd.Pid());
  // Both lines are written once the marker file is.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(tmpl);
    std::string word;
    if (in >> word) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unlink(tmpl);
  CmdRunResult r = CmdRunWithTimeout(cmd, absl::Milliseconds(50), 5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.err.ok()) << r.err;
  std::vector<pid_t> pids = Pids(cmd.Output());
  ASSERT_EQ(pids.size(), 2u) << cmd.Output();
  EXPECT_EQ(pids[0], cmd.Pid());
  EXPECT_TRUE(GoneSoon(pids[1]));
  EXPECT_THAT(LiveMembersSoon(cmd.Pid()), ::testing::IsEmpty());
  ExpectNoChildren();
}

// The shell moves itself out of its group, so the group kill finds nobody:
// the kill's error is returned, the WARN and ERROR lines carry the same job
// id, and the shell is still killed and reaped.
TEST(CmdRunWithTimeoutTest, FailedKillLogsTheJobIdAndLeavesNoChild) {
  testing::LogCapture logs;
  Command cmd("exec perl -e 'setpgrp(0, getpgrp(getppid())); sleep 30'");
  ASSERT_GT(cmd.Pid(), 0);
  for (int i = 0; i < 1000 && ::getpgid(cmd.Pid()) == cmd.Pid(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::getpgid(cmd.Pid()), ::getpgrp());
  const pid_t pid = cmd.Pid();
  CmdRunResult r = CmdRunWithTimeout(cmd, absl::Milliseconds(50), 777);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.err.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(r.err.message(), "no such process");
  EXPECT_TRUE(GoneSoon(pid));
  ExpectNoChildren();
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[WARN][plugins][CmdRunWithTimeout] timeout, process:" + cmd.Path() +
                              " will be killed,jobid:777\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][plugins][CmdRunWithTimeout] kill process:" + cmd.Path() +
                              " failed, error:no such process,jobid:777\n"));
}

// A process that left the group keeps the output pipe open: the runner
// stops draining after a bounded time instead of waiting for it.
TEST(CmdRunWithTimeoutTest, EscapedProcessHoldingThePipeDoesNotHangTheRun) {
  Command cmd("setsid sh -c 'echo $$; exec sleep 30' & sleep 30");
  CmdRunResult r = CmdRunWithTimeout(cmd, absl::Seconds(1), 1);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.err.ok()) << r.err;
  std::vector<pid_t> escaped = Pids(cmd.Output());
  ASSERT_EQ(escaped.size(), 1u) << cmd.Output();
  EXPECT_TRUE(Alive(escaped[0]));
  ::kill(escaped[0], SIGKILL);
  ExpectNoChildren();
}

TEST(CmdRunWithTimeoutTest, CompletionBeforeTheLimit) {
  Command cmd("printf 'a\\nb'");
  CmdRunResult r = CmdRunWithTimeout(cmd, absl::Seconds(30), 1);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(cmd.Output(), "a\nb");
  ExpectNoChildren();
}

// Voluntary context switches of the calling thread so far.
long VoluntarySwitches() {
  std::ifstream f("/proc/thread-self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

TEST(CmdRunWithTimeoutTest, OutputWaitsInThePipeUntilTheCommandEnds) {
  int probe[2];
  ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
  const bool enlarged = ::fcntl(probe[0], F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
  ::close(probe[0]);
  ::close(probe[1]);
  if (!enlarged) GTEST_SKIP() << "pipes cannot be enlarged here";
  const long before = VoluntarySwitches();
  Command cmd("for i in 1 2 3 4 5 6; do echo $i; sleep 0.05; done");
  CmdRunResult r = CmdRunWithTimeout(cmd, absl::Seconds(30), 1);
  const long woke = VoluntarySwitches() - before;
  EXPECT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(cmd.Output(), "1\n2\n3\n4\n5\n6\n");
  // Once for the start and once for the end, not once per line.
  EXPECT_LE(woke, 4);
  ExpectNoChildren();
}

// A shell that closes its output but keeps running is still waited for.
TEST(CmdRunWithTimeoutTest, WaitsForExitAfterEndOfOutput) {
  Command cmd("echo x; exec >&-; sleep 30");
  CmdRunResult r = CmdRunWithTimeout(cmd, absl::Milliseconds(300), 1);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(cmd.Output(), "x\n");
  ExpectNoChildren();
}

TEST(CmdRunWithTimeoutTest, CommandNeverWaitedForIsReapedOnDestruction) {
  pid_t pid;
  {
    Command cmd("sleep 30");
    pid = cmd.Pid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(GoneSoon(pid));
  ExpectNoChildren();
}

// Runs on several threads at once keep their outputs apart.
TEST(GetCmdOutBytesTest, ConcurrentRuns) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &got] {
      for (int j = 0; j < 5; ++j) {
        auto out = getCmdOutBytes("echo " + std::to_string(i) + "; head -c 100000 /dev/zero");
        got[i] += out.ok() ? out->substr(0, out->find('\n')) : "error";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], std::string(5, static_cast<char>('0' + i)));
  ExpectNoChildren();
}

// KillRunningCommands ends the whole group of every command still running:
// the runs waiting on them return at once with the kill as their result,
// and no later command starts until the runner is resumed.
TEST(KillRunningCommandsTest, KillsEveryGroupAndRefusesLaterCommands) {
  struct Resume {
    ~Resume() { ResumeCommandsForTest(); }
  } resume;
  agent::testing::TempDir tmp("cmd_test_kill");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  constexpr int kRuns = 2;
  std::vector<CmdRunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([i, &dir, &results] {
      const std::string file = dir + "/" + std::to_string(i);
      Command cmd("echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file +
                  "; sleep 60 & sleep 60");
      results[i] = CmdRunWithTimeout(cmd, absl::Seconds(120), i);
    });
  }
  std::vector<pid_t> groups;
  for (int i = 0; i < kRuns; ++i) {
    pid_t pgid = 0;
    for (int j = 0; j < 1000 && pgid == 0; ++j) {
      std::ifstream in(dir + "/" + std::to_string(i));
      if (!(in >> pgid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    groups.push_back(pgid);
  }
  // Both members of each group are running before the kill.
  for (pid_t g : groups) {
    for (int j = 0; j < 1000 && LiveMembers(g).size() < 2; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(KillRunningCommands(), static_cast<size_t>(kRuns));
  for (auto& t : runs) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_GT(groups[i], 0);
    EXPECT_FALSE(results[i].timed_out);
    EXPECT_EQ(results[i].err.message(), "signal: killed");
    EXPECT_THAT(LiveMembersSoon(groups[i]), ::testing::IsEmpty());
  }
  auto refused = getCmdOutBytes("echo 1");
  EXPECT_FALSE(refused.ok());
  Command late("echo 1");
  EXPECT_EQ(late.Pid(), -1);
  EXPECT_EQ(KillRunningCommands(), 0u);
  ResumeCommandsForTest();
  auto again = getCmdOutBytes("echo 1");
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(*again, "1\n");
  ExpectNoChildren();
}

// Every value survives the shell as the one word it was, whatever it holds.
TEST(ShellQuoteTest, Cases) {
  struct Case {
    std::string name;
    std::string word;
    std::string want;
  };
  const Case cases[] = {
      {"plain path", "/proc/123/fd/", "/proc/123/fd/"},
      {"blank", "a b", "'a b'"},
      {"quote and command", "x'; touch /tmp/q; '", R"('x'\''; touch /tmp/q; '\''')"},
      {"substitution", "$(id)`id`", "'$(id)`id`'"},
      {"empty", "", "''"},
      {"newline and glob", "a\n*", "'a\n*'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShellQuote(c.word), c.want);
    auto echoed = getCmdOutBytes("printf %s " + ShellQuote(c.word));
    ASSERT_TRUE(echoed.ok()) << echoed.status();
    EXPECT_EQ(*echoed, c.word);
  }
}

// The collectors' runner keeps what a killed command printed and logs
// under the caller's location.
TEST(RunCmdKeepOutputTest, OutputAfterTimeOutAndFailureLines) {
  testing::LogCapture logs;
  auto killed = RunCmdKeepOutput("echo early; sleep 30", absl::Seconds(1), "[sys][Test]");
  ASSERT_TRUE(killed.ok()) << killed.status();
  EXPECT_EQ(*killed, "early\n");
  auto failed = RunCmdKeepOutput("exit 4", absl::Seconds(30), "[sys][Test]");
  EXPECT_EQ(failed.status().message(), "exit status 4");
  const std::string text = logs.Text();
  EXPECT_THAT(text,
              HasSubstr("[ERROR][sys][Test] exec cmd:echo early; sleep 30 timeout, killed\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][Test] exec cmd:exit 4 failed, error:exit status 4\n"));
  ExpectNoChildren();
}

}  // namespace
}  // namespace agent::plugins
