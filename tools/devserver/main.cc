// devserver: a development transfer + heartbeat server. Serves telvar3.Transfer
// and telvar3.HeartBeater on 127.0.0.1, registers itself in ZooKeeper as an
// ephemeral sequential node holding a NameNodeContent under each directory
// it is given, records every received metric value as a JSON line (once per
// session id), and can inject faults (failed calls, late answers, invalid
// values, going down and coming back on SIGUSR1/SIGUSR2), changed at run time
// through a control file.
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "message/render.h"
#include "name_node.pb.h"
#include "telvar3.grpc.pb.h"
#include "telvar3.pb.h"

namespace {

// Serves two gRPC services from state that main builds once and that outlives each server
// instance. A Transfer call takes a snapshot from Faults, asks Sessions whether its id is new, and
// reaches Recorder before any delay; heartbeat calls share the delay but answer from Answers.
// Faults watches its control file on one thread, and Registration replaces expired ZooKeeper
// sessions on another. Main binds the port, registers it, then waits in sigwait, where down and up
// signals rebuild only the gRPC server, so sessions, faults and nodes carry over.
constexpr char kUsage[] =
    "usage: devserver [flags]\n"
    "  --port=N            port on 127.0.0.1 to serve on; 0 picks a free one (default 0)\n"
    "  --out=FILE          append every received metric value to FILE as one JSON line\n"
    "                      (default devserver-values.jsonl)\n"
    "  --calls=FILE        append one JSON line per Transfer call taken: arrival time\n"
    "                      (Unix ms), SessionId, number of values, and whether it was\n"
    "                      a repeat (in the order of the values in --out)\n"
    "  --zk=HOSTS          ZooKeeper connection string to register in (default: none)\n"
    "  --transfer-dir=DIR  register a node under DIR for the transfer service\n"
    "  --heartbeat-dir=DIR register a node under DIR for the heartbeat service\n"
    "  --gray-dir=DIR      register a node under DIR for the gray transfer service\n"
    "  --fail-rate=R       answer a share R (0..1) of Transfer calls with UNAVAILABLE\n"
    "                      (nothing recorded)\n"
    "  --delay-ms=N        answer every call N ms late; Transfer values are recorded\n"
    "                      first, so a caller whose deadline passes still had them taken\n"
    "  --control=FILE      JSON {\"delay_ms\": N, \"fail_rate\": R} read again whenever\n"
    "                      FILE changes (checked every 100 ms); its values replace the\n"
    "                      two flags above from then on; a key it lacks, or a missing\n"
    "                      FILE, leaves the flag's value\n"
    "  --invalid           report every received value invalid\n"
    "  --invalid-metric=S  report invalid the values whose metric name contains S\n"
    "  --answers=FILE      JSON answers for HeartbeatAlive, ReportVersion, MonitorItems,\n"
    "                      KernelLogConf (objects keyed by method name)\n"
    "  --help              this text\n"
    "A Transfer call whose SessionId was recorded before (the last 100000 ids are\n"
    "kept) is answered as a success without recording its values again; stderr gets\n"
    "\"devserver: repeat of session <id>, <n> values not recorded\" for each.\n"
    "signals: SIGUSR1 stops serving, SIGUSR2 serves again on the same port,\n"
    "SIGTERM/SIGINT remove the ZooKeeper nodes and exit.\n"
    "stdout: \"devserver listening 127.0.0.1:<port>\" when serving, \"devserver down\" when not,\n"
    "\"devserver faults delay-ms=<N> fail-rate=<R>\" each time the control file is applied.\n";

struct Flags {
  int port = 0;
  std::string out = "devserver-values.jsonl";
  std::string calls;
  std::string zk;
  // Filled in command-line order; nothing records which flag a directory came from, because each
  // of them gets the same node content.
  std::vector<std::string> dirs;  // transfer, heartbeat, gray (non-empty ones)
  double fail_rate = 0;
  int delay_ms = 0;
  bool invalid = false;
  std::string invalid_metric;
  std::string answers;
  std::string control;
};

// Accepts both --name=value and --name value. Returns false after printing the reason, and the
// ranges are checked once at the end, after the last flag has been read.
bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      std::cerr << "devserver: unexpected argument " << arg << "\n";
      return false;
    }
    arg = arg.substr(2);
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first '=', so a value may hold more of them: --zk=a=b gives name zk and value
    // a=b.
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "help") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Handled before the code that takes the next argument as a value, so a bare --invalid leaves
    // the following flag alone. Only the = form can turn it off, as in --invalid=false.
    if (name == "invalid") {
      f->invalid = !has_value || value == "true" || value == "1";
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::cerr << "devserver: flag --" << name << " needs a value\n";
        return false;
      }
      value = argv[++i];
    }
    // Stays null for text flags, which skips the check after the chain. The number parsers set it
    // to the first character they did not use.
    char* end = nullptr;
    if (name == "port") {
      f->port = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    } else if (name == "out") {
      f->out = value;
    } else if (name == "calls") {
      f->calls = value;
    } else if (name == "zk") {
      f->zk = value;
    } else if (name == "transfer-dir" || name == "heartbeat-dir" || name == "gray-dir") {
      if (!value.empty()) f->dirs.push_back(value);
    } else if (name == "invalid-metric") {
      f->invalid_metric = value;
    } else if (name == "fail-rate") {
      f->fail_rate = std::strtod(value.c_str(), &end);
    } else if (name == "delay-ms") {
      f->delay_ms = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    } else if (name == "answers") {
      f->answers = value;
    } else if (name == "control") {
      f->control = value;
    } else {
      std::cerr << "devserver: unknown flag --" << name << "\n" << kUsage;
      return false;
    }
    // For --port=80x the parse stops at 'x', so the flag is refused rather than read as 80. An
    // empty value stops at the terminator and counts as 0.
    if (end != nullptr && *end != '\0') {
      std::cerr << "devserver: bad value for --" << name << ": " << value << "\n";
      return false;
    }
  }
  if (f->port < 0 || f->port > 65535 || f->fail_rate < 0 || f->fail_rate > 1 || f->delay_ms < 0) {
    std::cerr << "devserver: flag value out of range\n";
    return false;
  }
  return true;
}

