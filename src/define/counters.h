// The process-wide counters of the statistics document (/api/stats) and the
// self metrics: plain atomics, one definition each, raised where the event
// happens and read by whoever reports them. Safe from any thread; maxima are
// raised with RaiseMax (common/atomic_max.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::counters {

// ---- collection (cron/scheduler) ----

// Values produced by all collector groups since start.
extern std::atomic<int64_t> BuiltInProcesNum;
// Milliseconds from the start of the latest cycle to the end of its collection.
extern std::atomic<int64_t> BuiltInCurrentLatency;
// Largest BuiltInCurrentLatency seen.
extern std::atomic<int64_t> BuiltInMaxLatency;
// Unix second at which a cycle last finished queueing at least one value.
extern std::atomic<int64_t> LastUploadTime;

// ---- transfer calls (rpc/transfer) ----

// Values the transfer service accepted (raised by rpc::Update on success).
extern std::atomic<int64_t> TransferSuccessNum;
// The latency the transfer service reported for the latest successful call.
extern std::atomic<int64_t> TransferCurrentLatency;
// Largest TransferCurrentLatency seen.
extern std::atomic<int64_t> TransferMaxLatency;
// Transfer connections dialled rather than reused.
extern std::atomic<int64_t> TransferCreateGrpcConnections;

// ---- heartbeat calls (rpc/heartbeat) ----

// Heartbeat connections the four calls dialled rather than reused.
extern std::atomic<int64_t> HbsCreateGrpcConnections;

// ---- direct upload (rpc/third_part), raised by successful calls ----

// Points the main path's transfer accepted.
extern std::atomic<int64_t> ThirdPartSuccessNum;
// The latency the service reported for the main path's latest call.
extern std::atomic<int64_t> ThirdPartCurrentLatency;
// Largest ThirdPartCurrentLatency seen.
extern std::atomic<int64_t> ThirdPartMaxLatency;
// Points of the main path's latest call the service found invalid.
extern std::atomic<int64_t> ThirdPartInvalidPoints;
// The same four for the gray path.
extern std::atomic<int64_t> ThirdPartGraySuccessNum;
extern std::atomic<int64_t> ThirdPartGrayCurrentLatency;
extern std::atomic<int64_t> ThirdPartGrayMaxLatency;
extern std::atomic<int64_t> ThirdPartGrayInvalidPoints;

// ---- push endpoints (http/push, http/bare_metal) ----

// "/api/upload" requests answered 400 other than by a failed gray forward
// (http/push), and bare-metal uploads refused for their timestamp or failed
// (http/bare_metal).
extern std::atomic<int64_t> ThirdPartFailedNum;
// Failed gray forwards of "/api/upload" (push).
extern std::atomic<int64_t> ThirdPartGrayFailedNum;
// Values produced by plug-ins; nothing raises it.
extern std::atomic<int64_t> PluginProcesNum;

// ---- queue, retries and resend buffer (cache/) ----

// Retries of batch sends on the main path, by the queue and by replay
// (cache/send_retry).
extern std::atomic<int64_t> TransferRetryNum;
// The same for the gray path.
extern std::atomic<int64_t> TransferGrayRetryNum;
// Resend lines that failed to decode during replay (cache/resend).
extern std::atomic<int64_t> UnmarshalFailedNum;
// Values given up: discarded from a saturated queue, lost after failed sends
// with resend off, or not writable to the resend buffer for long
// (cache/receive_data).
extern std::atomic<int64_t> LostValueNum;

}  // namespace agent::counters
