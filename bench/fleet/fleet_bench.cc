// A fleet of built agents against a real three-server ZooKeeper ensemble
// and development transfer servers registered there, with the faults a
// transfer service meets, for a bounded time; run by bench/fleet/run.
//
// Timeline (fractions of the run): three nodes; the ensemble's leader killed
// at 0.12 and started again at 0.19; a fourth node joins at 0.15; the node
// with most agents is killed (SIGKILL) at 0.27 and starts again on its port
// at 0.35; the next one refuses calls (its gRPC server down) from 0.38 to
// 0.48; every node refuses calls from 0.52 to 0.72; the agents are stopped
// (SIGTERM) at the end (or up to --drain seconds later, once every resend
// directory is empty), so a 300 s run has a 60 s outage and 84 s to drain.
//
// The nodes record each call (arrival, session id, values), so every value
// received is tied to its call; each agent's DEBUG trace lists every value
// it collected; its resend directory is watched every 250 ms. From these:
// values per node and their spread, the time until a new or returning node
// has its agents, the spread of the first replay calls after the outage and
// the drain time of the backlogs, duplicates and losses.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cache/resend_codec.h"
#include "rpc/hash_ring.h"
#include "support/subprocess.h"
#include "support/zk_ensemble.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFirstHost = 10;  // agents are 127.0.0.10 ...
// Keeps the last octet valid: agent a gets kFirstHost + a, so the highest one, agent 239, is
// 127.0.0.249.
constexpr int kMaxAgents = 240;
constexpr int kNodes = 4;  // the fourth joins during the run
constexpr char kTransferDir[] = "/fleetbench/transfer";
// Marks a log line that carries a collected value. Report parses the text right after it as a
// resend line, and ReportLogs skips the lines that hold it.
constexpr char kTrace[] = "[cron][trace] value ";

// Set by the signal handler in main and polled by the loops of Run and WaitWatching, so an
// interrupt during the timeline still goes through the stopping of agents, nodes and ensemble.
std::atomic<bool> g_interrupted{false};

// Wall clock, because event times are compared with the arrival times that the node processes
// write into their call files. The schedule in Run uses the steady clock instead, so a clock
// adjustment does not move the events.
int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One string with several uses that must agree: the agent's configured ip, its key on the hash
// ring, the name of its directory, and the endpoint by which ReadNodes ties a received value to
// it.
std::string AgentIp(int a) { return "127.0.0." + std::to_string(kFirstHost + a); }
std::string NodeAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

struct Options {
  int agents = 50;
  int seconds = 300;
  int splittime = 2;
  int drain = 0;  // seconds after the run to wait for empty resend directories
  bool nopause = false;
  bool keep = false;
  std::string dir;
};

// A number that does not parse, such as --agents=abc, fails its branch and falls through to the
// usage text. Ranges are checked once at the end, after the last argument has been applied.
bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    int n = 0;
    if (name == "--agents" && absl::SimpleAtoi(value, &n)) {
      o->agents = n;
    } else if (name == "--seconds" && absl::SimpleAtoi(value, &n)) {
      o->seconds = n;
    } else if (name == "--splittime" && absl::SimpleAtoi(value, &n)) {
      o->splittime = n;
    } else if (name == "--drain" && absl::SimpleAtoi(value, &n)) {
      o->drain = n;
    } else if (name == "--nopause") {
      // A bare --nopause, --nopause=1 and --nopause=true turn it on; any other value, such as
      // --nopause=0, turns it off. A later argument overrides an earlier one.
      o->nopause = value.empty() || value == "1" || value == "true";
    } else if (name == "--keep") {
      o->keep = true;
    } else if (name == "--dir" && !value.empty()) {
      o->dir = value;
    } else {
      std::fprintf(
          stderr,
          "usage: fleet_bench [--agents=N (1..%d, 50)] [--seconds=S (60..3600, 300)]\n"
          "                   [--splittime=S (2)] [--drain=S (0..3600, 0)] [--nopause] [--keep]\n"
          "                   [--dir=DIR]\n",
          kMaxAgents);
      return false;
    }
  }
  return o->agents >= 1 && o->agents <= kMaxAgents && o->seconds >= 60 && o->seconds <= 3600 &&
         o->splittime >= 1 && o->drain >= 0 && o->drain <= 3600;
}

std::string BinDir() { return std::string(AGENT_BINARY_DIR) + "/bin"; }

// Gives an empty string when the file cannot be opened.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Calls `each` with every complete line of `path` from `*offset` on and
// moves the offset past them.
template <typename F>
void ReadLinesFrom(const std::string& path, std::streamoff* offset, F each) {
  std::ifstream in(path, std::ios::binary);
  // A file that does not exist yet leaves the offset as it is, so the next call starts at the same
  // place.
  if (!in) return;
  in.seekg(*offset);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // A last line without its newline is left for the next call, since a writer may still be in the
  // middle of it. With "a\nbc\nd" the callback gets "a" and "bc", start ends at 5 and "d" is read
  // again next time. The views point into the local text, so the callback must copy what it keeps.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    each(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
  }
  *offset += static_cast<std::streamoff>(start);
}

// A development transfer server on a fixed port, recording its values and
// calls into files that outlive a restart.
class Node {
 public:
  Node(int index, int port, std::string dir) : index_(index), port_(port), dir_(std::move(dir)) {}