// Canned answers of the heartbeat methods.
struct Answers {
  telvar3::HeartbeatAliveResponse heartbeat;
  // Tells a configured answer from an absent one, since a default message and one loaded from an
  // empty object look the same. When false, the handler builds its answer from the request.
  bool has_heartbeat = false;
  telvar3::ReportVersionResponse version;
  telvar3::MonitorItemsResponse monitor;
  telvar3::KernelLogConfResponse klog;
};

bool LoadAnswers(const std::string& path, Answers* a) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "devserver: cannot read " << path << "\n";
    return false;
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // check below covers both bad syntax and a wrong top-level type.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    std::cerr << "devserver: " << path << " is not a JSON object\n";
    return false;
  }
  // A missing key counts as success and leaves the message at its defaults. The && chain below
  // stops at the first answer that does not fit its message type, and main then exits with status
  // 2.
  auto load = [&](const char* key, google::protobuf::Message* msg) {
    if (!doc.contains(key)) return true;
    auto st = google::protobuf::util::JsonStringToMessage(doc[key].dump(), msg);
    if (!st.ok()) std::cerr << "devserver: answers." << key << ": " << st.ToString() << "\n";
    return st.ok();
  };
  a->has_heartbeat = doc.contains("HeartbeatAlive");
  return load("HeartbeatAlive", &a->heartbeat) && load("ReportVersion", &a->version) &&
         load("MonitorItems", &a->monitor) && load("KernelLogConf", &a->klog);
}

int OpenAppend(const std::string& path) {
  // O_APPEND keeps the lines of earlier runs and puts each write at the current end of the file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    std::cerr << "devserver: cannot open " << path << ": " << std::strerror(errno) << "\n";
  return fd;
}

