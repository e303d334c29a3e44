// The receive queue: the only hand-over from collectors to the transport.
// Producers put values into a bounded queue; one consumer thread moves them
// into the pending batch, which is sent when it reaches package.size values
// or when the packaging timer finds it non-empty. A batch send holds the
// batch lock throughout, so at most one batch is in flight. Put, appendData
// and sendData are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>
#include <mutex>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "cache/clock.h"
#include "cache/resend.h"
#include "cron/metric_value.h"
#include "rpc/transfer.h"

namespace agent::cache {

// The counters behind the pause windows of the main and gray paths. All
// atomic: the evaluation runs after the batch lock is released.
struct PauseState {
  std::atomic<int64_t> ReqCount{0};
  std::atomic<int64_t> SuccessCount{0};
  std::atomic<int64_t> FailedCount{0};
  std::atomic<int64_t> StartSleepTime{0};
  std::atomic<int64_t> SleepTime{0};
  std::atomic<int64_t> SuccessCountGray{0};
  std::atomic<int64_t> FailedCountGray{0};
  std::atomic<int64_t> StartSleepTimeGray{0};
  std::atomic<int64_t> SleepTimeGray{0};
};

class ReceiveData {
 public:
  // `queuelen` places (0 makes every taken value count as overflow).
  ReceiveData(int64_t queuelen, Env env, ResendBuffer* resend);
  ~ReceiveData();  // Stop()
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Puts one value into the queue, blocking while it is full. Returns false
  // (value dropped) once stopped.
  bool Put(std::unique_ptr<MetricValue> value);

  // Starts the consumer thread: a random start delay of up to 9 s, then
  // values from the queue into the batch.
  void StoreMetricValue(int64_t queuelen);

  // Starts the packaging timer thread: every `interval_seconds` (real time)
  // a non-empty batch is sent.
  void PackageDataTimer(int64_t interval_seconds);

  // Appends one value to the pending batch.
  void appendData(std::unique_ptr<MetricValue> value);

  // Sends the pending batch (main and gray paths) and empties it, then
  // evaluates the pause windows.
  void sendData();

  // Ends the threads and joins them; producers blocked in Put return false.
  void Stop();

  size_t PendingSizeForTest();
  size_t QueueSizeForTest();
  PauseState& pause() { return pause_; }

 private:
  void sendLocked(int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(pending_mu_);
  void sendPath(int64_t now, bool gray) ABSL_EXCLUSIVE_LOCKS_REQUIRED(pending_mu_);
  void evaluate(int64_t now);
  // One value taken from the queue and the number still waiting behind it
  // at the moment it was taken.
  struct Taken {
    std::unique_ptr<MetricValue> value;
    size_t waiting = 0;
  };
  // Moves up to `max` values, in order, into `out` under one hold of the
  // queue lock; `block` waits while the queue is empty. False when stopped
  // (or empty and not blocking).
  bool take(std::vector<Taken>* out, size_t max, bool block);
  // take without blocking, after yielding a few times when empty.
  bool takeSoon(std::vector<Taken>* out, size_t max);

  const int64_t queuelen_;
  Env env_;
  ResendBuffer* const resend_;
  PauseState pause_;

  absl::Mutex pending_mu_;
  rpc::MetricBatch items_ ABSL_GUARDED_BY(pending_mu_);

  std::mutex queue_mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::unique_ptr<MetricValue>> receiveQueue_;
  bool stopped_ = false;
  bool consumer_waiting_ = false;  // guarded by queue_mu_
  int producers_waiting_ = 0;      // guarded by queue_mu_

  absl::Notification stop_;
  std::thread consumer_;
  std::thread timer_;
};

// The process-wide queue, created by InitReceiveData; null before.
ReceiveData* ReceiveDataCache();

// Creates the queue with `queuelen` places and starts its consumer and the
// packaging timer of `frequency` seconds.
void InitReceiveData(int64_t queuelen, int64_t frequency);

// Puts one value into the queue, blocking while it is full.
void PutMetricValue(std::unique_ptr<MetricValue> value);

}  // namespace agent::cache
