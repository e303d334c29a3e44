// In-process HeartBeater service on 127.0.0.1 (port chosen by the system)
// for tests: records every request, answers like a heartbeat service, and
// can be told to fail or to answer late.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telvar3.grpc.pb.h"

namespace agent::testing {

// The class is both the service implementation and the owner of the grpc::Server that runs it.
// Handlers run on gRPC's threads while a test reads from its own, so mu_ guards calls_ and
// counts_, and the switches fail_all and delay_ms are atomic.
class HeartbeatServer final : public telvar3::HeartBeater::Service {
 public:
  HeartbeatServer() {
    grpc::ServerBuilder builder;
    // Port 0 asks the system for a free port. BuildAndStart writes the chosen one to port_, so
    // port_ has to stay valid until then.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~HeartbeatServer() override {
    // A deadline of now cancels calls still in progress. Stopping in the destructor body matters
    // because mu_, cv_ and the vectors are destroyed before server_, and a running handler may
    // still use them.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::atomic<bool> fail_all{false};
  std::atomic<int> delay_ms{0};
  telvar3::KernelLogConfResponse klog_answer;  // set before calls start

  grpc::Status HeartbeatAlive(grpc::ServerContext*, const telvar3::HeartbeatAliveRequest* req,
                              telvar3::HeartbeatAliveResponse* resp) override {
    // A failed call returns here, so it shows up in calls() but not in counts(). Arrive has
    // released mu_ by then, which lets the block below lock it again.
    if (auto st = Arrive("HeartbeatAlive", req->ip()); !st.ok()) return st;
    {
      std::lock_guard<std::mutex> lock(mu_);
      counts_.push_back(req->count());
    }
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(static_cast<int64_t>(std::time(nullptr)));
    return grpc::Status::OK;
  }
  grpc::Status ReportVersion(grpc::ServerContext*, const telvar3::ReportVersionRequest* req,
                             telvar3::ReportVersionResponse* resp) override {
    if (auto st = Arrive("ReportVersion", req->ip() + " " + req->version()); !st.ok()) return st;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status MonitorItems(grpc::ServerContext*, const telvar3::MonitorItemsRequest* req,
                            telvar3::MonitorItemsResponse* resp) override {
    if (auto st = Arrive("MonitorItems", req->ip()); !st.ok()) return st;
    resp->add_monitorports(22);
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status KernelLogConf(grpc::ServerContext*, const telvar3::KernelLogConfRequest* req,
                             telvar3::KernelLogConfResponse* resp) override {
    if (auto st = Arrive("KernelLogConf", req->ip()); !st.ok()) return st;
    *resp = klog_answer;
    // Must follow the copy, which overwrites the whole response including its session id.
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  // "Method what" of every call that arrived, failed or not, in order.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The Count of every answered HeartbeatAlive.
  std::vector<int64_t> counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }
  // Waits (up to 20 s) until `n` calls arrived.
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before waiting, so calls that arrived earlier count too. The result
    // is false if the time runs out first.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
  }

 private:
  grpc::Status Arrive(const std::string& method, const std::string& what) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(method + " " + what);
      cv_.notify_all();
    }
    // Sleeps without the lock, so other handlers and calls() are not held up. The call is already
    // recorded, so one whose client gives up during the delay still counts. fail_all is read only
    // after the sleep.
    if (delay_ms.load() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    if (fail_all.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected failure");
    return grpc::Status::OK;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<int64_t> counts_;
};

}  // namespace agent::testing