// Loops because write may take only part of the text: with 10 bytes to go and 6 taken, the next
// round starts at offset 6. An interrupted write is retried; any other error is logged and the
// rest of the text is dropped, with no word to the caller.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::cerr << "devserver: write: " << std::strerror(errno) << "\n";
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Appends JSON lines to the output file, one write per batch, and with a
// calls file one line per call, in the same order.
class Recorder {
 public:
  // Must succeed before the first Record. Without a calls path calls_fd_ stays -1, which Call
  // takes as "no calls file".
  bool Open(const std::string& path, const std::string& calls_path) {
    fd_ = OpenAppend(path);
    if (fd_ >= 0 && !calls_path.empty()) calls_fd_ = OpenAppend(calls_path);
    return fd_ >= 0 && (calls_path.empty() || calls_fd_ >= 0);
  }
  template <typename Values>
  void Record(const Values& values, const std::string& session_id) {
    // Built before the lock is taken, so concurrent calls wait for each other only while writing.
    std::string batch;
    for (const auto& v : values) {
      agent::message::AppendJson(v, &batch);  // a value without JSON form leaves an empty line
      batch.push_back('\n');
    }
    // Held over both writes, which keeps the two files in step: a calls line with values 3 and
    // repeat false stands for the next 3 lines of the output file.
    std::lock_guard<std::mutex> lock(mu_);
    WriteAll(fd_, batch);
    Call(session_id, values.size(), false);
  }
  // A call whose values were not recorded again.
  void Repeat(const std::string& session_id, int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    Call(session_id, n, true);
  }

 private:
  // Expects mu_ to be held by the caller; locking it here as well would deadlock, since the mutex
  // is not recursive. The time is taken under that lock, just before the write.
  void Call(const std::string& session_id, int64_t n, bool repeat) {
    if (calls_fd_ < 0) return;
    const nlohmann::json line = {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()},
                                 {"session", session_id},
                                 {"values", n},
                                 {"repeat", repeat}};
    WriteAll(calls_fd_, line.dump() + "\n");
  }

  std::mutex mu_;
  int fd_ = -1;
  int calls_fd_ = -1;
};

// One status line on standard output, whole, from any thread.
void StatusLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // std::endl flushes, so a process reading this output through a pipe sees the line at once.
  std::cout << line << std::endl;
}

// One message line on standard error, whole, from any thread.
void LogLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cerr << line + "\n" << std::flush;
}

// Copied as a pair, so one call works with a delay and a failure rate that were in force together.
struct FaultValues {
  int delay_ms = 0;
  double fail_rate = 0;
};

std::string FormatFaults(const FaultValues& v) {
  char buf[96];
  // Gives for example "delay-ms=200 fail-rate=0.25"; both the log and the status line use this
  // form.
  std::snprintf(buf, sizeof(buf), "delay-ms=%d fail-rate=%g", v.delay_ms, v.fail_rate);
  return buf;
}

// The fault settings in force: the flags' values, replaced by those of the
// control file while it exists. A watcher thread looks at the file every
// 100 ms and applies it again whenever its identity, size or modification
// time changed. Thread-safe.
class Faults {
 public:
  explicit Faults(const Flags& f) : flags_{f.delay_ms, f.fail_rate}, control_(f.control) {
    current_ = flags_;
  }
  ~Faults() {
    Stop();
    // The watcher uses the other members, so it has to end before they are destroyed. It is not
    // joinable when Start was never called or there is no control file.
    if (watcher_.joinable()) watcher_.join();
  }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // Applies the control file once, then starts the watcher. No-op without
  // --control.
  void Start() {
    if (control_.empty()) return;
    // Runs on the caller's thread, so the file's settings are in force before Start returns and
    // thus before main begins to serve.
    Check();
    watcher_ = std::thread([this] {
      while (!stop_.WaitForNotificationWithTimeout(absl::Milliseconds(100))) Check();
    });
  }

