// The built agent against a real ZooKeeper and development servers, through
// the faults that lose or multiply values on the way to the transfer service:
// a server failing half of its calls, a server that takes the values but
// answers after the agent's deadline, both services down with a gray path, a
// main resend directory whose path contains "gray", a restart and a kill -9
// in the middle of an outage.
//
// Only the CPU group runs (every 1 s; the other groups every hour, so their
// first cycle never comes). One cycle gives one value per CPU series, all
// with the cycle's timestamp, so what an agent run produced is every series
// at every second from the first timestamp seen anywhere (received, or in a
// resend file) to the last second it surely collected. Each row compares
// that, per server, with what the server recorded: produced keys it never
// received are missing (a lost batch leaves a cycle incomplete, a dropped
// tick leaves a gap), keys it received more than once are repeated. The
// development server records a session id's values once, so the retries of
// one batch count once and only a batch sent again under a new id repeats.
//
// AGENT_E2E_AGENT names another agent binary to run (default
// <build>/bin/agent).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cache/resend_codec.h"
#include "support/agent_suite.h"
#include "support/dev_server.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using agent::testing::AgentBinary;
using agent::testing::WaitUntil;
using Key = std::tuple<std::string, std::string, int64_t>;  // metric, tags, timestamp
using Series = std::pair<std::string, std::string>;         // metric, tags
using std::chrono::milliseconds;
using std::chrono::seconds;

// interval.cpu of every configuration here; the CPU group's values carry it
// as their Frequency, which tells them from any other value.
constexpr int64_t kCpuInterval = 1;

Key KeyOf(const MetricValue& v) { return {v.metric(), v.tags(), v.timestamp()}; }

int64_t WallNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsResendName(const std::string& name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Follows a file of JSON lines as it grows and decodes each complete line
// once; a line still without its line feed waits. A file replaced under the
// same name, or cut short, is read again from its start.
class LineFollower {
 public:
  explicit LineFollower(std::string path) : path_(std::move(path)) {}

  // Calls `fn` with each value of a complete line added since the last call.
  // Returns false when the file is gone.
  bool Poll(const std::function<void(const MetricValue&)>& fn) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    if (st.st_ino != ino_ || st.st_size < offset_) {
      ino_ = st.st_ino;
      offset_ = 0;
    }
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = pread(fd, buf, sizeof(buf), offset_ + static_cast<off_t>(text.size()));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      MetricValue v;
      if (nl > start &&
          cache::ParseResendLine(std::string_view(text).substr(start, nl - start), &v).ok()) {
        fn(v);
      }
      start = nl + 1;
    }
    offset_ += static_cast<off_t>(start);
    torn_ = start < text.size();
    return true;
  }

  // The file ended in a line without its line feed at the last Poll.
  bool torn() const { return torn_; }

 private:
  const std::string path_;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  bool torn_ = false;
};

// The CPU values a development server recorded, each key with the number of
// times it arrived. Read as the file grows.
class Receipts {
 public:
  explicit Receipts(const testing::DevServer& dev) : follower_(dev.output_path()) {}

  const std::map<Key, int>& Poll() {
    follower_.Poll([this](const MetricValue& v) {
      if (v.frequency() == kCpuInterval) ++count_[KeyOf(v)];
    });
    return count_;
  }

 private:
  LineFollower follower_;
  std::map<Key, int> count_;
};

// Reads the resend files of some directories again and again and keeps every
// CPU value it saw, so that values which pass through the buffer are known
// even after replay deleted their file.
class ResendWatcher {
 public:
  explicit ResendWatcher(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Scan();
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
  }
  ~ResendWatcher() {
    stop_ = true;
    thread_.join();
  }
  ResendWatcher(const ResendWatcher&) = delete;
  ResendWatcher& operator=(const ResendWatcher&) = delete;

