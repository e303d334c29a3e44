#include "toolkits/sys/ps_fields.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/command_output.h"
#include "support/named_process.h"
#include "toolkits/sys/process_table.h"

extern char** environ;

namespace agent::sys {
namespace {

TEST(CutToColumnTest, Cases) {
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"root", 8, "root"},
      {"12345678", 8, "12345678"},
      {"messagebus", 8, "message+"},
      {"systemd-timesync", 8, "systemd+"},
      {"process_api", 10, "process_a+"},
      {"", 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutToColumn(c.text, c.width), c.want);
  }
}

TEST(TopCommandColumnTest, FollowsThePidColumn) {
  EXPECT_EQ(TopCommandColumn(32768), 10u);
  EXPECT_EQ(TopCommandColumn(99999), 10u);
  EXPECT_EQ(TopCommandColumn(4194304), 8u);
  EXPECT_EQ(TopCommandColumn(100), 10u);
}

TEST(UserNameTest, KnownAndUnknownIds) {
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(UserName(4000000001u), "4000000001");
}

// The user and command fields of each "ps aux" line, by pid.
std::map<int32_t, std::pair<std::string, std::string>> PsAux() {
  std::istringstream in(testing::CommandOutput("exec ps aux"));
  std::map<int32_t, std::pair<std::string, std::string>> out;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string user, pid, skip;
    words >> user >> pid;
    for (int i = 0; i < 8; ++i) words >> skip;  // %CPU .. TIME
    std::string command;
    std::getline(words, command);
    command.erase(0, command.find_first_not_of(' '));
    out[std::stoi(pid)] = {user, command};
  }
  return out;
}

bool HasUser(const char* name) { return ::getpwnam(name) != nullptr; }

// "ps aux" and the in-process rows at the same moment: the processes this
// test starts (a long user name, blanks, a zombie, a kernel thread) have
// exactly the same user and command fields; of the host's other processes,
// which may change in between, nearly all do.
TEST(PsAuxRowsTest, SameFieldsAsPsAuxOnTheLiveHost) {
  testing::ArgvProcess blanks({"pm ps blanks", "two  words", "x"});
  testing::ArgvProcess control({"pm-ps-\tctl", "a"});
  // "sleep 30" under a user whose name is longer than the column.
  pid_t long_user = -1;
  if (HasUser("messagebus")) {
    std::vector<std::string> args = {
        "setpriv", "--reuid=messagebus", "--regid=0", "--clear-groups", "sleep", "30"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&long_user, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) {
      long_user = -1;
    }
  }
  pid_t zombie = ::fork();
  if (zombie == 0) {
    ::prctl(PR_SET_NAME, "pm-ps-zombie");
    ::_exit(0);
  }
  // Past their exec, the zombie ended.
  for (int i = 0; i < 200; ++i) {
    const auto ps = PsAux();
    auto z = ps.find(zombie);
    auto b = ps.find(blanks.pid());
    if (z != ps.end() && z->second.second.find("defunct") != std::string::npos && b != ps.end() &&
        b->second.second.rfind("pm ps", 0) == 0) {
      break;
    }
    usleep(10000);
  }
  const auto ps = PsAux();
  auto table = ProcessTable::Read();
  ASSERT_TRUE(table.ok());
  // Stat records first, as in a collection cycle: the kernel threads'
  // command lines then come from their stat flags.
  (*table)->Stats();
  std::map<int32_t, PsAuxRow> ours;
  for (auto& r : PsAuxRows(**table)) ours[r.Pid] = r;
  // The kernel's kthreadd, where this runs outside a PID namespace.
  const bool kthreadd = testing::CommandOutput("cat /proc/2/comm 2>/dev/null") == "kthreadd\n";
  std::vector<int32_t> mine = {blanks.pid(), control.pid(), zombie};
  if (kthreadd) mine.push_back(2);
  for (int32_t pid : mine) {
    SCOPED_TRACE(pid);
    ASSERT_TRUE(ps.contains(pid));
    ASSERT_TRUE(ours.contains(pid));
    EXPECT_EQ(ours[pid].User, ps.at(pid).first);
    EXPECT_EQ(ours[pid].Command, ps.at(pid).second);
  }
  EXPECT_EQ(ours[blanks.pid()].Command, "pm ps blanks -c read x two  words x");
  EXPECT_EQ(ours[zombie].Command, "[pm-ps-zombie] <defunct>");
  if (kthreadd) EXPECT_EQ(ours[2].Command, "[kthreadd]");
  if (long_user > 0) {
    // setpriv has become "sleep 30" under the user.
    const int32_t pid = long_user;
    for (int i = 0; i < 200 && testing::CommandOutput("cat /proc/" + std::to_string(pid) +
                                                      "/cmdline") != std::string("sleep\0"
                                                                                 "30\0",
                                                                                 9);
         ++i) {
      usleep(10000);
    }
    const auto ps2 = PsAux();
    auto table2 = ProcessTable::Read();
    ASSERT_TRUE(table2.ok());
    for (auto& r : PsAuxRows(**table2)) {
      if (r.Pid != pid) continue;
      EXPECT_EQ(r.User, "message+");
      EXPECT_EQ(r.User, ps2.at(pid).first);
      EXPECT_EQ(r.Command, ps2.at(pid).second);
    }
  }
  size_t both = 0, differ = 0;
  for (const auto& [pid, fields] : ps) {
    auto it = ours.find(pid);
    if (it == ours.end()) continue;
    ++both;
    if (it->second.User != fields.first || it->second.Command != fields.second) ++differ;
  }
  EXPECT_GT(both, 10u);
  EXPECT_LE(differ * 20, both) << differ << " of " << both << " differ";
  ::waitpid(zombie, nullptr, 0);
  if (long_user > 0) {
    ::kill(long_user, SIGKILL);
    ::waitpid(long_user, nullptr, 0);
  }
}

}  // namespace
}  // namespace agent::sys
