// Values per second from the receive queue to a Transfer server on loopback
// (package.size 1000), beside a bare gRPC client loop sending the same
// batches over one channel: the limit. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "cache/receive_data.h"
#include "config/config.h"
#include "rpc/transfer.h"
#include "rpc/uuid.h"
#include "telvar3.grpc.pb.h"
#include "zorvik/log/logger.h"

namespace {

using agent::MetricValue;

// Both the bare request and Package.Size use this number, so the loops being compared send batches
// of equal size.
constexpr int kBatch = 1000;

// Counts the values it accepts.
class CountingServer final : public telvar3::Transfer::Service {
 public:
  CountingServer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. BuildAndStart writes the number to port_, so addr()
    // is only usable once the constructor has run.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // gRPC runs this on its own threads, possibly several calls at once, so the count changes only
  // under mu_.
  grpc::Status Update(grpc::ServerContext*, const telvar3::TransferRequest* req,
                      telvar3::TransferResponse* resp) override {
    resp->set_total(req->metricvalues_size());
    resp->set_sessionid(req->sessionid());
    {
      std::lock_guard<std::mutex> lock(mu_);
      values_ += req->metricvalues_size();
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }
  // Blocks until the running total since the server started reaches n, so callers pass an absolute
  // target, not a batch size. There is no timeout: if a value never arrives, this never returns.
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return values_ >= n; });
  }
  int64_t values() {
    std::lock_guard<std::mutex> lock(mu_);
    return values_;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t values_ = 0;
};

// One server serves every benchmark, so its count carries over from one to the next. It is never
// deleted, which keeps it usable until the process ends.
CountingServer& Server() {
  static CountingServer* s = new CountingServer();
  return *s;
}

// Tags repeat every 64 samples while values keep rising: i = 65 gives "cpu=cpu1" and 77.5.
MetricValue Sample(int i) {
  MetricValue v;
  v.set_metric("sys.host.cpu.usage");
  v.set_endpoint("10.1.2.3");
  v.set_tags("cpu=cpu" + std::to_string(i % 64));
  v.set_value(12.5 + i);
  v.set_timestamp(1700000000);
  v.set_metrictype("gauge");
  v.set_frequency(10);
  return v;
}

// Zero means the benchmark has not run; main tests for that before dividing.
double g_bare_rate = 0;
double g_queue_rate = 0;
// Values per second of process CPU time (all threads, the server's too):
// steadier than wall time on a machine shared with other work.
double g_bare_cpu_rate = 0;
double g_queue_cpu_rate = 0;

// Adds user and system time: 1 s 500000 us plus 0 s 250000 us gives 1.75. Only differences between
// two readings are used.
double ProcessCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Converts to fractional seconds before dividing, so 2000 values in 500 ms give 4000.
double Rate(int64_t values, std::chrono::steady_clock::duration d) {
  return values / std::chrono::duration<double>(d).count();
}

