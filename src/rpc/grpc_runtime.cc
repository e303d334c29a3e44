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
    grpc_event_engine::experimental::SetEventEngineFactory(
        [timer] { return std::make_unique<TimerEventEngine>(timer); });
  });
}

void CheckGrpcTimersOn(Timer* timer) {
  static std::once_flag once;
  std::call_once(once, [timer] {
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
        [] { return std::chrono::nanoseconds(Timer::kBeat); });
    check->Start(Timer::kBeat);
    timers_taken.store(true);
  });
}

bool GrpcTimersOnAgentTimer() { return timers_taken.load(); }

}  // namespace agent::rpc