  std::set<Key> seen(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_[dir];
  }
  std::set<Key> seen_all() {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<Key> all;
    for (const auto& [dir, keys] : seen_) all.insert(keys.begin(), keys.end());
    return all;
  }
  // Distinct timestamps stored in `dir`, at or after `from`.
  size_t Seconds(const std::string& dir, int64_t from = 0) {
    std::set<int64_t> ts;
    for (const Key& k : seen(dir)) {
      if (std::get<2>(k) >= from) ts.insert(std::get<2>(k));
    }
    return ts.size();
  }
  // No resend file in any of the directories right now.
  bool AllEmpty() const {
    for (const auto& dir : dirs_) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (IsResendName(e.path().filename().string())) return false;
      }
    }
    return true;
  }

 private:
  void Scan() {
    for (const auto& dir : dirs_) {
      std::set<std::string> present;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (!IsResendName(name)) continue;
        const std::string path = e.path().string();
        present.insert(path);
        auto it = followers_.try_emplace(path, path).first;
        it->second.Poll([&](const MetricValue& v) {
          if (v.frequency() != kCpuInterval) return;
          std::lock_guard<std::mutex> lock(mu_);
          seen_[dir].insert(KeyOf(v));
        });
      }
      for (auto it = followers_.begin(); it != followers_.end();) {
        const bool here = it->first.rfind(dir + "/", 0) == 0;
        it = here && !present.contains(it->first) ? followers_.erase(it) : std::next(it);
      }
    }
  }

  const std::vector<std::string> dirs_;
  std::atomic<bool> stop_{false};
  std::map<std::string, LineFollower> followers_;  // used by the thread only
  std::mutex mu_;
  std::map<std::string, std::set<Key>> seen_;
  std::thread thread_;
};

// The CPU values on complete lines of the resend files of `dir` right now;
// `torn` tells whether a file ends in a line without its line feed.
std::set<Key> CompleteLines(const std::string& dir, bool* torn) {
  std::set<Key> keys;
  *torn = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!IsResendName(e.path().filename().string())) continue;
    LineFollower f(e.path().string());
    f.Poll([&](const MetricValue& v) {
      if (v.frequency() == kCpuInterval) keys.insert(KeyOf(v));
    });
    *torn = *torn || f.torn();
  }
  return keys;
}

// The newest resend file of `dir`, "" when there is none.
std::string NewestResendFile(const std::string& dir) {
  int64_t newest = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (IsResendName(name)) newest = std::max<int64_t>(newest, std::stoll(name));
  }
  return newest < 0 ? "" : dir + "/" + std::to_string(newest);
}

// Waits up to `timeout` for the child to end; its wait status, or nothing.
// Reaps it, so that the Subprocess sees it gone.
std::optional<int> WaitExit(testing::Subprocess& p, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (p.pid() > 0) {
    int status = 0;
    const pid_t r = waitpid(p.pid(), &status, WNOHANG);
    if (r == p.pid()) return status;
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return std::nullopt;
}

// Waits until a file directly in `dir` is written to and then, when `pid` is
// positive, sends it SIGKILL at once. False when nothing was written within
// `timeout`.
bool WaitForWrite(const std::string& dir, milliseconds timeout, pid_t pid = -1) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  if (inotify_add_watch(fd, dir.c_str(), IN_MODIFY) < 0) {
    close(fd);
    return false;
  }
  pollfd pfd{fd, POLLIN, 0};
  const bool written = poll(&pfd, 1, static_cast<int>(timeout.count())) == 1;
  if (written && pid > 0) kill(pid, SIGKILL);
  close(fd);
  return written;
}

// One run of the agent: the wall seconds it covers and the last timestamp it
// surely produced. With `last_partial` only the values seen at `last` count
// (the run was killed in the middle of a cycle's values).
struct AgentRun {
  int64_t start = 0;
  int64_t end = std::numeric_limits<int64_t>::max();
  int64_t last = 0;
  bool last_partial = false;
};