// Sends one call at a time, each waiting for its reply. The library may run the function several
// times with growing iteration counts; each run overwrites the global rates, so the last one is
// reported.
void BM_BareGrpcLoop(benchmark::State& state) {
  auto channel = grpc::CreateChannel(Server().addr(), grpc::InsecureChannelCredentials());
  auto stub = telvar3::Transfer::NewStub(channel);
  telvar3::TransferRequest req;
  req.set_ip("10.1.2.3");
  req.set_token("tok0123456");
  // The samples are filled in once, before the clock starts; each iteration changes only the
  // session id.
  for (int i = 0; i < kBatch; ++i) *req.add_metricvalues() = Sample(i);
  auto start = std::chrono::steady_clock::now();
  double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration needs a new one.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    req.set_sessionid(agent::rpc::NewUUID());
    telvar3::TransferResponse resp;
    if (!stub->Update(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  g_bare_rate = Rate(state.iterations() * kBatch, std::chrono::steady_clock::now() - start);
  g_bare_cpu_rate = state.iterations() * kBatch / (ProcessCpuSeconds() - cpu_start);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Real time decides the iteration count, since much of the work happens on threads other than the
// benchmark's own.
BENCHMARK(BM_BareGrpcLoop)->UseRealTime()->MinTime(2.0);

// The transfer call alone, on the pooled connection (no queue).
void BM_UpdateCall(benchmark::State& state) {
  agent::rpc::MetricBatch batch;
  for (int i = 0; i < kBatch; ++i) *batch.Add() = Sample(i);
  for (auto _ : state) {
    if (!agent::rpc::Update(batch, 0).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UpdateCall)->UseRealTime()->MinTime(2.0);

// Built on first use and shared by both queue benchmarks. The resend buffer is static because the
// queue is given a pointer to it and is itself never destroyed.
agent::cache::ReceiveData& Queue() {
  static agent::cache::ReceiveData* rd = [] {
    agent::cache::Env env;
    env.rand_int = [](int64_t) { return int64_t{0}; };
    static agent::cache::ResendBuffer resend(env);
    auto* q = new agent::cache::ReceiveData(10 * kBatch, env, &resend);
    q->StoreMetricValue(10 * kBatch);
    return q;
  }();
  return *rd;
}

void BM_ReceiveQueueToServer(benchmark::State& state) {
  auto& queue = Queue();
  std::vector<MetricValue> samples;
  for (int i = 0; i < kBatch; ++i) samples.push_back(Sample(i));
  // Earlier benchmarks and runs have already raised the server's count, so targets start from it:
  // with 5000 counted, the first wait is for 6000.
  int64_t sent = Server().values();
  std::chrono::steady_clock::duration busy{};
  double cpu = 0;
  for (auto _ : state) {
    // The producers' copies are made outside the measured time.
    state.PauseTiming();
    std::vector<std::unique_ptr<MetricValue>> batch;
    batch.reserve(kBatch);
    for (const auto& s : samples) batch.push_back(std::make_unique<MetricValue>(s));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    double cpu_start = ProcessCpuSeconds();
    // Put takes ownership, hence the new copies each round. The wait then lets the whole batch
    // arrive before the next one starts, so rounds never overlap.
    for (auto& v : batch) queue.Put(std::move(v));
    sent += kBatch;
    Server().WaitFor(sent);
    // Paused time is left out here too, because the library's pause does not affect these separate
    // clocks.
    busy += std::chrono::steady_clock::now() - start;
    cpu += ProcessCpuSeconds() - cpu_start;
  }
  g_queue_rate = Rate(state.iterations() * kBatch, busy);
  g_queue_cpu_rate = state.iterations() * kBatch / cpu;
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReceiveQueueToServer)->UseRealTime()->MinTime(2.0);

// Steady state: a producer keeps the queue fed while the consumer sends, as
// collector groups do, so putting values overlaps the calls in flight.
double g_pipelined_rate = 0;
void BM_ReceiveQueuePipelined(benchmark::State& state) {
  // Each iteration puts 20 * 1000 = 20000 values, twice the 10 * kBatch the queue is built with,
  // before waiting for the total.
  constexpr int kRounds = 20;
  auto& queue = Queue();
  std::vector<MetricValue> samples;
  for (int i = 0; i < kBatch; ++i) samples.push_back(Sample(i));
  int64_t sent = Server().values();
  std::chrono::steady_clock::duration busy{};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<MetricValue>> values;
    values.reserve(kRounds * kBatch);
    for (int r = 0; r < kRounds; ++r) {
      for (const auto& s : samples) values.push_back(std::make_unique<MetricValue>(s));
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (auto& v : values) queue.Put(std::move(v));
    sent += kRounds * kBatch;
    Server().WaitFor(sent);
    busy += std::chrono::steady_clock::now() - start;
  }
  g_pipelined_rate = Rate(state.iterations() * kRounds * kBatch, busy);
  state.SetItemsProcessed(state.iterations() * kRounds * kBatch);
}
BENCHMARK(BM_ReceiveQueuePipelined)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // As the agent runs: no lock-order check on every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string logdir = (std::filesystem::temp_directory_path() / "send-bench-XXXXXX").string();
  // mkdtemp fills in the X's within the string's own buffer, giving each run its own directory,
  // which is removed at the end.
  logdir = mkdtemp(logdir.data());
  if (!agent::log::InitLogger(logdir, "", "", 0, "ERROR").ok()) std::abort();
  auto cfg = std::make_shared<agent::config::GlobalConfig>();
  cfg->Ip = "10.1.2.3";
  // This first use of Server() starts it, since the address is unknown until a port is bound. The
  // configuration must be set before the benchmarks run.
  cfg->Transfer.Addr = Server().addr();
  cfg->Transfer.Timeout = 10;
  cfg->Transfer.Token = "tok0123456";
  cfg->Package.Size = kBatch;
  cfg->Package.Frequency = 1000;
  cfg->Package.Queuelen = 10 * kBatch;
  agent::config::SetConfig(cfg);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A command-line filter can leave benchmarks out, so their rates stay zero and no ratio is
  // printed. With 2000000 bare and 1500000 queued values per second, the ratio is 75.0%.
  if (g_bare_rate > 0 && g_queue_rate > 0) {
    std::printf("bare gRPC loop: %.0f values/s, receive queue: %.0f values/s, ratio %.1f%%\n",
                g_bare_rate, g_queue_rate, 100.0 * g_queue_rate / g_bare_rate);
    if (g_pipelined_rate > 0) {
      std::printf("fed receive queue: %.0f values/s, ratio %.1f%%\n", g_pipelined_rate,
                  100.0 * g_pipelined_rate / g_bare_rate);
    }
    std::printf("per CPU second: bare %.0f values, receive queue %.0f values, ratio %.1f%%\n",
                g_bare_cpu_rate, g_queue_cpu_rate, 100.0 * g_queue_cpu_rate / g_bare_cpu_rate);
  }
  std::filesystem::remove_all(logdir);
  return 0;
}