  // Used for the first start and for the restart after a crash, with the same port and files each
  // time. It returns once the server has printed that it listens, so the time noted for the event
  // is when the node can take calls.
  absl::Status Start(const std::string& zk) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    std::vector<std::string> argv = {BinDir() + "/devserver",
                                     absl::StrCat("--port=", port_),
                                     "--out=" + values_path(),
                                     "--calls=" + calls_path(),
                                     "--zk=" + zk,
                                     std::string("--transfer-dir=") + kTransferDir};
    if (auto st = proc_.Start(argv, dir_ + "/devserver.log"); !st.ok()) return st;
    return WaitFor("devserver listening ");
  }
  // SIGKILL leaves the server no chance to clean up, which is the point of the crash. The loop
  // then waits up to 100 times 50 ms, 5 s in all, for the process to be gone, since Start later
  // uses the same port and the same Subprocess.
  absl::Status Kill() {
    if (auto st = proc_.Signal(SIGKILL); !st.ok()) return st;
    for (int i = 0; i < 100 && proc_.Running(); ++i) std::this_thread::sleep_for(milliseconds(50));
    return absl::OkStatus();
  }
  // The process stays alive and is told by signal to stop serving. Waiting for its answer line
  // matters because Run stamps the event's time after this returns. Up is the counterpart and
  // waits for the same line as Start.
  absl::Status Down() {
    if (auto st = proc_.Signal(SIGUSR1); !st.ok()) return st;
    return WaitFor("devserver down");
  }
  absl::Status Up() {
    if (auto st = proc_.Signal(SIGUSR2); !st.ok()) return st;
    return WaitFor("devserver listening ");
  }
  void Stop() { proc_.Stop(); }

  int index() const { return index_; }
  int port() const { return port_; }
  std::string values_path() const { return dir_ + "/values.jsonl"; }
  std::string calls_path() const { return dir_ + "/calls.jsonl"; }

 private:
  // Drops the lines that do not begin with the prefix. The 30 s limit holds for each line read,
  // not for the whole wait, and an error from ReadLine ends it.
  absl::Status WaitFor(const std::string& prefix) {
    for (;;) {
      auto line = proc_.ReadLine(seconds(30));
      if (!line.ok()) return line.status();
      if (line->rfind(prefix, 0) == 0) return absl::OkStatus();
    }
  }

  const int index_;
  const int port_;
  const std::string dir_;
  testing::Subprocess proc_;
};

// Interned value keys: (agent, metric, tags, timestamp).
class Keys {
 public:
  // Ids are dense and count up from 0, so callers index plain vectors by them, and must grow those
  // vectors when a later call creates ids. The measured value is not part of the key: two readings
  // with the same agent, metric, tags and timestamp share an id, which is why Report counts copies
  // per key.
  uint32_t Id(int agent, const MetricValue& v) {
    // The separator keeps fields from running together: without it, agent 1 with metric "2x" and
    // agent 12 with metric "x" would give the same start of a key.
    std::string key =
        absl::StrCat(agent, "\x1f", v.metric(), "\x1f", v.tags(), "\x1f", v.timestamp());
    // The next id is the current size of agent_. When the key is already present, emplace leaves
    // the map as it was and the old id is returned.
    auto [it, fresh] = ids_.emplace(std::move(key), static_cast<uint32_t>(agent_.size()));
    if (fresh) agent_.push_back(agent);
    return it->second;
  }
  size_t size() const { return agent_.size(); }
  int agent(uint32_t id) const { return agent_[id]; }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<int> agent_;
};

// One recorded call that was not a repeat. Its values are the slice [first, first + n) of
// call_keys_, where n counts the values that parsed and belong to the fleet, not the number the
// node announced. The agent stays -1 if there was no such value.
struct Call {
  int64_t ms = 0;
  int node = 0;
  int agent = -1;
  uint32_t session = 0;
  size_t first = 0;  // into Fleet::call_keys_
  size_t n = 0;
};

// One step of the timeline. The text is printed and also serves as the lookup key of EventMs, and
// ms stays 0 until the step has run, which WatchResend reads as "not yet".
struct Event {
  double at;  // fraction of the run
  std::string what;
  std::function<absl::Status()> run;
  int64_t ms = 0;  // when it ran
};

// Picks an element and does not interpolate: with 4 values the median is index 2, the upper of the
// middle two, and with 10 values p 0.9 is index 9, the largest. The clamp keeps p = 1 inside the
// vector. The argument is a copy because it gets sorted.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

std::string Seconds(double s) { return absl::StrFormat("%.1f s", s); }

// Run drives the whole test on one thread: events, directory watching and the final report share
// the members without locks. While the fleet runs, WatchResend samples the resend directories;
// once the processes have stopped, Report joins those samples with the nodes' call files and the
// agents' logs through the ids of keys_.
class Fleet {
 public:
  explicit Fleet(Options o) : o_(std::move(o)) {}

