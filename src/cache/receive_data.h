// The receive queue: the only hand-over from collectors to the transport.
// Producers put values into a bounded queue; one consumer thread moves them
// into the pending batch, which is handed to the sender thread when it
// reaches package.size values or when the packaging timer finds it
// non-empty. The consumer never waits on the network for long: a batch that
// finds the outbox full waits for room while the sender's send is young (a
// cycle's batches come in a burst on a host with many CPUs); once that send
// has lasted kSendStall, further batches go straight to the resend buffer.
// Batches for a resend directory are handed to the directory's writer, a
// thread that writes them to the resend buffer oldest first, so that neither
// the sender nor the consumer nor the packaging pass waits on a disk: a
// directory that does not answer holds up only its own writer. Batches the
// writer could not write (the disk refused them, or the directory does not
// answer) are kept in memory and go to the service after its next
// successful send, or to disk once it can be written again. A pause window
// ends early once a send on its path succeeds (the resend replay's, which
// keeps trying while the window is open). A value the
// agent cannot keep (resend off, disk unusable for long, more kept than
// kMaxUnstoredValues) is counted in LostValueNum and logged with the count.
// Every public method is safe from any thread.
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
  // The path's successful sends (Env::paths) when its window began: one
  // more ends the window.
  std::atomic<int64_t> SuccessesAtSleep{0};
  std::atomic<int64_t> SuccessesAtSleepGray{0};
};

class ReceiveData {
 public:
  // Batches that may wait for the sender before new ones are spilled to disk.
  static constexpr size_t kOutboxBatches = 4;
  // A send that has lasted this long is stalled (retry pauses, a slow or
  // failing server): batches that find the outbox full go to disk.
  static constexpr absl::Duration kSendStall = absl::Milliseconds(200);
  // Values per resend directory kept in memory while the buffer cannot be
  // written (or is slower than the batches come); beyond this the oldest
  // batches are given up.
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
  // non-empty batch is handed to the sender and the writers of directories
  // that refused a batch try again. The pass may wait for room in the
  // outbox, so it runs on a thread of the timer's worker pool.
  void PackageDataTimer(int64_t interval_seconds);

  // Appends one value to the pending batch.
  void appendData(std::unique_ptr<MetricValue> value);

  // Sends the pending batch (main and gray paths) on the calling thread and
  // empties it, then evaluates the pause windows.
  void sendData();

  // The stop of the agent: closes the queue, ends the consumer and timer,
  // and writes every value still held in memory (queue, pending batch,
  // outbox, the sender's batch once its call ends, the batches kept for the
  // disk) to the resend buffer. For the first `grace` (the grace the caller
  // gave the calls in flight, rpc::CancelTransferCallsAfter) the batches
  // the disk refuses go to the service instead, while it answers. A batch
  // whose send the stop cut short is stored with its session id. Waits at
  // most `budget` in all, for the sender and then for the writers. What is
  // not written by then (the disk refused it, or the directory does not
  // answer) is counted as lost and logged. Returns the values taken from
  // the queue, the pending batch and the outbox.
  int64_t Drain(absl::Duration budget, absl::Duration grace = absl::ZeroDuration());

  // Ends the threads and joins them (a writer once its call returns);
  // producers blocked in Put return false. Values still held are left in
  // memory (tests).
  void Stop();

  // Waits until every writer has written what it holds, or holds only what
  // its disk refused; false after `timeout`.
  bool FlushForTest(absl::Duration timeout);

  size_t PendingSizeForTest();
  size_t QueueSizeForTest();
  PauseState& pause() { return pause_; }

  // The consumer's progress, for the watchdog: the values it has taken from
  // the queue since start, and the values waiting there now.
  int64_t TakenValues() const { return taken_.load(std::memory_order_relaxed); }
  size_t QueuedValues() { return QueueSizeForTest(); }
  // Holds the consumer (it waits for the pending batch) until `release` is
  // notified, notifying `held` once it does; blocks the caller as long.
  void HoldConsumerForTest(absl::Notification& held, const absl::Notification& release);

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
  // A batch kept for the disk, with the session id it was sent with when
  // it may have reached the service (empty: never, or refused).
  struct Kept {
    rpc::MetricBatch values;
    std::string session_id;
  };
  // The writer of one resend directory: a thread that takes the kept
  // batches oldest first and writes each with no lock of this class held.
  // Guarded by store_mu_ but for `thread`, which is set once.
  struct Writer {
    std::string dir;
    std::deque<Kept> kept;
    bool in_call = false;  // a batch of `writing` values is being written
    int64_t writing = 0;
    absl::Time since;       // the start of that call
    bool refused = false;   // the last write failed: waits for a retry
    bool wake = false;      // a write or a retry is asked for
    bool given_up = false;  // the stop counted what it held as lost
    std::thread thread;
  };

  // Writes a batch that was never sent to the main directory, and to the
  // gray one when a gray service is configured.
  void spill(const rpc::MetricBatch& batch);
  // Hands the batch to the writer of `dir`, behind the batches kept there;
  // beyond kMaxUnstoredValues the oldest are given up. Waits on no disk.
  void store(const std::string& dir, const rpc::MetricBatch& batch,
             const std::string& session_id = "") ABSL_LOCKS_EXCLUDED(store_mu_);
  // The writer of `dir`, made on first use; its thread starts then unless
  // the writers are stopped.
  Writer* writerFor(const std::string& dir) ABSL_EXCLUSIVE_LOCKS_REQUIRED(store_mu_);
  void writerLoop(Writer* w) ABSL_LOCKS_EXCLUDED(store_mu_);
  // Writers that refused a batch try again (packaging pass, Drain).
  void retryUnstored() ABSL_LOCKS_EXCLUDED(store_mu_);
  // Whether every writer is done: nothing left, or only what its disk
  // refused.
  bool writersSettled() ABSL_EXCLUSIVE_LOCKS_REQUIRED(store_mu_);
  // After a successful send on a path: the batches kept in memory for its
  // directory `dir` because the disk refused them or does not answer go to
  // the same service, oldest first, until one fails; that one is kept again
  // for the disk or the next success.
  void sendUnstored(bool gray, const std::string& dir) ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_);
  // The stop's grace: until `end` (or the calls are cancelled), the batches
  // the disk refused go to their service, oldest first; ends early once
  // the sender is done and no writer holds or writes anything.
  void sendRefusedUntil(absl::Time end) ABSL_LOCKS_EXCLUDED(store_mu_);
  // Whether the stop cut the send of a batch short.
  bool stopping();
  void lose(int64_t n, const std::string& why);

  const int64_t queuelen_;
  Env env_;
  ResendBuffer* const resend_;
  Timer* const timer_;
  PauseState pause_;

  // Lock order: send_mu_, then pending_mu_, then one of queue_mu_,
  // outbox_mu_ and store_mu_ (never two of these together); the resend
  // buffer's figures come last (CountLost, taken under store_mu_). No lock
  // of this class is held across a call of the resend buffer that reads or
  // writes a disk.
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
  // By directory; never removed, so a Writer stays where it is.
  std::map<std::string, std::unique_ptr<Writer>> writers_ ABSL_GUARDED_BY(store_mu_);
  bool writers_stopped_ ABSL_GUARDED_BY(store_mu_) = false;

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
