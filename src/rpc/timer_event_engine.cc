/*
 * Runs gRPC's closures on a worker pool, at once or after a delay, with all delays watched by one
 * check on the agent's timer. RunAfter stores an entry under mu_ and wakes the check if the entry
 * falls due before the next planned one; RunDue then moves the due entries to the pool and
 * NextPause plans the next check from those left. An entry leaves the map under the lock, through
 * either Cancel or RunDue, so a cancelled closure cannot run as well. EngineHandle adds no state
 * of its own and forwards to the engine it points to.
 */
#include "rpc/timer_event_engine.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace agent::rpc {
namespace {

namespace ee = grpc_event_engine::experimental;

// Set on the pool's threads: they run nothing but this engine's closures.
thread_local bool on_engine_thread = false;

absl::Status Unsupported(const char* what) {
  return absl::UnimplementedError(std::string(what) +
                                  " is not provided by the agent's event engine");
}

// Name lookups go through gRPC's own resolver; this one only fails.
class NoLookups final : public ee::EventEngine::DNSResolver {
 public:
  // The engine is borrowed, so it must outlive the resolver.
  explicit NoLookups(ee::EventEngine* engine) : engine_(engine) {}
  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve, absl::string_view,
                                  absl::string_view, ee::EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view,
                             ee::EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view,
                             ee::EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  // Nothing can be cancelled: the failure is already queued, and false tells the caller that its
  // callback still runs.
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <typename Callback>
  LookupTaskHandle Fail(Callback on_resolve) {
    // Queued instead of called here, so the callback never runs inside the lookup call, where the
    // caller may hold a lock that the callback needs.
    engine_->Run([cb = std::move(on_resolve)]() mutable { cb(Unsupported("name lookup")); });
    return {{0, 0}};
  }
  ee::EventEngine* engine_;
};

}  // namespace

// The check calls RunDue on the timer's own thread; that is acceptable because RunDue only sorts
// out entries and queues them, and the closures run on the pool.
TimerEventEngine::TimerEventEngine(Timer* timer, std::chrono::nanoseconds period)
    : pool_("grpc-engine", /*core=*/1, std::chrono::seconds(60)),
      period_(period),
      check_(
          timer, "grpc-engine", PeriodicTask::RunOn::kTimer, [this] { RunDue(); },
          [this] { return NextPause(); }) {
  // Started without a first check; the first delayed run wakes it through RunNow.
  check_.Start(PeriodicTask::kNever);
}

TimerEventEngine::~TimerEventEngine() {
  // The order matters: RunDue submits to the pool, so the check has to end before the pool does.
  check_.Stop();
  pool_.Stop();
}

absl::StatusOr<std::unique_ptr<ee::EventEngine::Listener>> TimerEventEngine::CreateListener(
    Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>, const ee::EndpointConfig&,
    std::unique_ptr<ee::MemoryAllocatorFactory>) {
  return Unsupported("listening");
}

ee::EventEngine::ConnectionHandle TimerEventEngine::Connect(OnConnectCallback on_connect,
                                                            const ResolvedAddress&,
                                                            const ee::EndpointConfig&,
                                                            ee::MemoryAllocator, Duration) {
  // The failure arrives through the callback, as the result of a connect would; the zero handle
  // names nothing that could be cancelled.
  Run([cb = std::move(on_connect)]() mutable { cb(Unsupported("connecting")); });
  return {{0, 0}};
}

bool TimerEventEngine::CancelConnect(ConnectionHandle) { return false; }

bool TimerEventEngine::IsWorkerThread() { return on_engine_thread; }

std::unique_ptr<ee::EventEngine::DNSResolver> TimerEventEngine::GetDNSResolver(
    const DNSResolver::ResolverOptions&) {
  return std::make_unique<NoLookups>(this);
}

// The closure is not owned: the caller keeps it alive until it has run, and it is not deleted
// here.
void TimerEventEngine::Run(Closure* closure) {
  pool_.Submit([closure] {
    // Set again by each job, since a pool thread may be new; it makes IsWorkerThread true inside
    // every closure.
    on_engine_thread = true;
    closure->Run();
  });
}

void TimerEventEngine::Run(absl::AnyInvocable<void()> closure) {
  // The pool takes copyable jobs; the closure is moved once, run once.
  auto held = std::make_shared<absl::AnyInvocable<void()>>(std::move(closure));
  pool_.Submit([held] {
    on_engine_thread = true;
    (*held)();
    *held = nullptr;  // what it holds goes now, not with the last copy
  });
}

ee::EventEngine::TaskHandle TimerEventEngine::AddDelayed(Duration when, Delayed d) {
  d.due = Timer::Clock::now() + std::chrono::duration_cast<Timer::Clock::duration>(when);
  intptr_t id;
  bool sooner;
  {
    absl::MutexLock lock(&mu_);
    id = next_id_++;
    // When no check is planned next_check_ is max(), so the first entry always counts as sooner.
    // An entry due later than the planned check needs no wake-up, because NextPause looks at the
    // whole map again.
    sooner = d.due < next_check_;
    // Lowered under the lock, so another thread adding a later entry meanwhile does not wake the
    // check a second time.
    if (sooner) next_check_ = d.due;
    delayed_.emplace(id, std::move(d));
  }
  // The check runs now and schedules itself for the earliest due time.
  if (sooner) check_.RunNow();
  // The second key tells this engine's handles from any other's.
  return {{id, reinterpret_cast<intptr_t>(this)}};
}

