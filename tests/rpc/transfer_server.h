// In-process Transfer service on 127.0.0.1 (port chosen by the system) for
// tests: records every request and can be told to fail calls.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvar3.grpc.pb.h"

namespace agent::testing {

class TransferServer final : public telvar3::Transfer::Service {
 public:
  // On `port`, or on one the system chooses when 0.
  explicit TransferServer(int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~TransferServer() override { Shutdown(); }

  void Shutdown() {
    Hold(false);
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
      server_.reset();
    }
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Calls answered with UNAVAILABLE: all while `fail_all`, plus the next
  // `fail_next` ones.
  std::atomic<bool> fail_all{false};
  std::atomic<int> fail_next{0};
  std::atomic<int64_t> invalid{0};
  std::atomic<int64_t> latency{0};

  grpc::Status Update(grpc::ServerContext*, const telvar3::TransferRequest* req,
                      telvar3::TransferResponse* resp) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    --waiting_;
    ++calls_;
    session_ids_.push_back(req->sessionid());
    if (fail_all.load() || fail_next.load() > 0) {
      if (fail_next.load() > 0) fail_next.fetch_sub(1);
      cv_.notify_all();
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected failure");
    }
    requests_.push_back(*req);
    resp->set_total(req->metricvalues_size());
    resp->set_invalid(invalid.load());
    resp->set_latency(latency.load());
    resp->set_sessionid(req->sessionid());
    cv_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status StringUpdate(grpc::ServerContext*, const telvar3::TransferStringRequest* req,
                            telvar3::TransferStringResponse* resp) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    if (fail_all.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected failure");
    string_requests_.push_back(*req);
    resp->set_total(req->metricvalues_size());
    resp->set_sessionid(req->sessionid());
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // While held, Update calls wait on arrival until released.
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Waits (up to 20 s) until `n` calls are waiting on the hold.
  bool WaitForHeld(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }
  // The SessionId of every Update call that got past the hold, failed or
  // not, in arrival order.
  std::vector<std::string> session_ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return session_ids_;
  }

  // Waits (up to 20 s) until `n` requests were accepted.
  bool WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
  }

  // Waits (up to 20 s) until `n` calls, failed or not, arrived.
  bool WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ >= n; });
  }

  std::vector<telvar3::TransferRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<telvar3::TransferStringRequest> string_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return string_requests_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t values() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.metricvalues_size();
    return n;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool hold_ = false;
  int waiting_ = 0;
  std::vector<std::string> session_ids_;
  std::vector<telvar3::TransferRequest> requests_;
  std::vector<telvar3::TransferStringRequest> string_requests_;
};

}  // namespace agent::testing
