// The receive queue: the only hand-over from collectors to the transport.
// Producers put values into a bounded queue; one consumer thread moves them
// into the pending batch, which is handed to the sender thread when it
// reaches package.size values or when the packaging timer finds it
// non-empty. The consumer never waits on the network for long: a batch that
// finds the outbox full waits for room while the sender's send is young (a
// cycle's batches come in a burst on a host with many CPUs); once that send
// has lasted kSendStall, further batches go straight to the resend buffer.
// Batches the resend buffer could not take are kept in memory and go to the
// service after its next successful send, or to disk once it can be written
// again. A value the agent cannot keep (resend off, disk unusable for long)
// is counted in LostValueNum and logged with the count. Every public method
// is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "cache/clock.h"
#include "cache/resend.h"
#include "common/timer.h"
#include "message/metric_value.h"
#include "rpc/transfer.h"

namespace agent::cache {

// The counters behind the pause windows of the main and gray paths. All
// atomic: the evaluation runs outside every lock.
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
  // Batches that may wait for the sender before new ones are spilled to disk.
  static constexpr size_t kOutboxBatches = 4;
  // A send that has lasted this long is stalled (retry pauses, a slow or
  // failing server): batches that find the outbox full go to disk.
  static constexpr absl::Duration kSendStall = absl::Milliseconds(200);
  // Values per resend directory kept in memory while the buffer cannot be
  // written; beyond this the oldest batches are given up.
  static constexpr size_t kMaxUnstoredValues = 200000;

  // `queuelen` places (0 makes every taken value count as overflow). Starts
  // the sender thread; the packaging passes run on `timer`.
  ReceiveData(int64_t queuelen, Env env, ResendBuffer* resend, Timer* timer = &SharedTimer());
  ~ReceiveData();  // Stop()
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Puts one value into the queue, blocking while it is full. Returns false
  // once closed by Drain or Stop; the value is then counted as lost.
  bool Put(std::unique_ptr<MetricValue> value);
  // Puts `values` in order, blocking while the queue is full, and holds the
  // queue from one value to the next while there is room, so that the
  // consumer takes them together. Returns how many went in; the rest (the
  // queue was closed meanwhile) are counted as lost.
  size_t PutAll(std::vector<std::unique_ptr<MetricValue>> values);

  // Starts the consumer thread: a random start delay of up to 9 s, then
  // values from the queue into the batch.
  void StoreMetricValue(int64_t queuelen);

  // Schedules the packaging pass: every `interval_seconds` (real time) a
  // non-empty batch is handed to the sender and the batches kept in memory
  // are written to disk. The pass may wait on the disk, so it runs on a
  // thread of the timer's worker pool.
  void PackageDataTimer(int64_t interval_seconds);

  // Appends one value to the pending batch.
  void appendData(std::unique_ptr<MetricValue> value);

  // Sends the pending batch (main and gray paths) on the calling thread and
  // empties it, then evaluates the pause windows.
  void sendData();

  // The stop of the agent: closes the queue, ends the consumer and timer,
  // and writes every value still held in memory (queue, pending batch,
  // outbox, the sender's batch once its call ends) to the resend buffer.
  // Waits at most `budget` for the sender; the caller cancels calls in
  // flight first (rpc::CancelTransferCalls). Returns the values written.
  int64_t Drain(absl::Duration budget);

  // Ends the threads and joins them; producers blocked in Put return false.
  // Values still held are left in memory (tests).
  void Stop();

  size_t PendingSizeForTest();
  size_t QueueSizeForTest();
  PauseState& pause() { return pause_; }

  // The consumer's progress, for the watchdog: the values it has taken from
  // the queue since start, and the values waiting there now.
  int64_t TakenValues() const { return taken_.load(std::memory_order_relaxed); }
  size_t QueuedValues() { return QueueSizeForTest(); }
  // Holds the consumer (it waits for the pending batch) until `release` is
  // notified; blocks the caller as long.
  void HoldConsumerForTest(const absl::Notification& release);