ee::EventEngine::TaskHandle TimerEventEngine::RunAfter(Duration when, Closure* closure) {
  Delayed d;
  d.closure = closure;
  return AddDelayed(when, std::move(d));
}

ee::EventEngine::TaskHandle TimerEventEngine::RunAfter(Duration when,
                                                       absl::AnyInvocable<void()> closure) {
  Delayed d;
  d.invoke = std::move(closure);
  return AddDelayed(when, std::move(d));
}

bool TimerEventEngine::Cancel(TaskHandle handle) {
  if (handle.keys[1] != reinterpret_cast<intptr_t>(this)) return false;
  // Destroying the closure may run code that calls back into the engine, and mu_ cannot be locked
  // twice by one thread.
  Delayed cancelled;  // destroyed after the lock is released
  {
    absl::MutexLock lock(&mu_);
    auto it = delayed_.find(handle.keys[0]);
    if (it == delayed_.end()) return false;  // already handed to the pool
    cancelled = std::move(it->second);
    delayed_.erase(it);
  }
  return true;
}

std::chrono::nanoseconds TimerEventEngine::NextPause() {
  absl::MutexLock lock(&mu_);
  if (delayed_.empty()) {
    next_check_ = Timer::Clock::time_point::max();
    return PeriodicTask::kNever;
  }
  Timer::Clock::time_point earliest = Timer::Clock::time_point::max();
  // The map is ordered by id, not by due time, so finding the earliest takes a pass over all
  // entries.
  for (const auto& [id, d] : delayed_) earliest = std::min(earliest, d.due);
  const Timer::Clock::time_point now = Timer::Clock::now();
  // An entry already overdue gives zero, not a negative pause. With a period of 1 s and a check
  // made on a beat, an entry due in 1.3 s becomes 1.8 s and lands on beat 2; unadjusted, 1.3 s
  // would land on beat 1, too early, and the run would have to wait for another check.
  std::chrono::nanoseconds pause = std::max(earliest - now, Timer::Clock::duration::zero());
  // The timer puts a pause of a beat or more on the nearest beat; half a
  // beat more puts it on the first beat at or after the due time.
  if (pause >= period_) pause += period_ / 2;
  next_check_ = now + pause;
  return pause;
}

void TimerEventEngine::RunDue() {
  // Due entries are gathered under the lock and submitted after it is released, so mu_ is never
  // held while the pool is called.
  std::vector<Delayed> due;
  {
    absl::MutexLock lock(&mu_);
    const Timer::Clock::time_point now = Timer::Clock::now();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      // An entry due exactly now is taken. Entries are visited by id, so those taken together are
      // queued in the order they were added, not by due time.
      if (it->second.due > now) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second));
      it = delayed_.erase(it);
    }
  }
  for (Delayed& d : due) {
    // The two RunAfter overloads fill one field each, so a null closure means that invoke holds
    // the work.
    if (d.closure != nullptr) {
      Run(d.closure);
    } else {
      Run(std::move(d.invoke));
    }
  }
}

absl::StatusOr<std::unique_ptr<ee::EventEngine::Listener>> EngineHandle::CreateListener(
    Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
    const ee::EndpointConfig& config, std::unique_ptr<ee::MemoryAllocatorFactory> factory) {
  return engine_->CreateListener(std::move(on_accept), std::move(on_shutdown), config,
                                 std::move(factory));
}

ee::EventEngine::ConnectionHandle EngineHandle::Connect(OnConnectCallback on_connect,
                                                        const ResolvedAddress& addr,
                                                        const ee::EndpointConfig& args,
                                                        ee::MemoryAllocator memory_allocator,
                                                        Duration timeout) {
  return engine_->Connect(std::move(on_connect), addr, args, std::move(memory_allocator), timeout);
}

bool EngineHandle::CancelConnect(ConnectionHandle handle) { return engine_->CancelConnect(handle); }

bool EngineHandle::IsWorkerThread() { return engine_->IsWorkerThread(); }

std::unique_ptr<ee::EventEngine::DNSResolver> EngineHandle::GetDNSResolver(
    const DNSResolver::ResolverOptions& options) {
  return engine_->GetDNSResolver(options);
}

void EngineHandle::Run(Closure* closure) { engine_->Run(closure); }

void EngineHandle::Run(absl::AnyInvocable<void()> closure) { engine_->Run(std::move(closure)); }

ee::EventEngine::TaskHandle EngineHandle::RunAfter(Duration when, Closure* closure) {
  return engine_->RunAfter(when, closure);
}

ee::EventEngine::TaskHandle EngineHandle::RunAfter(Duration when,
                                                   absl::AnyInvocable<void()> closure) {
  return engine_->RunAfter(when, std::move(closure));
}

// The handle returned by RunAfter carries the address of the inner engine, not of this object, so
// any EngineHandle on the same engine can cancel it.
bool EngineHandle::Cancel(TaskHandle handle) { return engine_->Cancel(handle); }

}  // namespace agent::rpc
