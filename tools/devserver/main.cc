// devserver: a development transfer + heartbeat server. Serves telvar3.Transfer
// and telvar3.HeartBeater on 127.0.0.1, registers itself in ZooKeeper as an
// ephemeral sequential node holding a NameNodeContent under each directory
// it is given, records every received metric value as a JSON line, and can
// inject faults (failed calls, delays, invalid values, going down and coming
// back on SIGUSR1/SIGUSR2).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "message/render.h"
#include "name_node.pb.h"
#include "telvar3.grpc.pb.h"
#include "telvar3.pb.h"

namespace {

constexpr char kUsage[] =
    "usage: devserver [flags]\n"
    "  --port=N            port on 127.0.0.1 to serve on; 0 picks a free one (default 0)\n"
    "  --out=FILE          append every received metric value to FILE as one JSON line\n"
    "                      (default devserver-values.jsonl)\n"
    "  --zk=HOSTS          ZooKeeper connection string to register in (default: none)\n"
    "  --transfer-dir=DIR  register a node under DIR for the transfer service\n"
    "  --heartbeat-dir=DIR register a node under DIR for the heartbeat service\n"
    "  --gray-dir=DIR      register a node under DIR for the gray transfer service\n"
    "  --fail-rate=R       answer a share R (0..1) of Transfer calls with UNAVAILABLE\n"
    "  --delay-ms=N        sleep N ms before answering every call\n"
    "  --invalid           report every received value invalid\n"
    "  --answers=FILE      JSON answers for HeartbeatAlive, ReportVersion, MonitorItems,\n"
    "                      KernelLogConf (objects keyed by method name)\n"
    "  --help              this text\n"
    "signals: SIGUSR1 stops serving, SIGUSR2 serves again on the same port,\n"
    "SIGTERM/SIGINT remove the ZooKeeper nodes and exit.\n"
    "stdout: \"devserver listening 127.0.0.1:<port>\" when serving, \"devserver down\" when not.\n";

struct Flags {
  int port = 0;
  std::string out = "devserver-values.jsonl";
  std::string zk;
  std::vector<std::string> dirs;  // transfer, heartbeat, gray (non-empty ones)
  double fail_rate = 0;
  int delay_ms = 0;
  bool invalid = false;
  std::string answers;
};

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
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "help") {
      std::cout << kUsage;
      std::exit(0);
    }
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
    char* end = nullptr;
    if (name == "port") {
      f->port = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    } else if (name == "out") {
      f->out = value;
    } else if (name == "zk") {
      f->zk = value;
    } else if (name == "transfer-dir" || name == "heartbeat-dir" || name == "gray-dir") {
      if (!value.empty()) f->dirs.push_back(value);
    } else if (name == "fail-rate") {
      f->fail_rate = std::strtod(value.c_str(), &end);
    } else if (name == "delay-ms") {
      f->delay_ms = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    } else if (name == "answers") {
      f->answers = value;
    } else {
      std::cerr << "devserver: unknown flag --" << name << "\n" << kUsage;
      return false;
    }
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
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    std::cerr << "devserver: " << path << " is not a JSON object\n";
    return false;
  }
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