// Every series at every second of every run, from the run's first timestamp
// seen in `seen` to its last.
std::set<Key> Produced(const std::set<Key>& seen, const std::vector<AgentRun>& runs) {
  std::set<Series> series;
  for (const auto& [metric, tags, ts] : seen) series.insert({metric, tags});
  std::set<Key> produced;
  for (size_t i = 0; i < runs.size(); ++i) {
    const AgentRun& run = runs[i];
    // A run's values come after those of the run before, which may have
    // collected in the second this one started.
    const int64_t from = i == 0 ? run.start : std::max(run.start, runs[i - 1].end + 1);
    int64_t first = std::numeric_limits<int64_t>::max();
    for (const Key& k : seen) {
      const int64_t ts = std::get<2>(k);
      if (ts >= from && ts <= run.end && ts <= run.last) first = std::min(first, ts);
    }
    for (int64_t ts = first; ts <= run.last; ++ts) {
      for (const auto& [metric, tags] : series) {
        Key k{metric, tags, ts};
        if (ts == run.last && run.last_partial && !seen.contains(k)) continue;
        produced.insert(std::move(k));
      }
    }
  }
  return produced;
}

struct Figures {
  size_t produced = 0;
  size_t received = 0;  // receipts of produced values, repeats included
  size_t missing = 0;
  size_t repeated = 0;  // receipts beyond the first
  int most = 0;         // receipts of the most repeated value
  int64_t first_missing = 0;
};

Figures Compare(const std::set<Key>& produced, const std::map<Key, int>& received) {
  Figures f;
  f.produced = produced.size();
  for (const Key& k : produced) {
    auto it = received.find(k);
    if (it == received.end()) {
      if (f.missing++ == 0) f.first_missing = std::get<2>(k);
      continue;
    }
    f.received += static_cast<size_t>(it->second);
    f.repeated += static_cast<size_t>(it->second - 1);
    f.most = std::max(f.most, it->second);
  }
  return f;
}

// Agent configuration of one row.
struct AgentSetup {
  int64_t package_size = 50;
  int64_t queuelen = 10000;
  int64_t frequency = 1;
  int64_t timeout = 3;             // transfer.timeout, seconds
  bool gray = false;               // a gray transfer service and its resend directory
  const char* datadir = "resend";  // resend directories, under the row's directory
  const char* datadirgray = "resendgray";
  int64_t splittime = 2;
};

std::string ConfigText(const AgentSetup& s, const std::string& zk, const std::string& ns,
                       const std::string& dir) {
  std::ostringstream out;
  out << R"({
  "ip": "10.1.2.3",
  "zk": ")"
      << zk << R"(",
  "heartbeat": {"addr": "", "ns": ")"
      << ns << R"(/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": ")"
      << ns << R"(/transfer", "gray": ")" << (s.gray ? ns + "/gray" : "") << R"(", "enabled": true,
               "interval": 3600, "timeout": )"
      << s.timeout << R"(, "token": "e2etoken01",
               "nopause": true},
  "interval": {"cpu": )"
      << kCpuInterval << R"(, "net": 3600, "mem": 3600, "load": 3600,
               "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")"
      << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": )"
      << s.package_size << R"(, "frequency": )" << s.frequency << R"(, "queuelen": )" << s.queuelen
      << R"(},
  "resend": {"enabled": true, "splittime": )"
      << s.splittime << R"(, "retentiontime": 86400,
             "datadir": ")"
      << dir << "/" << s.datadir << R"(",
             "datadirgray": ")"
      << dir << "/" << s.datadirgray << R"("}
})";
  return out.str();
}