  FaultValues Current() const {
    absl::MutexLock lock(&mu_);
    return current_;
  }
  // Waits `v.delay_ms`, or less once Stop was called.
  void Delay(const FaultValues& v) const {
    // The wait is on the stop notification rather than a plain sleep, so Stop wakes every sleeping
    // handler at once, and later delays return immediately.
    if (v.delay_ms > 0) stop_.WaitForNotificationWithTimeout(absl::Milliseconds(v.delay_ms));
  }
  // Ends the watcher and every delay, so that the server can shut down.
  void Stop() {
    // A Notification may be notified only once, and Stop runs twice on a normal exit: from main
    // and again from the destructor. The test and the notify are separate steps, so two threads
    // must not call Stop at the same time.
    if (!stop_.HasBeenNotified()) stop_.Notify();
  }
  bool Fail(const FaultValues& v) {
    // Returns before the generator is touched when the rate is 0. Otherwise the draw lies in [0,
    // 1): a rate of 1 fails each call, and 0.25 fails about one in four.
    if (v.fail_rate <= 0) return false;
    absl::MutexLock lock(&mu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < v.fail_rate;
  }

 private:
  // What stat reports about the control file, used to notice a change without reading it. A
  // missing file is the default value, so a file that stays missing compares equal from one check
  // to the next. The inode catches a replacement by rename even when size and time match.
  struct FileId {
    bool exists = false;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };

  void Check() {
    FileId id;
    struct stat st;
    if (stat(control_.c_str(), &st) == 0) {
      id = {true, st.st_ino, st.st_size,
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    // checked_ forces the first pass through; without it a missing file would equal the default
    // seen_ and the first check would look like "no change".
    if (checked_ && id == seen_) return;
    const bool first = !checked_;
    checked_ = true;
    // Stored before the file is read. A file that does not parse is then reported once rather than
    // every 100 ms, and a write that lands after the stat shows up as a new identity at the next
    // check.
    seen_ = id;
    // Starts from the flags, not from the current values, so a key dropped from the file falls
    // back. With --fail-rate=0.5 and a file {"delay_ms": 200} the result is 200 and 0.5, whatever
    // an earlier file said.
    FaultValues next = flags_;
    if (id.exists) {
      std::ifstream in(control_);
      nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
      // Decode may have filled in delay_ms before refusing fail_rate. That is harmless because
      // next is thrown away here and current_ stays untouched.
      if (!Decode(doc, &next)) {
        LogLine("devserver: control " + control_ +
                ": want {\"delay_ms\": N >= 0, \"fail_rate\": 0..1}; keeping " +
                FormatFaults(Current()));
        return;
      }
    } else if (first) {
      return;  // no file at start: the flags stay
    }
    {
      // Locked only for the assignment; file reading and logging happen outside, so calls asking
      // for Current are not held up by them.
      absl::MutexLock lock(&mu_);
      current_ = next;
    }
    LogLine("devserver: control " + control_ + (id.exists ? "" : " removed") + ": " +
            FormatFaults(next));
    StatusLine("devserver faults " + FormatFaults(next));
  }

  static bool Decode(const nlohmann::json& doc, FaultValues* v) {
    if (!doc.is_object()) return false;
    if (auto it = doc.find("delay_ms"); it != doc.end()) {
      // Whole numbers only, from 0 to 3600000 ms, which is one hour; 1.5 is refused. The limit
      // also makes the cast to int below lossless.
      if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 3600000) {
        return false;
      }
      v->delay_ms = static_cast<int>(it->get<int64_t>());
    }
    if (auto it = doc.find("fail_rate"); it != doc.end()) {
      if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1) return false;
      v->fail_rate = it->get<double>();
    }
    return true;
  }

  // The baseline each application of the control file starts from; const, so the watcher reads it
  // without a lock.
  const FaultValues flags_;
  const std::string control_;
  // Used by the watcher thread only (and by Start before it runs).
  bool checked_ = false;
  FileId seen_;
  mutable absl::Mutex mu_;
  FaultValues current_ ABSL_GUARDED_BY(mu_);
  std::mt19937_64 rng_ ABSL_GUARDED_BY(mu_) = std::mt19937_64(std::random_device{}());
  // Set once and never cleared: after Stop neither the watcher nor the delays can be brought back.
  absl::Notification stop_;
  std::thread watcher_;
};

// Session ids of the calls whose values were recorded, the newest
// kCapacity of them. Thread-safe.
class Sessions {
 public:
  static constexpr size_t kCapacity = 100000;