  // The order of the start matters: the ensemble comes first because its connect string goes into
  // the nodes' arguments and the agents' configurations, and the nodes must listen before the
  // agents begin to send. The result is the exit code, 1 for a failed start or an interrupt.
  int Run() {
    if (auto st = zk_.Start(); !st.ok()) {
      std::fprintf(stderr, "fleet: the ZooKeeper ensemble did not start: %s\n",
                   st.ToString().c_str());
      return 1;
    }
    if (o_.dir.empty()) {
      auto dir = testing::MakeTempDir("fleet-bench");
      if (!dir.ok()) return 1;
      o_.dir = *dir;
    }
    // The fourth node also gets its port now, although it starts later, because Plan needs the
    // address of each node to work out the ring with four members.
    for (int n = 0; n < kNodes; ++n) {
      auto port = testing::PickFreePort();
      if (!port.ok()) return 1;
      nodes_.push_back(std::make_unique<Node>(n, *port, absl::StrCat(o_.dir, "/node-", n)));
    }
    Plan();
    for (int n = 0; n < 3; ++n) {
      if (auto st = nodes_[n]->Start(zk_.ConnectString()); !st.ok()) {
        std::fprintf(stderr, "fleet: node %d: %s\n", n, st.ToString().c_str());
        return 1;
      }
    }
    if (!StartAgents()) return 1;
    // The two clocks are read together, so an event planned on the steady clock and a call stamped
    // with wall time refer to the same start. Both begin after the agents have been launched.
    begin_ms_ = NowMs();
    const auto begin = std::chrono::steady_clock::now();
    std::printf(
        "fleet: %d agents (%s-%s), %d s, ZooKeeper ensemble %s, nodes %s %s %s + %s "
        "joining; resend.splittime %d s, %s pauses; files in %s\n",
        o_.agents, AgentIp(0).c_str(), AgentIp(o_.agents - 1).c_str(), o_.seconds,
        zk_.ConnectString().c_str(), NodeAddr(nodes_[0]->port()).c_str(),
        NodeAddr(nodes_[1]->port()).c_str(), NodeAddr(nodes_[2]->port()).c_str(),
        NodeAddr(nodes_[3]->port()).c_str(), o_.splittime,
        o_.nopause ? "no (transfer.nopause)" : "real", o_.dir.c_str());
    std::fflush(stdout);

    for (auto& e : events_) {
      // For a 300 s run the step at 0.52 is due at 156 s and the one at 0.72 at 216 s. An event
      // that takes long to take effect delays the next one if that one is already due.
      WaitWatching(begin + milliseconds(static_cast<int64_t>(e.at * o_.seconds * 1000)));
      if (g_interrupted) break;
      // A failed step is printed and the run goes on. Its time is set all the same, so the report
      // still has a bound for each window.
      const absl::Status st = e.run();
      e.ms = NowMs();  // once the change took effect
      Note(e.what + (st.ok() ? "" : " FAILED: " + st.ToString()));
    }
    if (!g_interrupted) WaitWatching(begin + seconds(o_.seconds));
    // At most `drain` more seconds until every backlog is empty.
    const auto drain_end = begin + seconds(o_.seconds + o_.drain);
    // WatchResend, called through WaitWatching, sets drained_ms_, so the wait goes in steps of at
    // most 1 s to notice it early. With drain 0 the end time is already reached and the loop body
    // does not run.
    while (!g_interrupted && drained_ms_ == 0 && std::chrono::steady_clock::now() < drain_end) {
      WaitWatching(std::min(drain_end, std::chrono::steady_clock::now() + seconds(1)));
    }
    // Taken before the stop, so the report's "not empty after" figure leaves out the time the
    // shutdown takes.
    end_ms_ = NowMs();
    Note("stopping the agents");
    // Agents stop before the nodes so that what they still send while stopping can be recorded,
    // and the ensemble, which both connect to, goes last. Report must come after all of these,
    // when the files it reads no longer grow.
    StopAgents();
    for (auto& n : nodes_) n->Stop();
    zk_.Stop();
    if (g_interrupted) {
      std::printf("fleet: interrupted; files in %s\n", o_.dir.c_str());
      return 1;
    }
    Report();
    // Removes the directory even if --dir named it; --keep prevents that. An interrupted run has
    // returned above and leaves its files in place.
    if (!o_.keep) {
      std::error_code ec;
      fs::remove_all(o_.dir, ec);
    }
    return 0;
  }

 private:
  int64_t At(double fraction) const {
    return begin_ms_ + static_cast<int64_t>(fraction * o_.seconds * 1000);
  }

  void Note(const std::string& what) {
    std::printf("[fleet +%6.1fs] %s\n", static_cast<double>(NowMs() - begin_ms_) / 1000,
                what.c_str());
    std::fflush(stdout);
  }

  // The ring's node for each agent over `nodes`.
  std::vector<int> Assign(const std::vector<int>& nodes) const {
    // Predicts placement with the ring class itself, keyed by the agent's address. `nodes` must
    // not be empty, since the ring's answer is dereferenced. The ring answers with an address,
    // which the inner loop turns back into a node index.
    rpc::HashRing ring;
    for (int n : nodes) ring.Add(NodeAddr(nodes_[n]->port()));
    std::vector<int> out;
    for (int a = 0; a < o_.agents; ++a) {
      const std::string addr = *ring.Get(AgentIp(a));
      int node = -1;
      for (int n : nodes) node = NodeAddr(nodes_[n]->port()) == addr ? n : node;
      out.push_back(node);
    }
    return out;
  }