// The ZooKeeper server shared by the tests of this process, the development
// servers, the agent runs and the resend watcher of one test.
class TransportTest : public testing::AgentSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDir("transport-e2e"));
    ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary();
  }

  void TearDown() override {
    watcher_.reset();
    agent_.Stop();
    if (HasFailure()) {
      // The servers' directories go with them: keep what they received.
      std::error_code ec;
      std::filesystem::copy_file(main_.output_path(), dir_ + "/received-main.jsonl", ec);
      std::filesystem::copy_file(main_.log_path(), dir_ + "/devserver-main.log", ec);
      if (gray_ != nullptr) {
        std::filesystem::copy_file(gray_->output_path(), dir_ + "/received-gray.jsonl", ec);
        std::filesystem::copy_file(gray_->log_path(), dir_ + "/devserver-gray.log", ec);
      }
    }
    RemoveDirUnlessFailed();
  }

  // A progress line with the seconds since the test began.
  void Note(const std::string& what) {
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    std::printf("[%s +%.1fs] %s\n", name_.c_str(), t, what.c_str());
    std::fflush(stdout);
  }

  // Starts the servers (registered under /e2e/<name>), writes the
  // configuration and starts the watcher of its resend directories.
  void Prepare(const std::string& name, const AgentSetup& setup) {
    name_ = name;
    ns_ = "/e2e/" + name;
    testing::DevServerOptions main;
    main.zk = zk_->ConnectString();
    main.transfer_dir = ns_ + "/transfer";
    main.heartbeat_dir = ns_ + "/heartbeat";
    ASSERT_TRUE(main_.Start(main).ok());
    if (setup.gray) {
      gray_ = std::make_unique<testing::DevServer>();
      testing::DevServerOptions gray;
      gray.zk = zk_->ConnectString();
      gray.gray_dir = ns_ + "/gray";
      ASSERT_TRUE(gray_->Start(gray).ok());
    }
    resend_dir_ = dir_ + "/" + setup.datadir;
    resend_gray_dir_ = dir_ + "/" + setup.datadirgray;
    WriteConfigText(ConfigText(setup, zk_->ConnectString(), ns_, dir_));
    watcher_ =
        std::make_unique<ResendWatcher>(std::vector<std::string>{resend_dir_, resend_gray_dir_});
  }

  // Starts an agent run; its output goes to agent.out.
  void StartAgent() {
    AgentRun run;
    run.start = WallNow();
    runs_.push_back(run);
    ASSERT_TRUE(agent_.Start({AgentBinary(), "-c", cfg_path_}, dir_ + "/agent.out", true).ok());
    Note("agent started, pid " + std::to_string(agent_.pid()));
  }

  // Every CPU key seen anywhere: received by a server or stored in a resend
  // file.
  std::set<Key> Seen() {
    std::set<Key> seen = watcher_->seen_all();
    for (Receipts* r : receipts()) {
      for (const auto& [k, n] : r->Poll()) seen.insert(k);
    }
    return seen;
  }

  std::vector<Receipts*> receipts() {
    if (main_receipts_ == nullptr) main_receipts_ = std::make_unique<Receipts>(main_);
    if (gray_ != nullptr && gray_receipts_ == nullptr) {
      gray_receipts_ = std::make_unique<Receipts>(*gray_);
    }
    std::vector<Receipts*> out = {main_receipts_.get()};
    if (gray_receipts_ != nullptr) out.push_back(gray_receipts_.get());
    return out;
  }

  // The newest timestamp the main server received, 0 before any.
  int64_t NewestReceived() {
    const auto& got = receipts()[0]->Poll();
    int64_t newest = 0;
    for (const auto& [k, n] : got) newest = std::max(newest, std::get<2>(k));
    return newest;
  }

  // The first values arrive: the agent is up and delivering.
  void WaitForDelivery() {
    ASSERT_TRUE(WaitUntil([&] { return NewestReceived() > 0; }, seconds(40)))
        << "no value arrived; see " << dir_;
    Note("values arrive");
  }

  // Ends the last run at the current second: it surely produced the cycle of
  // the second before.
  void EndRunNow() {
    runs_.back().end = WallNow();
    runs_.back().last = runs_.back().end - 1;
  }

  // After the faults are over: the last run goes on until a value collected
  // after `healed` arrived live and one cycle more; then waits until every
  // produced value reached every server and the resend directories are
  // empty, and compares. Prints the figures of each server.
  void CheckDelivery(const std::string& name, int64_t healed, int max_receipts,
                     size_t max_repeated) {
    int64_t live = 0;
    const bool went_on = WaitUntil(
        [&] {
          live = NewestReceived();
          return live > healed;
        },
        seconds(40));
    EXPECT_TRUE(went_on) << "no value collected after the faults arrived";
    Note("live values again");
    runs_.back().last = went_on ? live + 1 : WallNow() - 1;
    auto delivered = [&] {
      const std::set<Key> produced = Produced(Seen(), runs_);
      for (Receipts* r : receipts()) {
        const auto& got = r->Poll();
        for (const Key& k : produced) {
          if (!got.contains(k)) return false;
        }
      }
      return watcher_->AllEmpty();
    };
    const bool done = WaitUntil(delivered, seconds(60));
    Note(done ? "all delivered" : "gave up waiting");
    const std::set<Key> produced = Produced(Seen(), runs_);
    const char* server_names[] = {"main", "gray"};
    std::vector<Receipts*> rs = receipts();
    testing::DevServer* servers[] = {&main_, gray_.get()};
    for (size_t i = 0; i < rs.size(); ++i) {
      SCOPED_TRACE(server_names[i]);
      const Figures f = Compare(produced, rs[i]->Poll());
      std::printf(
          "[%s] %s server: produced %zu, received %zu, missing %zu, repeated %zu (a value "
          "received at most %d times), repeat calls dropped by the server %zu, resend files "
          "left %s\n",
          name.c_str(), server_names[i], f.produced, f.received, f.missing, f.repeated, f.most,
          servers[i]->DroppedRepeats(), watcher_->AllEmpty() ? "none" : "some");
      EXPECT_GT(f.produced, 0u);
      EXPECT_EQ(f.missing, 0u) << "first missing timestamp " << f.first_missing;
      EXPECT_LE(f.most, max_receipts);
      EXPECT_LE(f.repeated, max_repeated);
    }
    EXPECT_TRUE(done) << "resend files left: " << !watcher_->AllEmpty();
  }

  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::string name_;
  std::string ns_;
  std::string resend_dir_;
  std::string resend_gray_dir_;
  testing::DevServer main_;
  std::unique_ptr<testing::DevServer> gray_;
  std::unique_ptr<Receipts> main_receipts_;
  std::unique_ptr<Receipts> gray_receipts_;
  std::unique_ptr<ResendWatcher> watcher_;
  testing::Subprocess agent_;
  std::vector<AgentRun> runs_;
};

