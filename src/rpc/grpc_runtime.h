// Process-wide settings of the gRPC library, made before the agent's first
// channel. gRPC 1.51 keeps its call deadlines, connect time-outs and
// reconnect back-offs on two threads of its own ("grpc_global_timer") that
// wake one to three times a second even when no timer is near, which is
// about a quarter of an idle agent's wake-ups. The daemon turns them off
// and checks gRPC's timers on every beat of its shared timer instead, which
// wakes every second anyway: a deadline then fires up to one beat (a
// second) late, which the agent's deadlines of several seconds tolerate.
#pragma once

#include "common/timer.h"

namespace agent::rpc {

// Turns off gRPC's 5 s fallback polling of client channels (every call of
// the agent is synchronous and drives its own completion queue). Takes
// effect only before gRPC is first initialised; later calls do nothing.
void TurnOffBackupPolling();

// Makes gRPC create a TimerEventEngine on `timer` wherever it would create
// its built-in engine. Takes effect only before gRPC is first initialised.
// Once per process; later calls do nothing. `timer` lives as long as the
// process.
void UseTimerEventEngine(Timer* timer);

// TurnOffBackupPolling and UseTimerEventEngine, then initialises gRPC for
// the rest of the process (so it never shuts down and starts its timer
// threads again), stops its timer threads and checks its timers once per
// beat on `timer` from then on. Once per process; later calls do nothing.
// `timer` lives as long as the process.
void CheckGrpcTimersOn(Timer* timer);

// True once CheckGrpcTimersOn has taken over gRPC's timers (tests).
bool GrpcTimersOnAgentTimer();

}  // namespace agent::rpc