  // Needs the ports of all nodes and a started ensemble, and must run before the timeline. Both
  // assignments are kept because the report compares real placement with them, before and after
  // node 3 joins.
  void Plan() {
    on_three_ = Assign({0, 1, 2});
    on_four_ = Assign({0, 1, 2, 3});
    // The node with most agents crashes, the next one refuses calls.
    std::vector<int> order = {0, 1, 2};
    // Counts come from the four-node ring because the faults strike after node 3 has joined; node
    // 3 itself is not a candidate. With 20, 10, 15 and 5 agents on nodes 0 to 3 the order is 0, 2,
    // 1, so node 0 crashes and node 2 refuses calls. The stable sort lets the lower index win a
    // tie.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
      return std::count(on_four_.begin(), on_four_.end(), x) >
             std::count(on_four_.begin(), on_four_.end(), y);
    });
    crashed_ = order[0];
    refused_ = order[1];
    auto zk_kill = [this] {
      // The leader is looked up when the event runs, as an election may have changed it since the
      // start. The index is kept for zk_back, which has nothing to restart and reports success if
      // no leader was found.
      killed_zk_ = zk_.Leader();
      if (killed_zk_ < 0) return absl::UnavailableError("no leader");
      zk_.Kill(killed_zk_);
      return absl::OkStatus();
    };
    auto zk_back = [this] {
      return killed_zk_ < 0 ? absl::OkStatus() : zk_.StartServer(killed_zk_);
    };
    auto node = [this](int n) { return nodes_[n].get(); };
    const std::string zk = zk_.ConnectString();
    // Run walks the list in order, so the fractions must ascend. EventMs finds steps by the
    // beginning of their text, so rewording one means changing the lookups in WatchResend and
    // Report too. The single-node faults do not overlap: the crashed node is due back at 0.35
    // before the next refuses at 0.38, and that one answers at 0.48 before the outage at 0.52.
    events_ = {
        {0.12, "ZooKeeper leader killed", zk_kill},
        {0.15, "node 3 joins", [=, this] { return node(3)->Start(zk); }},
        {0.19, "ZooKeeper server started again", zk_back},
        {0.27, absl::StrCat("node ", crashed_, " crashes (SIGKILL)"),
         [=, this] { return node(crashed_)->Kill(); }},
        {0.35, absl::StrCat("node ", crashed_, " starts again"),
         [=, this] { return node(crashed_)->Start(zk); }},
        {0.38, absl::StrCat("node ", refused_, " refuses calls"),
         [=, this] { return node(refused_)->Down(); }},
        {0.48, absl::StrCat("node ", refused_, " answers again"),
         [=, this] { return node(refused_)->Up(); }},
        {0.52, "every node refuses calls",
         [=, this] {
           // Update keeps the first error, and the loop still signals the remaining nodes, so one
           // failure does not leave the others serving.
           absl::Status st;
           for (int n = 0; n < kNodes; ++n) st.Update(node(n)->Down());
           return st;
         }},
        {0.72, "every node answers again",
         [=, this] {
           absl::Status st;
           // Nodes come back one after another and the event's time is taken after the last, so
           // the replay figures count from the moment when all of them answer.
           for (int n = 0; n < kNodes; ++n) st.Update(node(n)->Up());
           return st;
         }},
    };
  }

  std::string AgentDir(int a) const { return o_.dir + "/agent-" + AgentIp(a); }

  // The log and resend paths must match those that WatchResend, Report and ReportLogs read below
  // AgentDir, and the DEBUG level is what puts the value traces into the log, without which Report
  // has nothing to compare the received values with. Strings are inserted without JSON escaping,
  // so the directory's path must not contain a quote or a backslash.
  std::string ConfigText(int a) const {
    const std::string dir = AgentDir(a);
    std::ostringstream out;
    out << R"({
  "ip": ")"
        << AgentIp(a) << R"(",
  "zk": ")"
        << zk_.ConnectString() << R"(",
  "heartbeat": {"addr": "", "ns": "/fleetbench/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": ")"
        << kTransferDir << R"(", "gray": "", "enabled": true,
               "interval": 3600, "timeout": 3, "token": "fleetbench",
               "nopause": )"
        << (o_.nopause ? "true" : "false") << R"(},
  "interval": {"cpu": 3600, "net": 3600, "mem": 1, "load": 1, "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")"
        << dir << R"(/log", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "DEBUG", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "klog": {"path": ")"
        << dir << R"(/messages", "keywords": []},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 50, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": )"
        << o_.splittime << R"(, "retentiontime": 86400,
             "datadir": ")"
        << dir << R"(/resend", "datadirgray": ")" << dir << R"(/resendgray"}
})";
    return out.str();
  }

  bool StartAgents() {
    for (int a = 0; a < o_.agents; ++a) {
      const std::string dir = AgentDir(a);
      std::error_code ec;
      fs::create_directories(dir, ec);
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the agent that reads it is started.
      std::ofstream(dir + "/cfg.json") << ConfigText(a);
      auto p = std::make_unique<testing::Subprocess>();
      if (auto st = p->Start({BinDir() + "/agent", "-c", dir + "/cfg.json"}, dir + "/agent.out",
                             /*stdout_to_log=*/true);
          !st.ok()) {
        std::fprintf(stderr, "fleet: agent %d: %s\n", a, st.ToString().c_str());
        return false;
      }
      agents_.push_back(std::move(p));
      // Grown together with agents_, so the same index a works in each of these vectors.
      resend_.emplace_back();
      held_.push_back(false);
      drained_at_.push_back(0);
    }
    return true;
  }

  void StopAgents() {
    // Signalling all agents first lets them shut down side by side; the second loop then waits for
    // each. Stopping them one by one would add up their shutdown times and leave the later ones
    // collecting longer.
    for (auto& a : agents_) (void)a->Signal(SIGTERM);
    for (auto& a : agents_) a->Stop(seconds(20));
  }

  // One agent's resend directory as last seen: per file (name, inode) the
  // offset read so far and the values read.
  struct ResendSeen {
    // The inode is part of the key so that a file deleted and created again under the same name is
    // read from its start and not from the old offset.
    std::map<std::pair<std::string, ino_t>, std::pair<std::streamoff, int64_t>> files;
  };

  // Returns 0 both for a step that has not run and for a prefix that matches none. The first match
  // wins, so the prefix must include the verb: "node 1 crashes" and "node 1 starts" are different
  // steps.
  int64_t EventMs(const std::string& prefix) const {
    for (const auto& e : events_) {
      if (e.what.rfind(prefix, 0) == 0) return e.ms;
    }
    return 0;
  }

  // Reads what is new in every resend directory: the keys found there are
  // marked as backlog; after the outage's end, notes when no directory
  // holds a value any more.
  void WatchResend() {
    int64_t total = 0;
    int holding = 0;
    for (int a = 0; a < o_.agents; ++a) {
      ResendSeen& seen = resend_[a];
      // Built anew in each round from the files present, so entries of deleted files, and the
      // values counted for them, drop out when it replaces the old map.
      std::map<std::pair<std::string, ino_t>, std::pair<std::streamoff, int64_t>> now;
      int64_t values = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(AgentDir(a) + "/resend", ec)) {
        const std::string name = e.path().filename().string();
        // Only names made up entirely of digits are counted as resend files; others in the
        // directory are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st;
        // The agent is running and may remove a file between the listing and this call, in which
        // case it is skipped.
        if (stat(e.path().c_str(), &st) != 0) continue;
        const auto id = std::make_pair(name, st.st_ino);
        std::pair<std::streamoff, int64_t> file{0, 0};
        if (auto it = seen.files.find(id); it != seen.files.end()) file = it->second;
        if (st.st_size < file.first) file = {0, 0};  // truncated: read again
        ReadLinesFrom(e.path().string(), &file.first, [&](std::string_view line) {
          MetricValue v;
          if (cache::ParseResendLine(line, &v).ok()) {
            const uint32_t key = keys_.Id(a, v);
            // The mark stays after the value has been sent and its file is gone; that is how
            // Report later recognises a call as a replay. The vector reaches only as far as the
            // highest id marked, so readers must check its size.
            if (backlog_.size() <= key) backlog_.resize(key + 1, false);
            backlog_[key] = true;
          }
          ++file.second;
        });
        now[id] = file;
        if (st.st_size > 0) values += file.second;
      }
      seen.files = std::move(now);
      if (values > 0) ++holding;
      // True between the two outage events: an agent counts as having held a backlog if a sample
      // in that span found a value in its directory. The drain figures per agent rest on this
      // flag.
      if (values > 0 && EventMs("every node refuses") > 0 && EventMs("every node answers") == 0) {
        held_[a] = true;
      }
      // Keeps the first empty sample after the return; the test for 0 prevents a later refill and
      // emptying from moving the time.
      if (values == 0 && held_[a] && drained_at_[a] == 0 && EventMs("every node answers") > 0) {
        drained_at_[a] = NowMs();
      }
      total += values;
    }
    const int64_t ms = NowMs();
    const int64_t outage = EventMs("every node refuses"), back = EventMs("every node answers");
    if (outage > 0 && back == 0) {
      peak_holding_ = std::max(peak_holding_, holding);
      peak_values_ = std::max(peak_values_, total);
    }
    // Looks at all directories, including those of agents that held nothing during the outage. The
    // first sample with none holding a value fixes the time for good, and Run's drain loop ends on
    // it. Until then the last counts are kept for the report of an unfinished drain.
    if (back > 0 && drained_ms_ == 0) {
      if (holding == 0) {
        drained_ms_ = ms;
      } else {
        still_holding_ = holding;
        still_values_ = total;
      }
    }
  }

  // Sleeps until `until`, watching the resend directories every 250 ms.
  void WaitWatching(std::chrono::steady_clock::time_point until) {
    while (!g_interrupted && std::chrono::steady_clock::now() < until) {
      WatchResend();
      // Capped at `until`, so a due event is not put off by a full sampling interval; 100 ms
      // before the deadline the sleep lasts at most 100 ms.
      std::this_thread::sleep_until(
          std::min(until, std::chrono::steady_clock::now() + milliseconds(250)));
    }
  }

  // Reads every node's calls and values.
  void ReadNodes() {
    std::unordered_map<std::string, int> agent_of;
    for (int a = 0; a < o_.agents; ++a) agent_of[AgentIp(a)] = a;
    // Declared outside the node loop so that a session id seen at two nodes gets one number, which
    // the duplicate count in Report depends on.
    std::unordered_map<std::string, uint32_t> session_ids;
    for (auto& node : nodes_) {
      std::vector<std::string> values;
      std::streamoff off = 0;
      ReadLinesFrom(node->values_path(), &off,
                    [&](std::string_view line) { values.emplace_back(line); });
      off = 0;
      size_t next = 0;
      ReadLinesFrom(node->calls_path(), &off, [&](std::string_view line) {
        const auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_object()) return;
        Call c;
        c.ms = doc.value("ms", int64_t{0});
        c.node = node->index();
        const std::string session = doc.value("session", std::string());
        c.session =
            session_ids.emplace(session, static_cast<uint32_t>(session_ids.size())).first->second;
        const size_t n = doc.value("values", size_t{0});
        // Repeats are tallied apart and leave `next` where it is, because the node does not write
        // the values of a repeated session again. Advancing here would tie all later values to the
        // wrong calls.
        if (doc.value("repeat", false)) {
          ++repeat_calls_;
          repeat_values_ += static_cast<int64_t>(n);
          return;
        }
        c.first = call_keys_.size();
        for (size_t i = 0; i < n && next < values.size(); ++i, ++next) {
          MetricValue v;
          // The loop's increment still runs on continue, so an unreadable line uses up its place
          // and the following values stay aligned with their calls.
          if (!cache::ParseResendLine(values[next], &v).ok()) continue;
          auto it = agent_of.find(v.endpoint());
          if (it == agent_of.end()) {
            ++foreign_values_;
            continue;
          }
          c.agent = it->second;
          call_keys_.push_back(keys_.Id(it->second, v));
        }
        c.n = call_keys_.size() - c.first;
        calls_.push_back(c);
      });
    }
    // Calls were appended node by node. FirstCall and the search for node 3's first value stop at
    // the first match, so they need the list in time order. The slices into call_keys_ stay valid
    // because that vector is not reordered.
    std::sort(calls_.begin(), calls_.end(),
              [](const Call& x, const Call& y) { return x.ms < y.ms; });
  }

  // The first call at or after `from` of agent `a` that `pred` accepts; 0
  // when none.
  template <typename Pred>
  int64_t FirstCall(int a, int64_t from, Pred pred) const {
    for (const Call& c : calls_) {
      if (c.ms >= from && c.agent == a && pred(c)) return c.ms;
    }
    return 0;
  }

  // Values per node received in [from, to).
  std::vector<int64_t> PerNode(int64_t from, int64_t to) const {
    std::vector<int64_t> out(kNodes, 0);
    for (const Call& c : calls_) {
      // The half-open range keeps a call at a boundary from being counted in two adjoining
      // windows.
      if (c.ms >= from && c.ms < to) out[c.node] += static_cast<int64_t>(c.n);
    }
    return out;
  }

  void PrintSpread(const std::string& label, const std::vector<int64_t>& per,
                   const std::vector<int>& nodes) {
    int64_t total = 0, max = 0;
    std::string cells;
    for (int n = 0; n < kNodes; ++n) {
      const bool in = std::count(nodes.begin(), nodes.end(), n) > 0;
      cells += in ? absl::StrFormat(" %9d", per[n]) : absl::StrFormat(" %9s", "-");
      if (!in) continue;
      total += per[n];
      max = std::max(max, per[n]);
    }
    // The last column is the largest share over the mean of the listed nodes, 1.00 being perfectly
    // even: 300, 500 and 400 values have mean 400 and give 1.25. Nodes outside the list print a
    // dash and do not enter the mean.
    const double mean = static_cast<double>(total) / static_cast<double>(nodes.size());
    std::printf("  %-34s%s   %5.2f\n", label.c_str(), cells.c_str(),
                mean > 0 ? static_cast<double>(max) / mean : 0.0);
  }

  void PrintAgents(const std::string& label, const std::vector<int>& assign,
                   const std::vector<int>& nodes) {
    std::vector<int64_t> count(kNodes, 0);
    for (int n : assign) ++count[n];
    PrintSpread(label, count, nodes);
  }

  // The share of agent values in [from, to) that reached the ring's node.
  std::string OnRing(const std::vector<int>& assign, int64_t from, int64_t to) const {
    int64_t on = 0, all = 0;
    for (const Call& c : calls_) {
      // Calls without a fleet agent have index -1 and must be skipped before it is used to look up
      // the assignment.
      if (c.ms < from || c.ms >= to || c.agent < 0) continue;
      all += static_cast<int64_t>(c.n);
      if (assign[c.agent] == c.node) on += static_cast<int64_t>(c.n);
    }
    return all == 0 ? "-"
                    : absl::StrFormat("%.1f%%",
                                      100.0 * static_cast<double>(on) / static_cast<double>(all));
  }

  std::string Agents(const std::vector<int>& assign, int n) const {
    return absl::StrFormat("its %d agents", std::count(assign.begin(), assign.end(), n));
  }

  // For the agents of node `n` on `assign`: seconds from `from` until each
  // had a call at a node `pred` accepts; their median and max.
  std::string Follow(const std::vector<int>& assign, int n, int64_t from,
                     const std::function<bool(const Call&)>& pred) const {
    std::vector<double> after;
    int never = 0;
    for (int a = 0; a < o_.agents; ++a) {
      if (assign[a] != n) continue;
      const int64_t ms = FirstCall(a, from, pred);
      // Agents without a matching call are counted apart and do not enter the median or the
      // maximum. If no agent had one, the text reads 0.0 s for both, followed by the number that
      // never did.
      if (ms == 0) {
        ++never;
      } else {
        after.push_back(static_cast<double>(ms - from) / 1000);
      }
    }
    std::string out =
        absl::StrFormat("median %s, max %s", Seconds(Percentile(after, 0.5)),
                        Seconds(after.empty() ? 0 : *std::max_element(after.begin(), after.end())));
    if (never > 0) out += absl::StrFormat(", %d never", never);
    return out;
  }

  void Report() {
    // Must come first: it fills the calls and adds their keys, on which the figures below rest.
    ReadNodes();
    std::printf("\n== fleet figures\n");
    const std::vector<int> three = {0, 1, 2}, four = {0, 1, 2, 3};
    const int64_t join = EventMs("node 3 joins");
    const int64_t crash = EventMs(absl::StrCat("node ", crashed_, " crashes"));
    const int64_t crash_back = EventMs(absl::StrCat("node ", crashed_, " starts"));
    const int64_t refuse = EventMs(absl::StrCat("node ", refused_, " refuses"));
    const int64_t refuse_back = EventMs(absl::StrCat("node ", refused_, " answers"));
    const int64_t outage = EventMs("every node refuses");
    const int64_t back = EventMs("every node answers");

    std::printf(
        "values per node (by arrival)           node 0    node 1    node 2    node 3  max/mean\n");
    const auto rel = [&](int64_t ms) { return static_cast<double>(ms - begin_ms_) / 1000; };
    // The first values come up to 10 s after an agent's start.
    const int64_t warm = std::max(At(0.05), begin_ms_ + 12000);
    PrintSpread(absl::StrFormat("three nodes, %.0f-%.0f s", rel(warm), rel(join)),
                PerNode(warm, join), three);
    // The first 10 s after the join are left out, as agents are still moving to the new node. In a
    // 300 s run with the join at 45 s and the crash at 81 s the window is 55 to 81 s.
    PrintSpread(absl::StrFormat("four nodes, %.0f-%.0f s", rel(join + 10000), rel(crash)),
                PerNode(join + 10000, crash), four);
    PrintSpread("whole run", PerNode(0, INT64_MAX), four);
    PrintAgents("agents by the ring, three nodes", on_three_, three);
    PrintAgents("agents by the ring, four nodes", on_four_, four);
    std::printf("  values at the ring's node: %s (three nodes), %s (four nodes)\n",
                OnRing(on_three_, warm, join).c_str(),
                OnRing(on_four_, join + 10000, crash).c_str());

    // The new node.
    int64_t first_new = 0;
    for (const Call& c : calls_) {
      if (c.node == 3) {
        first_new = c.ms;
        break;
      }
    }
    std::printf(
        "new node 3: first value %s after it joined; %s there after %s\n",
        first_new == 0 ? "never" : Seconds(static_cast<double>(first_new - join) / 1000).c_str(),
        Agents(on_four_, 3).c_str(),
        Follow(on_four_, 3, join, [](const Call& c) { return c.node == 3; }).c_str());
    const int cr = crashed_, rf = refused_;
    std::printf("node %d crashed: %s at another node after %s\n", cr, Agents(on_four_, cr).c_str(),
                Follow(on_four_, cr, crash, [cr](const Call& c) { return c.node != cr; }).c_str());
    std::printf(
        "node %d started again: %s back there after %s\n", cr, Agents(on_four_, cr).c_str(),
        Follow(on_four_, cr, crash_back, [cr](const Call& c) { return c.node == cr; }).c_str());
    std::printf("node %d refused calls: %s at another node after %s\n", rf,
                Agents(on_four_, rf).c_str(),
                Follow(on_four_, rf, refuse, [rf](const Call& c) { return c.node != rf; }).c_str());
    std::printf(
        "node %d answered again: %s back there after %s\n", rf, Agents(on_four_, rf).c_str(),
        Follow(on_four_, rf, refuse_back, [rf](const Call& c) { return c.node == rf; }).c_str());

    // The outage of every node.
    std::vector<double> first_replay, first_any;
    int no_replay = 0, had_backlog = 0;
    for (int a = 0; a < o_.agents; ++a) {
      const int64_t any = FirstCall(a, back, [](const Call&) { return true; });
      if (any > 0) first_any.push_back(static_cast<double>(any - back) / 1000);
      if (!held_[a]) continue;
      ++had_backlog;
      const int64_t replay = FirstCall(a, back, [this](const Call& c) {
        for (size_t i = c.first; i < c.first + c.n; ++i) {
          // The size check is needed because ReadNodes adds keys after the watching has ended, and
          // their ids can lie beyond the end of backlog_. One marked value is enough to make the
          // whole call a replay.
          if (call_keys_[i] < backlog_.size() && backlog_[call_keys_[i]]) return true;
        }
        return false;
      });
      if (replay == 0) {
        ++no_replay;
      } else {
        first_replay.push_back(static_cast<double>(replay - back) / 1000);
      }
    }
    const auto spread = [](const std::vector<double>& v) {
      // Guards the dereferences of min_element and max_element below, which need at least one
      // value.
      if (v.empty()) return std::string("none");
      return absl::StrFormat(
          "min %s, p10 %s, median %s, p90 %s, max %s (spread %s)",
          Seconds(*std::min_element(v.begin(), v.end())), Seconds(Percentile(v, 0.1)),
          Seconds(Percentile(v, 0.5)), Seconds(Percentile(v, 0.9)),
          Seconds(*std::max_element(v.begin(), v.end())),
          Seconds(*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end())));
    };
    std::printf(
        "outage of every node (%s): %d agents held a backlog, at most %lld values in %d "
        "resend directories\n",
        Seconds(static_cast<double>(back - outage) / 1000).c_str(), had_backlog,
        static_cast<long long>(peak_values_), peak_holding_);
    std::printf("  first call after the return:        %s\n", spread(first_any).c_str());
    std::printf("  first replay call after the return: %s%s\n", spread(first_replay).c_str(),
                no_replay > 0 ? absl::StrFormat("; %d agents none", no_replay).c_str() : "");
    std::vector<double> drained;
    for (int a = 0; a < o_.agents; ++a) {
      if (held_[a] && drained_at_[a] > 0) {
        drained.push_back(static_cast<double>(drained_at_[a] - back) / 1000);
      }
    }
    std::printf("  resend directory empty after the return, per agent: %zu of %d: %s\n",
                drained.size(), had_backlog, spread(drained).c_str());
    if (drained_ms_ > 0) {
      std::printf("  every resend directory empty %s after the return\n",
                  Seconds(static_cast<double>(drained_ms_ - back) / 1000).c_str());
    } else {
      std::printf(
          "  resend directories not empty %s after the return (%d agents still hold "
          "%lld values)\n",
          Seconds(static_cast<double>(end_ms_ - back) / 1000).c_str(), still_holding_,
          static_cast<long long>(still_values_));
    }

    // Duplicates: each later copy of a value, with the session id of its
    // call already seen with an earlier copy or not.
    std::vector<int32_t> copies(keys_.size(), 0);
    // The sessions in which each key has arrived so far. A value that comes in session A, again in
    // A and then in B counts as one duplicated value with two extra copies, one with a known
    // session and one with a new one.
    std::vector<std::vector<uint32_t>> sessions_of(keys_.size());
    int64_t dup_known = 0, dup_new = 0, dup_keys = 0;
    std::set<std::pair<int, uint32_t>> dup_calls;
    for (const Call& c : calls_) {
      for (size_t i = c.first; i < c.first + c.n; ++i) {
        const uint32_t k = call_keys_[i];
        auto& seen = sessions_of[k];
        if (++copies[k] > 1) {
          if (copies[k] == 2) ++dup_keys;
          // A set of node and session pairs, so several duplicated values in one call count as a
          // single call in the printed figure.
          dup_calls.insert({c.node, c.session});
          if (std::find(seen.begin(), seen.end(), c.session) != seen.end()) {
            ++dup_known;
          } else {
            ++dup_new;
          }
        }
        seen.push_back(c.session);
      }
    }
    std::printf(
        "duplicates: %lld values received more than once (%lld extra copies in %zu "
        "calls): %lld with a session id already seen with that value, %lld with a new "
        "one; dropped by the nodes as repeats of a session: %lld calls, %lld values\n",
        static_cast<long long>(dup_keys), static_cast<long long>(dup_known + dup_new),
        dup_calls.size(), static_cast<long long>(dup_known), static_cast<long long>(dup_new),
        static_cast<long long>(repeat_calls_), static_cast<long long>(repeat_values_));

    // Losses: every value an agent traced reached a node or is on its disk.
    std::vector<int32_t> produced(keys_.size(), 0);
    int64_t traced = 0;
    for (int a = 0; a < o_.agents; ++a) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(AgentDir(a) + "/log", ec)) {
        std::istringstream in(ReadText(e.path().string()));
        for (std::string line; std::getline(in, line);) {
          const size_t at = line.find(kTrace);
          if (at == std::string::npos) continue;
          MetricValue v;
          // The array size includes the terminating zero, hence the minus 1 to reach the first
          // character after the marker.
          if (!cache::ParseResendLine(std::string_view(line).substr(at + sizeof(kTrace) - 1), &v)
                   .ok()) {
            continue;
          }
          const uint32_t k = keys_.Id(a, v);
          // A traced value that was neither received nor seen on disk gets a new id here, beyond
          // the size the vector started with.
          if (produced.size() <= k) produced.resize(k + 1, 0);
          ++produced[k];
          ++traced;
        }
      }
    }
    std::vector<int32_t> on_disk(keys_.size(), 0);
    int64_t disk_values = 0;
    for (int a = 0; a < o_.agents; ++a) {
      std::error_code ec;
      // Read from the beginning, independent of the offsets WatchResend kept, because this is what
      // remains after the agents have stopped.
      for (const auto& e : fs::directory_iterator(AgentDir(a) + "/resend", ec)) {
        std::streamoff off = 0;
        ReadLinesFrom(e.path().string(), &off, [&](std::string_view line) {
          MetricValue v;
          if (!cache::ParseResendLine(line, &v).ok()) return;
          const uint32_t k = keys_.Id(a, v);
          if (on_disk.size() <= k) on_disk.resize(k + 1, 0);
          ++on_disk[k];
          ++disk_values;
        });
      }
    }
    // Reading the traces and the disk may have added keys, so the three vectors are brought to one
    // length before the loop indexes them all by key.
    copies.resize(keys_.size(), 0);
    produced.resize(keys_.size(), 0);
    on_disk.resize(keys_.size(), 0);
    int64_t received = 0, waiting = 0, lost = 0, unknown = 0, disk_received = 0;
    std::vector<int64_t> lost_by_agent(o_.agents, 0);
    for (size_t k = 0; k < keys_.size(); ++k) {
      const int64_t want = produced[k];
      // Each produced value is settled once: as received, else as waiting on disk, else as lost.
      // With 3 produced, 1 received and 1 on disk, 1 is lost. The minimum keeps extra copies from
      // counting: 1 produced and 2 received gives 1, and the surplus cannot hide the loss of
      // another key.
      const int64_t got = std::min<int64_t>(want, copies[k]);
      received += got;
      const int64_t disk = std::min<int64_t>(want - got, on_disk[k]);
      waiting += disk;
      lost += want - got - disk;
      lost_by_agent[keys_.agent(static_cast<uint32_t>(k))] += want - got - disk;
      if (want == 0 && copies[k] > 0) ++unknown;
      // Lines on disk of a value a node has: a replay after a restart sends
      // them again.
      disk_received += std::min<int64_t>(on_disk[k], copies[k]);
    }
    int agents_losing = 0;
    for (int64_t l : lost_by_agent) agents_losing += l > 0 ? 1 : 0;
    std::printf(
        "losses: %lld values collected (the agents' traces), %lld of them received, "
        "%lld on disk at the end (%lld values in the resend files, %lld of them received "
        "already), %lld lost (%d agents)%s\n",
        static_cast<long long>(traced), static_cast<long long>(received),
        static_cast<long long>(waiting), static_cast<long long>(disk_values),
        static_cast<long long>(disk_received), static_cast<long long>(lost), agents_losing,
        unknown > 0 ? absl::StrFormat("; %lld received values not in any trace",
                                      static_cast<long long>(unknown))
                          .c_str()
                    : "");
    if (foreign_values_ > 0) {
      std::printf("  %lld received values of no agent of the fleet\n",
                  static_cast<long long>(foreign_values_));
    }
    ReportLogs();
  }

  // The agents' own lines: sessions through the leader kill, losses they
  // counted, calls cancelled at the stop.
  void ReportLogs() {
    int kept = 0, reconnected = 0, expired = 0, canceled_agents = 0;
    int64_t canceled = 0, max_lost = 0;
    for (int a = 0; a < o_.agents; ++a) {
      std::string text;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(AgentDir(a) + "/log", ec)) {
        text += ReadText(e.path().string());
      }
      int connected = 0, again = 0, gone = 0;
      int64_t cancels = 0;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        // Value traces are left out so that their text cannot match one of the patterns below.
        if (line.find(kTrace) != std::string::npos) continue;
        if (line.find("[zookeeper][session] connected to server ") != std::string::npos)
          ++connected;
        if (line.find("[zookeeper][session] reconnected to server ") != std::string::npos) ++again;
        if (line.find("[zookeeper][session] expired") != std::string::npos) ++gone;
        if (line.find("code = Canceled") != std::string::npos) ++cancels;
        const size_t at = line.find(" lost since start");
        if (at != std::string::npos) {
          // Takes the word before the marker: in "... 12 lost since start" `at` is the space after
          // 12 and `from` the space before it, so the piece between them is "12". The number is a
          // running total, therefore the largest is kept and not a sum.
          const size_t from = line.find_last_of(' ', at - 1);
          int64_t n = 0;
          if (from != std::string::npos &&
              absl::SimpleAtoi(line.substr(from + 1, at - from - 1), &n)) {
            max_lost = std::max(max_lost, n);
          }
        }
      }
      // An agent kept its session if it logged exactly one connection and no expiry; reconnections
      // are allowed. The columns can overlap, so one agent may count both as kept and as
      // reconnected.
      kept += connected == 1 && gone == 0 ? 1 : 0;
      reconnected += again > 0 ? 1 : 0;
      expired += gone > 0 ? 1 : 0;
      canceled += cancels;
      canceled_agents += cancels > 0 ? 1 : 0;
    }
    std::printf(
        "ZooKeeper leader kill: %d of %d agents kept their one session, %d logged a "
        "reconnection, %d an expiry\n",
        kept, o_.agents, reconnected, expired);
    std::printf(
        "agents' logs: at most %lld values lost since start; %lld \"code = Canceled\" "
        "lines in %d agents\n",
        static_cast<long long>(max_lost), static_cast<long long>(canceled), canceled_agents);
  }

  Options o_;
  testing::ZkEnsemble zk_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<testing::Subprocess>> agents_;
  std::vector<ResendSeen> resend_;
  std::vector<bool> held_;           // by agent: held values during the outage
  std::vector<int64_t> drained_at_;  // by agent: first seen empty after it
  std::vector<Event> events_;
  std::vector<int> on_three_, on_four_;
  // Plan overwrites the first two. A killed_zk_ of -1 means that no server was killed and none has
  // to be started again.
  int crashed_ = 0, refused_ = 1, killed_zk_ = -1;
  int64_t begin_ms_ = 0, end_ms_ = 0;
  int64_t drained_ms_ = 0, peak_values_ = 0, still_values_ = 0;
  int peak_holding_ = 0, still_holding_ = 0;

  // Shared by WatchResend, ReadNodes and Report; a value has the same id in a resend file, a
  // node's record and a trace, which is what makes the comparison possible.
  Keys keys_;
  std::vector<bool> backlog_;  // by key id: seen in a resend file
  std::vector<Call> calls_;
  std::vector<uint32_t> call_keys_;
  int64_t repeat_calls_ = 0, repeat_values_ = 0, foreign_values_ = 0;
};

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  agent::Options options;
  if (!agent::ParseArgs(argc, argv, &options)) return 2;
  struct sigaction sa {};
  // Only sets a flag, because little else is allowed in a signal handler; the stopping itself
  // happens in Run.
  sa.sa_handler = [](int) { agent::g_interrupted = true; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A write to a pipe whose reader is gone then returns an error instead of ending the benchmark
  // with its child processes still running.
  signal(SIGPIPE, SIG_IGN);
  // Line buffering makes the progress lines appear as they happen when the output goes to a file
  // or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  agent::Fleet fleet(options);
  return fleet.Run();
}