enum class Fault {
  kHalfFailing,       // the server fails half of the calls, then heals
  kSlow,              // the server answers after the deadline, then heals
  kBothDownWithGray,  // main and gray servers down past a split period
  kOutage,            // the main server down, then up
  kRestartInOutage,   // SIGTERM in an outage, a new agent, then up
  kKillDuringWrite,   // kill -9 while a batch is stored, a new agent, then up
};

struct Row {
  const char* name;
  Fault fault;
  AgentSetup setup;
  int max_receipts;     // times one value may reach a server
  size_t max_repeated;  // receipts beyond the first, in all
  int delay_ms = 0;     // the server's faults for kHalfFailing and kSlow
  double fail_rate = 0;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

AgentSetup Configured(int64_t package_size, int64_t queuelen, int64_t frequency, int64_t timeout,
                      bool gray, const char* datadir, const char* datadirgray,
                      int64_t splittime = 2) {
  AgentSetup s;
  s.package_size = package_size;
  s.queuelen = queuelen;
  s.frequency = frequency;
  s.timeout = timeout;
  s.gray = gray;
  s.datadir = datadir;
  s.datadirgray = datadirgray;
  s.splittime = splittime;
  return s;
}

// Every row allows the repeats at-least-once delivery cannot avoid, at most
// one batch: a call whose answer came later than the deadline (a loaded
// machine, a sanitizer build) was recorded by the server and is sent again
// from the resend buffer.
const Row kRows[] = {
    // Half of the calls fail and every call takes 0.6 s, so that sending ten
    // values takes about a second while 30 or more are collected: the sends
    // fall behind and the queue of 200 places fills. The collectors must not
    // wait on the network (a cycle blocked in a full queue skips ticks);
    // batches that fail three times go to disk and are replayed through the
    // same server.
    {"HalfFailingServer", Fault::kHalfFailing,
     Configured(10, 200, 1, 3, false, "resend", "resendgray"), 2, 10, 600, 0.5},
    // The server records each batch at its first attempt and answers too
    // late; the retries carry the same session id, and only the replay of
    // the stored batch brings the values a second time, which the agent
    // cannot avoid.
    {"ServerAnswersAfterTheDeadline", Fault::kSlow,
     Configured(50, 10000, 1, 1, false, "resend", "resendgray"), 2,
     std::numeric_limits<size_t>::max(), 1500, 0},
    {"BothServicesDownWithGray", Fault::kBothDownWithGray,
     Configured(50, 10000, 1, 3, true, "resend", "resendgray"), 2, 50},
    // No gray service: the main directory goes to the main service whatever
    // its path says.
    {"MainResendDirectoryNamedGray", Fault::kOutage,
     Configured(50, 10000, 1, 3, false, "graydata/main", "graydata/gray"), 2, 50},
    // On SIGTERM the queue, the pending batch and the batch in flight go to
    // disk. Batches of one 5 s tick, so that a stop between two ticks finds
    // several seconds of values in memory.
    {"RestartDuringOutage", Fault::kRestartInOutage,
     Configured(1000, 10000, 5, 3, false, "resend", "resendgray"), 2, 1000},
    // Values still in memory at the kill are lost; those on complete lines
    // are not. When the kill falls between two lines, the row leaves the
    // start of a line at the end of the file, as a kill inside a write does.
    // The split time is long enough for the new agent to append to that
    // file.
    {"KillDuringWrite", Fault::kKillDuringWrite,
     Configured(50, 10000, 1, 3, false, "resend", "resendgray", 10), 2, 50},
};

class TransportTableTest : public TransportTest, public ::testing::WithParamInterface<Row> {};

TEST_P(TransportTableTest, NothingLost) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.name);
  Prepare(row.name, row.setup);
  ASSERT_FALSE(HasFatalFailure());
  StartAgent();
  ASSERT_FALSE(HasFatalFailure());
  WaitForDelivery();
  ASSERT_FALSE(HasFatalFailure());

  Note("faults begin");
  switch (row.fault) {
    case Fault::kHalfFailing: {
      ASSERT_TRUE(main_.SetFaults(row.delay_ms, row.fail_rate).ok());
      // 25 s of values: the queue fills after about 15.
      const int64_t until = WallNow() + 25;
      EXPECT_TRUE(WaitUntil(
          [&] {
            for (const Key& k : Seen()) {
              if (std::get<2>(k) >= until) return true;
            }
            return false;
          },
          seconds(50)))
          << "no value collected 25 s after the faults began was sent or stored";
      ASSERT_TRUE(main_.SetFaults(0, 0).ok());
      break;
    }
    case Fault::kSlow:
      ASSERT_TRUE(main_.SetFaults(row.delay_ms, row.fail_rate).ok());
      // Each batch takes three deadlines and goes to disk.
      EXPECT_TRUE(WaitUntil([&] { return watcher_->seen(resend_dir_).size() >= 100; }, seconds(40)))
          << "no batch went to the resend buffer";
      ASSERT_TRUE(main_.SetFaults(0, 0).ok());
      break;
    case Fault::kBothDownWithGray:
      ASSERT_TRUE(main_.Down().ok());
      ASSERT_TRUE(gray_->Down().ok());
      // Three split periods of values in each directory.
      EXPECT_TRUE(WaitUntil(
          [&] {
            return watcher_->Seconds(resend_dir_) >= 6 && watcher_->Seconds(resend_gray_dir_) >= 6;
          },
          seconds(40)))
          << "stored seconds: main " << watcher_->Seconds(resend_dir_) << ", gray "
          << watcher_->Seconds(resend_gray_dir_);
      ASSERT_TRUE(main_.Up().ok());
      ASSERT_TRUE(gray_->Up().ok());
      break;
    case Fault::kOutage:
      ASSERT_TRUE(main_.Down().ok());
      EXPECT_TRUE(WaitUntil([&] { return watcher_->Seconds(resend_dir_) >= 4; }, seconds(40)))
          << "no batch went to the resend buffer";
      ASSERT_TRUE(main_.Up().ok());
      break;
    case Fault::kRestartInOutage: {
      ASSERT_TRUE(main_.Down().ok());
      // Each packaging tick stores the batch of the last 5 s. Stop the agent
      // 3 s after a tick: the values of the seconds since are only in memory.
      EXPECT_TRUE(WaitUntil([&] { return !watcher_->seen(resend_dir_).empty(); }, seconds(40)))
          << "no batch went to the resend buffer";
      EXPECT_TRUE(WaitForWrite(resend_dir_, seconds(20))) << "no batch stored";
      const int64_t stored = WallNow();
      WaitUntil([&] { return WallNow() >= stored + 3; }, seconds(5));
      EndRunNow();
      ASSERT_TRUE(agent_.Signal(SIGTERM).ok());
      const std::optional<int> status = WaitExit(agent_, seconds(20));
      ASSERT_TRUE(status.has_value()) << "the agent did not stop within 20 s of SIGTERM";
      Note("agent stopped, wait status " + std::to_string(*status));
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
      // A new agent on the same configuration, still in the outage.
      StartAgent();
      ASSERT_FALSE(HasFatalFailure());
      const int64_t second_run = runs_.back().start;
      EXPECT_TRUE(
          WaitUntil([&] { return watcher_->Seconds(resend_dir_, second_run) >= 2; }, seconds(40)))
          << "the new agent stored nothing";
      ASSERT_TRUE(main_.Up().ok());
      break;
    }
    case Fault::kKillDuringWrite: {
      ASSERT_TRUE(main_.Down().ok());
      EXPECT_TRUE(WaitUntil([&] { return !watcher_->seen(resend_dir_).empty(); }, seconds(40)))
          << "no batch went to the resend buffer";
      const bool killed = WaitForWrite(resend_dir_, seconds(30), agent_.pid());
      if (!killed) {
        EXPECT_TRUE(agent_.Signal(SIGKILL).ok());
      }
      ASSERT_TRUE(WaitExit(agent_, seconds(10)).has_value());
      runs_.back().end = WallNow();
      Note(killed ? "agent killed during a write" : "agent killed");
      // What the killed run left: the values received before the outage and
      // those on complete lines. Its last second counts as far as it went.
      bool torn = false;
      const std::set<Key> written = CompleteLines(resend_dir_, &torn);
      const std::string killed_file = NewestResendFile(resend_dir_);
      std::printf("[%s] killed %s a write; %zu values on complete lines, %s\n", row.name,
                  killed ? "during" : "without seeing", written.size(),
                  torn ? "a torn line at a file's end" : "no torn line");
      if (!torn && !killed_file.empty()) {
        // The kill came between two lines. Leave what a kill in the middle
        // of a line leaves (a writer's write calls need not end at line
        // ends): the start of a line without its line feed.
        std::ofstream(killed_file, std::ios::app)
            << R"({"Metric":"cpu.torn","Endpoint":"10.1.2.3","Tags":"cpu=cpu0","Val)";
      }
      int64_t last = 0;
      for (const Key& k : written) last = std::max(last, std::get<2>(k));
      for (const auto& [k, n] : receipts()[0]->Poll()) last = std::max(last, std::get<2>(k));
      runs_.back().last = last;
      runs_.back().last_partial = true;
      StartAgent();
      ASSERT_FALSE(HasFatalFailure());
      const int64_t second_run = runs_.back().start;
      EXPECT_TRUE(
          WaitUntil([&] { return watcher_->Seconds(resend_dir_, second_run) >= 2; }, seconds(40)))
          << "the new agent stored nothing";
      std::printf("[%s] the new agent appended to the killed one's file: %s\n", row.name,
                  NewestResendFile(resend_dir_) == killed_file ? "yes" : "no");
      ASSERT_TRUE(main_.Up().ok());
      break;
    }
  }
  Note("faults over");
  CheckDelivery(row.name, WallNow(), row.max_receipts, row.max_repeated);
  EXPECT_TRUE(agent_.Running()) << "the agent ended";
}

