// The event engine the daemon hands gRPC. gRPC 1.51 does a client's I/O and
// name lookups through its own polling layer; of its event engine it uses
// only the delayed and immediate runs (the channels' idle timers and the
// reconnect back-offs). Its built-in engine keeps three threads for them,
// one of which wakes every second with nothing due. This engine checks its
// delayed runs on the beats of the agent's timer instead, only when the
// earliest of them falls due (up to one period late; no check at all while
// none is waiting), and runs every closure on a small worker pool, which
// holds no thread until the first run. Connections, listeners and
// lookups, used by gRPC only under experiments the agent does not turn on,
// fail with UNIMPLEMENTED. Every method is safe from any thread.
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <chrono>
#include <map>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/timer.h"
#include "common/worker_pool.h"

namespace agent::rpc {

class TimerEventEngine final : public grpc_event_engine::experimental::EventEngine {
 public:
  // Checks its delayed runs on `timer`, which outlives it, on the first of
  // its beats (`period`) at or after the earliest due time.
  explicit TimerEventEngine(Timer* timer, std::chrono::nanoseconds period = Timer::kBeat);
  // Delayed runs not yet due are dropped (gRPC cancels its own first). Not
  // on one of the engine's own threads: it joins them (see EngineHandle).
  ~TimerEventEngine() override;

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory> factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const grpc_event_engine::experimental::EndpointConfig& args,
                           grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;
  bool IsWorkerThread() override;
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override;
  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  bool Cancel(TaskHandle handle) override;

 private:
  struct Delayed {
    Timer::Clock::time_point due;
    Closure* closure = nullptr;         // or
    absl::AnyInvocable<void()> invoke;  // when closure is null
  };

  TaskHandle AddDelayed(Duration when, Delayed d);
  // On the timer: hands the runs that are due to the pool.
  void RunDue();
  // The wait before the next check: until the earliest due time, kNever
  // when nothing waits.
  std::chrono::nanoseconds NextPause();

  WorkerPool pool_;
  absl::Mutex mu_;
  std::map<intptr_t, Delayed> delayed_ ABSL_GUARDED_BY(mu_);
  intptr_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  // When the check is due; max() while none is scheduled.
  Timer::Clock::time_point next_check_ ABSL_GUARDED_BY(mu_) = Timer::Clock::time_point::max();
  const std::chrono::nanoseconds period_;
  PeriodicTask check_;  // stopped first by the destructor
};

// A handle on an engine that outlives every handle: each call goes to that
// engine, and destroying a handle leaves it untouched. gRPC owns the engines
// its factory makes and drops the last reference on whatever thread ends
// their last user, which may be one of the engine's own workers (a
// subchannel freed by its connect callback); a handle can go there, an
// engine cannot join the thread it runs on.
class EngineHandle final : public grpc_event_engine::experimental::EventEngine {
 public:
  explicit EngineHandle(EventEngine* engine) : engine_(engine) {}

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory> factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const grpc_event_engine::experimental::EndpointConfig& args,
                           grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;
  bool IsWorkerThread() override;
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override;
  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  bool Cancel(TaskHandle handle) override;

 private:
  EventEngine* const engine_;
};

}  // namespace agent::rpc