 private:
  // One value taken from the queue and the number still waiting behind it
  // at the moment it was taken.
  struct Taken {
    std::unique_ptr<MetricValue> value;
    size_t waiting = 0;
  };
  // Moves up to `max` values, in order, into `out` under one hold of the
  // queue lock; `block` waits while the queue is empty. False when closed
  // (or empty and not blocking).
  bool take(std::vector<Taken>* out, size_t max, bool block);

  // Hands the pending batch to the sender, or to disk when the outbox stays
  // full until the sender's send has lasted kSendStall.
  void handOff() ABSL_EXCLUSIVE_LOCKS_REQUIRED(pending_mu_);
  void senderLoop();
  // One batch through both paths, then the pause evaluation.
  void sendBatch(rpc::MetricBatch& batch) ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_);
  void sendPath(int64_t now, bool gray, rpc::MetricBatch& batch)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_);
  void evaluate(int64_t now);
  // Writes a batch that was never sent to the main directory, and to the
  // gray one when a gray service is configured.
  void spill(const rpc::MetricBatch& batch);
  // Appends to the resend directory, first the batches an earlier failure
  // kept; a batch that cannot be written is kept for the next try.
  void store(const std::string& dir, const rpc::MetricBatch& batch);
  // Writes the kept batches to their directories (packaging pass).
  void retryUnstored();
  // After a successful send on a path: the batches kept in memory for its
  // directory `dir` go to the same service, oldest first, until one fails;
  // that one is kept again for the disk or the next success.
  void sendUnstored(bool gray, const std::string& dir) ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_);
  void lose(int64_t n, const char* why);

  const int64_t queuelen_;
  Env env_;
  ResendBuffer* const resend_;
  Timer* const timer_;
  PauseState pause_;

  // Lock order: send_mu_, then pending_mu_, then one of queue_mu_,
  // outbox_mu_ and store_mu_ (never two of these together); the resend
  // buffer's locks come last, taken under store_mu_.
  // Held by whoever sends a batch: the sender thread or sendData.
  absl::Mutex send_mu_;

  absl::Mutex pending_mu_;
  rpc::MetricBatch items_ ABSL_GUARDED_BY(pending_mu_);

  absl::Mutex outbox_mu_;
  std::deque<rpc::MetricBatch> outbox_ ABSL_GUARDED_BY(outbox_mu_);
  bool outbox_closed_ ABSL_GUARDED_BY(outbox_mu_) = false;
  // When the sender took the batch it is sending; InfiniteFuture while it
  // waits for one.
  absl::Time sending_since_ ABSL_GUARDED_BY(outbox_mu_) = absl::InfiniteFuture();

  absl::Mutex store_mu_;
  std::map<std::string, std::deque<rpc::MetricBatch>> unstored_ ABSL_GUARDED_BY(store_mu_);

  absl::Mutex queue_mu_;
  std::deque<std::unique_ptr<MetricValue>> receiveQueue_ ABSL_GUARDED_BY(queue_mu_);
  std::atomic<int64_t> taken_{0};  // values take() has handed out
  bool closed_ ABSL_GUARDED_BY(queue_mu_) = false;

  // Stops the consumer and the sender's pauses.
  absl::Notification stop_;
  absl::Notification sender_done_;
  std::thread consumer_;
  std::unique_ptr<PeriodicTask> package_;  // set by PackageDataTimer
  std::thread sender_;
};

// The process-wide queue, created by InitReceiveData; null before.
ReceiveData* ReceiveDataCache();

// Creates the queue with `queuelen` places and starts its consumer, sender
// and the packaging timer of `frequency` seconds.
void InitReceiveData(int64_t queuelen, int64_t frequency);

// Puts a cycle's values into the queue in order, blocking while it is full.
void PutMetricValues(std::vector<std::unique_ptr<MetricValue>> values);

}  // namespace agent::cache