INSTANTIATE_TEST_SUITE_P(Faults, TransportTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Occurrences of `needle` in every file of `dir`.
size_t CountInDir(const std::string& dir, const std::string& needle) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
      ++n;
    }
  }
  return n;
}

// With the server down, batches fail three times each and go to the resend
// directory; after ten such batches the pause window starts and batches go
// to disk without a call; when the server is back, every value arrives.
TEST_F(TransportTest, PauseWindowAfterTenFailedBatches) {
  Prepare("PauseWindow", AgentSetup());
  ASSERT_FALSE(HasFatalFailure());
  StartAgent();
  ASSERT_FALSE(HasFatalFailure());
  WaitForDelivery();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(main_.Down().ok());
  const std::string log_dir = dir_ + "/log";
  const std::string failed_line = "ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ";
  ASSERT_TRUE(WaitUntil([&] { return CountInDir(log_dir, failed_line) >= 30; }, seconds(60)))
      << CountInDir(log_dir, failed_line);
  // Inside the window stored values grow while the failure lines stand
  // still (outside it every 1 s batch adds three).
  bool window = false;
  for (int round = 0; round < 20 && !window; ++round) {
    const size_t failures = CountInDir(log_dir, failed_line);
    const size_t stored = watcher_->Seconds(resend_dir_);
    WaitUntil([&] { return watcher_->Seconds(resend_dir_) >= stored + 2; }, seconds(5));
    window =
        CountInDir(log_dir, failed_line) == failures && watcher_->Seconds(resend_dir_) > stored;
  }
  ASSERT_TRUE(window) << "no pause window";

  ASSERT_TRUE(main_.Up().ok());
  Note("server up");
  CheckDelivery("PauseWindow", WallNow(), 2, static_cast<size_t>(AgentSetup().package_size));
}