  // True when `id` is new (it is remembered from now on); false for a
  // repeat. An empty id is never a repeat.
  bool Add(const std::string& id) {
    // Returns before anything is stored, so calls without an id are recorded each time and do not
    // push others out.
    if (id.empty()) return true;
    absl::MutexLock lock(&mu_);
    // Test and insert are one step under the lock: of two simultaneous calls with the same id,
    // exactly one gets true. A repeat does not move the id back in order_, so its age counts from
    // the first sighting.
    if (!ids_.insert(id).second) {
      ++repeats_;
      return false;
    }
    order_.push_back(id);
    if (order_.size() > kCapacity) {
      // ids_ and order_ hold the same ids, so the oldest leaves both. Adding id number 100001
      // drops the first, which would then count as new again. The erase comes first because it
      // reads the string that pop_front destroys.
      ids_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  int64_t repeats() const {
    absl::MutexLock lock(&mu_);
    return repeats_;
  }

 private:
  mutable absl::Mutex mu_;
  std::unordered_set<std::string> ids_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> order_ ABSL_GUARDED_BY(mu_);
  int64_t repeats_ ABSL_GUARDED_BY(mu_) = 0;
};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TransferImpl final : public telvar3::Transfer::Service {
 public:
  TransferImpl(Recorder* rec, Faults* faults, Sessions* sessions, bool invalid,
               std::string invalid_metric)
      : rec_(rec),
        faults_(faults),
        sessions_(sessions),
        invalid_(invalid),
        invalid_metric_(std::move(invalid_metric)) {}

  grpc::Status Update(grpc::ServerContext*, const telvar3::TransferRequest* req,
                      telvar3::TransferResponse* resp) override {
    return Handle(*req, resp);
  }
  grpc::Status StringUpdate(grpc::ServerContext*, const telvar3::TransferStringRequest* req,
                            telvar3::TransferStringResponse* resp) override {
    return Handle(*req, resp);
  }

 private:
  template <typename Req, typename Resp>
  grpc::Status Handle(const Req& req, Resp* resp) {
    const auto start = std::chrono::steady_clock::now();
    // Read once, so a change to the control file during the call cannot mix an old delay with a
    // new failure rate.
    const FaultValues faults = faults_->Current();
    const bool fail = faults_->Fail(faults);
    const int64_t n = req.metricvalues_size();
    // Values are taken before the delay: a caller whose deadline passes
    // meanwhile cannot tell whether they were.
    if (!fail) {
      if (sessions_->Add(req.sessionid())) {
        rec_->Record(req.metricvalues(), req.sessionid());
      } else {
        rec_->Repeat(req.sessionid(), n);
        LogLine("devserver: repeat of session " + req.sessionid() + ", " + std::to_string(n) +
                " values not recorded");
      }
    }
    faults_->Delay(faults);
    // Comes after the delay, so injected failures arrive late too.
    if (fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "devserver: injected failure");
    // A repeat gets the same total as the first call, so the caller cannot tell from it that
    // nothing was written. Values counted as invalid are still part of the total and have been
    // recorded.
    resp->set_total(n);
    resp->set_invalid(Invalid(req));
    // Includes the injected delay: with delay-ms=200 the reported latency is normally at least
    // 200.
    resp->set_latency(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
    resp->set_message("ok");
    resp->set_sessionid(req.sessionid());
    return grpc::Status::OK;
  }

  template <typename Req>
  int64_t Invalid(const Req& req) const {
    if (invalid_) return req.metricvalues_size();
    // An empty pattern has to be caught here, because find("") matches at position 0 of any name
    // and would make every value invalid.
    if (invalid_metric_.empty()) return 0;
    int64_t n = 0;
    for (const auto& v : req.metricvalues()) {
      // Plain case-sensitive substring search: the pattern cpu counts cpu.idle and node.cpu but
      // not CPU.
      if (v.metric().find(invalid_metric_) != std::string::npos) ++n;
    }
    return n;
  }

  Recorder* rec_;
  Faults* faults_;
  Sessions* sessions_;
  const bool invalid_;
  const std::string invalid_metric_;
};

class HeartBeaterImpl final : public telvar3::HeartBeater::Service {
 private:
  // One standard-error line per heartbeat call, in arrival order, so tests
  // can tell which node a call reached.
  static void Note(const std::string& what) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::cerr << "devserver: hb " << what << "\n" << std::flush;
  }

 public:
  // Both pointers are borrowed and must outlive the service. The answers are not changed once
  // serving starts, so handlers on several threads read them without a lock.
  HeartBeaterImpl(const Answers* answers, const Faults* faults)
      : answers_(answers), faults_(faults) {}

  grpc::Status HeartbeatAlive(grpc::ServerContext*, const telvar3::HeartbeatAliveRequest* req,
                              telvar3::HeartbeatAliveResponse* resp) override {
    // Logged before the delay, so the line appears when the call arrives and not when it is
    // answered.
    Note("HeartbeatAlive " + req->ip() + " count=" + std::to_string(req->count()));
    faults_->Delay(faults_->Current());
    // A configured answer is sent whole, with nothing filled in from the request; without one, ip
    // and count are echoed with the current time.
    if (answers_->has_heartbeat) {
      *resp = answers_->heartbeat;
    } else {
      resp->set_ip(req->ip());
      resp->set_count(req->count());
      resp->set_timestamp(NowUnix());
    }
    return grpc::Status::OK;
  }
  grpc::Status ReportVersion(grpc::ServerContext*, const telvar3::ReportVersionRequest* req,
                             telvar3::ReportVersionResponse* resp) override {
    Note("ReportVersion " + req->ip() + " version=" + req->version());
    faults_->Delay(faults_->Current());
    *resp = answers_->version;
    // A session id given in the answers file wins; otherwise the request's own is echoed. The two
    // methods below follow the same rule.
    if (resp->sessionid().empty()) resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status MonitorItems(grpc::ServerContext*, const telvar3::MonitorItemsRequest* req,
                            telvar3::MonitorItemsResponse* resp) override {
    Note("MonitorItems " + req->ip());
    faults_->Delay(faults_->Current());
    *resp = answers_->monitor;
    if (resp->sessionid().empty()) resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status KernelLogConf(grpc::ServerContext*, const telvar3::KernelLogConfRequest* req,
                             telvar3::KernelLogConfResponse* resp) override {
    Note("KernelLogConf " + req->ip());
    faults_->Delay(faults_->Current());
    *resp = answers_->klog;
    if (resp->sessionid().empty()) resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  const Answers* answers_;
  const Faults* faults_;
};

// Ephemeral sequential registration in ZooKeeper through the C client. A
// keeper thread registers again when the session expires (for example after
// a long ZooKeeper outage), so the server stays discoverable.
class Registration {
 public:
  ~Registration() { Remove(); }

  // Blocks until the nodes exist or the attempt has failed. The keeper thread starts only after a
  // success, so a failed first try is reported to the caller and not repeated in the background.
  bool Register(const std::string& hosts, const std::vector<std::string>& dirs, int port) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
    hosts_ = hosts;
    dirs_ = dirs;
    nimbara::dirsvc::NameNodeContent node;
    node.set_ip("127.0.0.1");
    node.set_port(static_cast<uint32_t>(port));
    data_ = node.SerializeAsString();
    {
      std::lock_guard<std::mutex> lock(op_mu_);
      if (!ConnectAndCreate()) return false;
    }
    keeper_ = std::thread([this] { Keep(); });
    return true;
  }

  // Can be called again, as the destructor does after main: by then the thread is joined and the
  // handle is null. stop_ is never reset, so a removed registration stays removed.
  void Remove() {
    {
      std::lock_guard<std::mutex> lock(flag_mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // Joined after flag_mu_ is released, because the keeper needs that mutex to wake, and before
    // op_mu_ is taken, because the keeper may be holding it while it registers. Once it has ended,
    // no new nodes can appear behind the deletion.
    if (keeper_.joinable()) keeper_.join();
    std::lock_guard<std::mutex> lock(op_mu_);
    CloseLocked(/*delete_nodes=*/true);
  }

 private:
  // REQUIRES: op_mu_ held.
  bool ConnectAndCreate() {
    {
      std::lock_guard<std::mutex> lock(flag_mu_);
      // Cleared before the new handle exists, since its watcher may run on the client's thread as
      // soon as zookeeper_init starts it; clearing later could wipe out the connect event.
      connected_ = false;
      expired_ = false;
    }
    zh_ = zookeeper_init(hosts_.c_str(), &Registration::Watcher, 10000, nullptr, this, 0);
    if (zh_ == nullptr) {
      std::cerr << "devserver: zookeeper_init " << hosts_ << ": " << std::strerror(errno) << "\n";
      return false;
    }
    {
      std::unique_lock<std::mutex> lock(flag_mu_);
      // The wait also ends on stop_, so Remove need not sit out the 15 seconds. The second test
      // then tells a stop without a connection from a real connect.
      if (!cv_.wait_for(lock, std::chrono::seconds(15), [&] { return connected_ || stop_; }) ||
          !connected_) {
        // Closing the handle waits for the client's threads, and the watcher on one of them may be
        // waiting for flag_mu_, so the mutex is given up first.
        lock.unlock();
        std::cerr << "devserver: cannot connect to ZooKeeper " << hosts_ << "\n";
        CloseLocked(false);
        return false;
      }
    }
    for (const std::string& dir : dirs_) {
      if (dir.empty() || dir[0] != '/') {
        std::cerr << "devserver: bad directory " << dir << "\n";
        CloseLocked(true);
        return false;
      }
      // Creates each level from the top, as ZooKeeper does not make missing parents: /a/b gives
      // /a, then /a/b. These nodes are persistent and are left in place by Remove; one that
      // already exists is fine.
      for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string parent = pos == std::string::npos ? dir : dir.substr(0, pos);
        const int rc =
            zoo_create(zh_, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
        if (rc != ZOK && rc != ZNODEEXISTS) {
          std::cerr << "devserver: create " << parent << ": " << zerror(rc) << "\n";
          CloseLocked(true);
          return false;
        }
        if (pos == std::string::npos) break;
      }
      const std::string prefix = (dir.back() == '/' ? dir : dir + "/") + "devserver-";
      // The server appends a ten-digit counter to the prefix, so the real path is known only from
      // this buffer; 32 extra bytes leave room for the digits and the terminator. /a/b/devserver-
      // might come back as /a/b/devserver-0000000003.
      std::string created(prefix.size() + 32, '\0');
      const int rc = zoo_create(zh_, prefix.c_str(), data_.data(), static_cast<int>(data_.size()),
                                &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL | ZOO_SEQUENCE, created.data(),
                                static_cast<int>(created.size()));
      if (rc != ZOK) {
        std::cerr << "devserver: create " << prefix << ": " << zerror(rc) << "\n";
        // Also deletes the nodes made for earlier directories, so a registration is either
        // complete or absent.
        CloseLocked(true);
        return false;
      }
      created.resize(std::strlen(created.c_str()));
      std::cerr << "devserver: registered " << created << "\n";
      nodes_.push_back(created);
    }
    return true;
  }

  // REQUIRES: op_mu_ held.
  void CloseLocked(bool delete_nodes) {
    // Makes the call harmless when there is no open handle, for instance after a failed attempt
    // has already closed it.
    if (zh_ == nullptr) return;
    if (delete_nodes) {
      for (const auto& path : nodes_) zoo_delete(zh_, path.c_str(), -1);
    }
    // Emptied on each close, so the list holds only paths made through the current handle.
    nodes_.clear();
    zookeeper_close(zh_);
    zh_ = nullptr;
  }

  void Keep() {
    std::unique_lock<std::mutex> lock(flag_mu_);
    while (!stop_) {
      cv_.wait(lock, [&] { return stop_ || expired_; });
      if (stop_) break;
      // ConnectAndCreate locks flag_mu_ itself and the watcher needs it to report the connection,
      // so it must be free here. It also keeps one lock order: op_mu_ first, then flag_mu_.
      lock.unlock();
      bool ok;
      {
        std::lock_guard<std::mutex> op(op_mu_);
        std::cerr << "devserver: ZooKeeper session expired, registering again\n";
        CloseLocked(false);  // the session's nodes are gone already
        ok = ConnectAndCreate();
      }
      lock.lock();
      if (!ok) {
        // ConnectAndCreate has cleared the flag, so without setting it again the wait at the top
        // would sleep on with no session. The pause of up to a second below spaces the attempts
        // and ends early only for stop_.
        expired_ = true;  // try again shortly
        cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
      }
    }
  }

  // Runs on a ZooKeeper client thread and only sets flags. Registering from here would block the
  // thread that the synchronous calls depend on. A lost connection needs no action, since the
  // client reconnects by itself and the nodes live as long as the session.
  static void Watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
    auto* self = static_cast<Registration*>(ctx);
    std::lock_guard<std::mutex> lock(self->flag_mu_);
    if (state == ZOO_CONNECTED_STATE) self->connected_ = true;
    if (state == ZOO_EXPIRED_SESSION_STATE) self->expired_ = true;
    self->cv_.notify_all();
  }

  std::string hosts_;
  std::vector<std::string> dirs_;
  std::string data_;
  std::thread keeper_;
  std::mutex op_mu_;  // guards zh_ and nodes_; never taken by the watcher
  zhandle_t* zh_ = nullptr;
  std::vector<std::string> nodes_;
  std::mutex flag_mu_;  // guards the flags below; the watcher takes only this
  std::condition_variable cv_;
  bool connected_ = false;
  bool expired_ = false;
  bool stop_ = false;
};

// Returns null when the server cannot start, and puts the bound port in *selected, which matters
// when port is 0. The services are borrowed and must outlive the returned server.
std::unique_ptr<grpc::Server> Serve(int port, int* selected, TransferImpl* transfer,
                                    HeartBeaterImpl* heartbeat) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           selected);
  builder.RegisterService(transfer);
  builder.RegisterService(heartbeat);
  return builder.BuildAndStart();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) return 2;

  // Signals are taken by the main thread only.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&sigs, s);
  // Has to come before any thread is started, because new threads inherit the mask. Otherwise a
  // signal could reach a watcher or gRPC thread and its default action would end the process
  // instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Answers answers;
  if (!flags.answers.empty() && !LoadAnswers(flags.answers, &answers)) return 2;
  Recorder recorder;
  if (!recorder.Open(flags.out, flags.calls)) return 2;
  Faults faults(flags);
  faults.Start();
  Sessions sessions;
  TransferImpl transfer(&recorder, &faults, &sessions, flags.invalid, flags.invalid_metric);
  // The server is declared after the objects its handlers use, so on return it is destroyed before
  // them.
  HeartBeaterImpl heartbeat(&answers, &faults);

  int port = 0;
  std::unique_ptr<grpc::Server> server = Serve(flags.port, &port, &transfer, &heartbeat);
  if (server == nullptr || port == 0) {
    std::cerr << "devserver: cannot listen on 127.0.0.1:" << flags.port << "\n";
    return 1;
  }
  // Registered only once the server is listening, with the port really bound, so a client that
  // finds the node can connect. The listening line comes later still, so whoever waits for it can
  // count on the nodes being there.
  Registration registration;
  if (!flags.zk.empty() && !flags.dirs.empty() &&
      !registration.Register(flags.zk, flags.dirs, port)) {
    server->Shutdown();
    return 1;
  }
  std::cerr << "devserver: flags port=" << flags.port << " out=" << flags.out << " zk=" << flags.zk
            << " fail-rate=" << flags.fail_rate << " delay-ms=" << flags.delay_ms
            << " invalid=" << (flags.invalid ? "true" : "false")
            << " invalid-metric=" << flags.invalid_metric << " answers=" << flags.answers
            << " control=" << flags.control << "\n";
  StatusLine("devserver listening 127.0.0.1:" + std::to_string(port));

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      if (server != nullptr) {
        // The deadline is already past, so calls in progress are cancelled instead of given time
        // to finish. Faults is not stopped here, because that would end delays for good, so a
        // handler in a delay can hold this up. The ZooKeeper nodes stay, and clients still find
        // the address while it is down.
        server->Shutdown(std::chrono::system_clock::now());
        server->Wait();
        server.reset();
      }
      StatusLine("devserver down");
    } else if (sig == SIGUSR2) {
      if (server == nullptr) {
        int again = 0;
        // Uses the port bound at the start and not the flag: with --port=0 the flag would pick a
        // new port, and the registered nodes would point to the old one.
        server = Serve(port, &again, &transfer, &heartbeat);
        if (server == nullptr || again != port) {
          std::cerr << "devserver: cannot listen again on 127.0.0.1:" << port << "\n";
          return 1;
        }
      }
      StatusLine("devserver listening 127.0.0.1:" + std::to_string(port));
    } else {
      std::cerr << "devserver: signal " << sig << ", stopping; " << sessions.repeats()
                << " repeated calls dropped\n";
      // The nodes go first, so new clients stop finding the server; then the delays end, because a
      // handler sleeping in one would hold up the shutdown that follows.
      registration.Remove();
      faults.Stop();
      if (server != nullptr) server->Shutdown(std::chrono::system_clock::now());
      return 0;
    }
  }
}