// Appends JSON lines to the output file, one write per batch.
class Recorder {
 public:
  bool Open(const std::string& path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) std::cerr << "devserver: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return fd_ >= 0;
  }
  template <typename Values>
  void Record(const Values& values) {
    std::string batch;
    for (const auto& v : values) {
      agent::message::AppendJson(v, &batch);  // a value without JSON form leaves an empty line
      batch.push_back('\n');
    }
    std::lock_guard<std::mutex> lock(mu_);
    size_t done = 0;
    while (done < batch.size()) {
      const ssize_t n = write(fd_, batch.data() + done, batch.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::cerr << "devserver: write: " << std::strerror(errno) << "\n";
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

class Faults {
 public:
  explicit Faults(const Flags& f) : fail_rate_(f.fail_rate), delay_ms_(f.delay_ms) {}
  void Delay() const {
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  }
  bool Fail() {
    if (fail_rate_ <= 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < fail_rate_;
  }

 private:
  const double fail_rate_;
  const int delay_ms_;
  std::mutex mu_;
  std::mt19937_64 rng_{std::random_device{}()};
};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TransferImpl final : public telvar3::Transfer::Service {
 public:
  TransferImpl(Recorder* rec, Faults* faults, bool invalid)
      : rec_(rec), faults_(faults), invalid_(invalid) {}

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
    faults_->Delay();
    if (faults_->Fail()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "devserver: injected failure");
    rec_->Record(req.metricvalues());
    const int64_t n = req.metricvalues_size();
    resp->set_total(n);
    resp->set_invalid(invalid_ ? n : 0);
    resp->set_latency(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
    resp->set_message("ok");
    resp->set_sessionid(req.sessionid());
    return grpc::Status::OK;
  }

  Recorder* rec_;
  Faults* faults_;
  const bool invalid_;
};

class HeartBeaterImpl final : public telvar3::HeartBeater::Service {
 public:
  HeartBeaterImpl(const Answers* answers, Faults* faults) : answers_(answers), faults_(faults) {}

  grpc::Status HeartbeatAlive(grpc::ServerContext*, const telvar3::HeartbeatAliveRequest* req,
                              telvar3::HeartbeatAliveResponse* resp) override {
    faults_->Delay();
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
    faults_->Delay();
    *resp = answers_->version;
    if (resp->sessionid().empty()) resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status MonitorItems(grpc::ServerContext*, const telvar3::MonitorItemsRequest* req,
                            telvar3::MonitorItemsResponse* resp) override {
    faults_->Delay();
    *resp = answers_->monitor;
    if (resp->sessionid().empty()) resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status KernelLogConf(grpc::ServerContext*, const telvar3::KernelLogConfRequest* req,
                             telvar3::KernelLogConfResponse* resp) override {
    faults_->Delay();
    *resp = answers_->klog;
    if (resp->sessionid().empty()) resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  const Answers* answers_;
  Faults* faults_;
};

// Ephemeral sequential registration in ZooKeeper through the C client. A
// keeper thread registers again when the session expires (for example after
// a long ZooKeeper outage), so the server stays discoverable.
class Registration {
 public:
  ~Registration() { Remove(); }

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

  void Remove() {
    {
      std::lock_guard<std::mutex> lock(flag_mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (keeper_.joinable()) keeper_.join();
    std::lock_guard<std::mutex> lock(op_mu_);
    CloseLocked(/*delete_nodes=*/true);
  }

 private:
  // REQUIRES: op_mu_ held.
  bool ConnectAndCreate() {
    {
      std::lock_guard<std::mutex> lock(flag_mu_);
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
      if (!cv_.wait_for(lock, std::chrono::seconds(15), [&] { return connected_ || stop_; }) ||
          !connected_) {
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
      for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string parent = pos == std::string::npos ? dir : dir.substr(0, pos);
        const int rc = zoo_create(zh_, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
        if (rc != ZOK && rc != ZNODEEXISTS) {
          std::cerr << "devserver: create " << parent << ": " << zerror(rc) << "\n";
          CloseLocked(true);
          return false;
        }
        if (pos == std::string::npos) break;
      }
      const std::string prefix = (dir.back() == '/' ? dir : dir + "/") + "devserver-";
      std::string created(prefix.size() + 32, '\0');
      const int rc = zoo_create(zh_, prefix.c_str(), data_.data(), static_cast<int>(data_.size()),
                                &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL | ZOO_SEQUENCE, created.data(),
                                static_cast<int>(created.size()));
      if (rc != ZOK) {
        std::cerr << "devserver: create " << prefix << ": " << zerror(rc) << "\n";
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
    if (zh_ == nullptr) return;
    if (delete_nodes) {
      for (const auto& path : nodes_) zoo_delete(zh_, path.c_str(), -1);
    }
    nodes_.clear();
    zookeeper_close(zh_);
    zh_ = nullptr;
  }

  void Keep() {
    std::unique_lock<std::mutex> lock(flag_mu_);
    while (!stop_) {
      cv_.wait(lock, [&] { return stop_ || expired_; });
      if (stop_) break;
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
        expired_ = true;  // try again shortly
        cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
      }
    }
  }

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
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Answers answers;
  if (!flags.answers.empty() && !LoadAnswers(flags.answers, &answers)) return 2;
  Recorder recorder;
  if (!recorder.Open(flags.out)) return 2;
  Faults faults(flags);
  TransferImpl transfer(&recorder, &faults, flags.invalid);
  HeartBeaterImpl heartbeat(&answers, &faults);

  int port = 0;
  std::unique_ptr<grpc::Server> server = Serve(flags.port, &port, &transfer, &heartbeat);
  if (server == nullptr || port == 0) {
    std::cerr << "devserver: cannot listen on 127.0.0.1:" << flags.port << "\n";
    return 1;
  }
  Registration registration;
  if (!flags.zk.empty() && !flags.dirs.empty() &&
      !registration.Register(flags.zk, flags.dirs, port)) {
    server->Shutdown();
    return 1;
  }
  std::cerr << "devserver: flags port=" << flags.port << " out=" << flags.out << " zk=" << flags.zk
            << " fail-rate=" << flags.fail_rate << " delay-ms=" << flags.delay_ms
            << " invalid=" << (flags.invalid ? "true" : "false") << " answers=" << flags.answers
            << "\n";
  std::cout << "devserver listening 127.0.0.1:" << port << std::endl;

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      if (server != nullptr) {
        server->Shutdown(std::chrono::system_clock::now());
        server->Wait();
        server.reset();
      }
      std::cout << "devserver down" << std::endl;
    } else if (sig == SIGUSR2) {
      if (server == nullptr) {
        int again = 0;
        server = Serve(port, &again, &transfer, &heartbeat);
        if (server == nullptr || again != port) {
          std::cerr << "devserver: cannot listen again on 127.0.0.1:" << port << "\n";
          return 1;
        }
      }
      std::cout << "devserver listening 127.0.0.1:" << port << std::endl;
    } else {
      std::cerr << "devserver: signal " << sig << ", stopping\n";
      registration.Remove();
      if (server != nullptr) server->Shutdown(std::chrono::system_clock::now());
      return 0;
    }
  }
}