// The largest "N lost since start" the agent logged in `log_dir`, 0 when
// none.
int64_t LostSinceStart(const std::string& log_dir) {
  int64_t most = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log_dir, ec)) {
    std::ifstream in(e.path());
    std::string line;
    const std::string tail = " lost since start";
    while (std::getline(in, line)) {
      const size_t end = line.rfind(tail);
      if (end == std::string::npos) continue;
      const size_t start = line.rfind(' ', end - 1);
      most = std::max<int64_t>(most, std::atoll(line.c_str() + start + 1));
    }
  }
  return most;
}

// The resend directory cannot be made (a file stands where its parent
// should be) while the service is down: the batches stay in memory. Once
// the service is back they go to it, so that a stop a while later gives up
// at most the values of its last seconds.
TEST_F(TransportTest, BatchesTheDiskRefusedAreSentOnceTheServiceIsBack) {
  AgentSetup setup;
  setup.datadir = "blocked/resend";
  Prepare("UnwritableResendDirectory", setup);
  ASSERT_FALSE(HasFatalFailure());
  std::ofstream(dir_ + "/blocked") << "not a directory\n";
  StartAgent();
  ASSERT_FALSE(HasFatalFailure());
  WaitForDelivery();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(main_.Down().ok());
  const std::string log_dir = dir_ + "/log";
  const std::string refused = "[cache][storeThroughBuff] failed to open write file";
  // About eight seconds of values in memory.
  ASSERT_TRUE(WaitUntil([&] { return CountInDir(log_dir, refused) >= 8; }, seconds(60)))
      << "no batch was refused by the disk";
  ASSERT_TRUE(main_.Up().ok());
  Note("server up");
  CheckDelivery("UnwritableResendDirectory", WallNow(), 2, static_cast<size_t>(setup.package_size));
  EXPECT_FALSE(std::filesystem::exists(resend_dir_));

  // The stop: calls are cancelled and the disk still refuses, so what is
  // in memory then (the pending batch, the outbox) is given up, but not the
  // outage's values.
  std::set<Series> series;
  for (const auto& [metric, tags, ts] : Seen()) series.insert({metric, tags});
  ASSERT_TRUE(agent_.Signal(SIGTERM).ok());
  ASSERT_TRUE(WaitExit(agent_, seconds(20)).has_value());
  const int64_t lost = LostSinceStart(log_dir);
  std::printf("[UnwritableResendDirectory] %zu series; values given up at the stop: %lld\n",
              series.size(), static_cast<long long>(lost));
  EXPECT_LE(lost, static_cast<int64_t>(4 * series.size()));
}

}  // namespace
}  // namespace agent
