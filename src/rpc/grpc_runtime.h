// Process-wide settings of the gRPC library, made before the agent's first
// channel. gRPC 1.51 keeps its call deadlines, connect time-outs and
// reconnect back-offs on two threads of its own ("grpc_global_timer") that
// wake one to three times a second even when no timer is near, which is
// about a quarter of an idle agent's wake-ups. The daemon turns them off
// and checks gRPC's timers on every beat of its shared timer instead, which
// wakes every second anyway: a deadline then fires up to one beat (a
// second) late, which the agent's deadlines of several seconds tolerate.
// While none of the agent's calls is in flight (most of the time: a few
// calls a minute), the check runs only every kIdleCheck; what gRPC may time
// then (a background reconnect's connect time-out, a transport's ping or
// settings time-out) fires up to that much late.
#pragma once

#include <chrono>

#include "common/timer.h"

namespace agent::rpc {

// Turns off gRPC's 5 s fallback polling of client channels (every call of
// the agent is synchronous and drives its own completion queue). Takes
// effect only before gRPC is first initialised; later calls do nothing.
void TurnOffBackupPolling();

// Makes gRPC use one TimerEventEngine on `timer`, never destroyed, wherever
// it would create its built-in engine. Takes effect only before gRPC is first initialised.
// Once per process; later calls do nothing. `timer` lives as long as the
// process.
void UseTimerEventEngine(Timer* timer);

// How often gRPC's timers are checked while no call is in flight.
inline constexpr std::chrono::nanoseconds kIdleCheck = std::chrono::seconds(10);

// TurnOffBackupPolling and UseTimerEventEngine, then initialises gRPC for
// the rest of the process (so it never shuts down and starts its timer
// threads again), stops its timer threads and checks its timers on `timer`
// from then on: on every beat while a call is in flight, else every
// `idle_check`. Once per process; later calls do nothing. `timer` lives as
// long as the process.
void CheckGrpcTimersOn(Timer* timer, std::chrono::nanoseconds idle_check = kIdleCheck);

// Held by every call of the agent for as long as the call lasts, so that
// its deadline and connect time-out fire on time: the first brings the check
// of gRPC's timers back to every beat at once.
class CallInFlight {
 public:
  CallInFlight();
  ~CallInFlight();
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
};

// True once CheckGrpcTimersOn has taken over gRPC's timers (tests).
bool GrpcTimersOnAgentTimer();

}  // namespace agent::rpc
