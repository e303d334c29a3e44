#include "rpc/grpc_runtime.h"

#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>  // std::call_once

#include "rpc/timer_event_engine.h"

// gRPC 1.51's global configuration setter of the channels' fallback polling
// period and its timer manager's controls: exported by the library, declared
// in headers it does not install.
void gpr_global_config_set_grpc_client_channel_backup_poll_interval_ms(int32_t value);
void grpc_timer_manager_set_threading(bool enabled);
void grpc_timer_manager_tick();

namespace agent::rpc {
namespace {

std::atomic<bool> timers_taken{false};
std::atomic<int> calls_in_flight{0};
// True while the check waits kIdleCheck rather than a beat.
std::atomic<bool> checking_slowly{false};
std::atomic<PeriodicTask*> timer_check{nullptr};

}  // namespace

// gRPC reads the setting once, when the library is first initialised; it
// keeps its global configuration in the environment, so the variable is set
// in the agent's own environment (and its commands inherit it).
void TurnOffBackupPolling() {
  static std::once_flag once;
  std::call_once(once,
                 [] { ::gpr_global_config_set_grpc_client_channel_backup_poll_interval_ms(0); });
}

void UseTimerEventEngine(Timer* timer) {
  static std::once_flag once;
  std::call_once(once, [timer] {
    // One engine for the rest of the process, never destroyed; gRPC gets
    // handles on it, which it may drop on any thread, the engine's own too.
    auto* engine = new TimerEventEngine(timer);
    grpc_event_engine::experimental::SetEventEngineFactory(
        [engine] { return std::make_unique<EngineHandle>(engine); });
  });
}

void CheckGrpcTimersOn(Timer* timer, std::chrono::nanoseconds idle_check) {
  static std::once_flag once;
  std::call_once(once, [timer, idle_check] {
    TurnOffBackupPolling();
    UseTimerEventEngine(timer);
    // Never released: a library shut down when the last channel goes would
    // start its timer threads again at the next channel.
    ::grpc_init();
    // Returns once the threads have ended; timers due meanwhile wait for the
    // first check below.
    ::grpc_timer_manager_set_threading(false);
    // Never destroyed: runs as long as the process. A check only runs the
    // callbacks of timers that are due (a deadline cancels its call, a
    // back-off starts a connection attempt); none of them blocks.
    auto* check = new PeriodicTask(
        timer, "grpc-timers", PeriodicTask::RunOn::kTimer, [] { ::grpc_timer_manager_tick(); },
        [idle_check]() -> std::chrono::nanoseconds {
          // The flag goes up before the count is read: a call that starts
          // after the read finds it up and brings the check forward.
          checking_slowly.store(true);
          if (calls_in_flight.load() == 0) return idle_check;
          checking_slowly.store(false);
          return Timer::kBeat;
        });
    timer_check.store(check);
    check->Start(Timer::kBeat);
    timers_taken.store(true);
  });
}

bool GrpcTimersOnAgentTimer() { return timers_taken.load(); }

CallInFlight::CallInFlight() {
  calls_in_flight.fetch_add(1);
  if (checking_slowly.exchange(false)) {
    if (PeriodicTask* check = timer_check.load()) check->RunNow();
  }
}

CallInFlight::~CallInFlight() { calls_in_flight.fetch_sub(1); }

}  // namespace agent::rpc
