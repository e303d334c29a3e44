#include "cache/receive_data.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "cache/send_retry.h"
#include "config/config.h"
#include "define/counters.h"
#include "rpc/uuid.h"
#include "zorvik/log/logger.h"

namespace agent::cache {

namespace {

// The window is half-open: with start 1000 and length 30, second 1029 is inside and 1030 is not. A
// start or length of 0 means no pause.
bool InWindow(int64_t now, int64_t start, int64_t length) {
  return start > 0 && length > 0 && now - start < length;
}

}  // namespace

ReceiveData::ReceiveData(int64_t queuelen, Env env, ResendBuffer* resend, Timer* timer)
    : queuelen_(queuelen), env_(std::move(env)), resend_(resend), timer_(timer) {
  sender_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sendData");
    senderLoop();
    // Drain waits on this because std::thread::join has no timeout.
    sender_done_.Notify();
  });
}

ReceiveData::~ReceiveData() { Stop(); }

void ReceiveData::Stop() {
  {
    absl::MutexLock lock(&queue_mu_);
    closed_ = true;
  }
  {
    absl::MutexLock lock(&outbox_mu_);
    outbox_closed_ = true;
  }
  if (!stop_.HasBeenNotified()) stop_.Notify();
  env_.paths->Interrupt(stop_);
  if (consumer_.joinable()) consumer_.join();
  if (package_ != nullptr) package_->Stop();
  if (sender_.joinable()) sender_.join();
  std::vector<Writer*> writers;
  {
    absl::MutexLock lock(&store_mu_);
    writers_stopped_ = true;
    for (auto& [dir, w] : writers_) writers.push_back(w.get());
  }
  for (Writer* w : writers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

bool ReceiveData::Put(std::unique_ptr<MetricValue> value) {
  std::vector<std::unique_ptr<MetricValue>> one;
  one.push_back(std::move(value));
  return PutAll(std::move(one)) == 1;
}

size_t ReceiveData::PutAll(std::vector<std::unique_ptr<MetricValue>> values) {
  // A queue of 0 places still holds the one value being handed over.
  const size_t cap = queuelen_ > 0 ? static_cast<size_t>(queuelen_) : 1;
  size_t put = 0;
  {
    absl::MutexLock lock(&queue_mu_);
    auto room = [this, cap]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu_) {
      return closed_ || receiveQueue_.size() < cap;
    };
    // The lock is held from one value to the next unless the queue is full,
    // so the consumer wakes once for the whole run of values.
    for (; put < values.size(); ++put) {
      queue_mu_.Await(absl::Condition(&room));
      // At this point put is the number stored: closing after 3 of 5 values leaves it at 3, and 2
      // are counted as lost.
      if (closed_) break;
      receiveQueue_.push_back(std::move(values[put]));
    }
  }
  if (put < values.size()) lose(static_cast<int64_t>(values.size() - put), "the queue is closed");
  return put;
}

bool ReceiveData::take(std::vector<Taken>* out, size_t max, bool block) {
  absl::MutexLock lock(&queue_mu_);
  if (block) {
    auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu_) {
      return closed_ || !receiveQueue_.empty();
    };
    queue_mu_.Await(absl::Condition(&ready));
  }
  if (closed_ || receiveQueue_.empty()) return false;
  const size_t before = out->size();
  for (size_t i = 0; i < max && !receiveQueue_.empty(); ++i) {
    Taken t;
    t.value = std::move(receiveQueue_.front());
    receiveQueue_.pop_front();
    t.waiting = receiveQueue_.size();
    out->push_back(std::move(t));
  }
  taken_.fetch_add(static_cast<int64_t>(out->size() - before), std::memory_order_relaxed);
  return true;
}

void ReceiveData::StoreMetricValue(int64_t queuelen) {
  consumer_ = std::thread([this, queuelen] {
    pthread_setname_np(pthread_self(), "StoreMetricVal");
    if (!env_.clock->SleepUnless(absl::Seconds(env_.rand_int(10)), stop_)) return;
    std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
    std::fflush(stdout);
    // Values are taken in chunks, each under one hold of the queue lock, and
    // handled one by one in queue order. Full batches go to the sender;
    // nothing here waits on the network.
    constexpr size_t kChunk = 256;
    std::vector<Taken> chunk;
    chunk.reserve(kChunk);
    for (;;) {
      chunk.clear();
      if (!take(&chunk, kChunk, /*block=*/true)) return;
      // Held over the whole inner loop, which is why the inner take does not block: waiting for
      // values there would shut out the packaging pass and sendData.
      absl::MutexLock lock(&pending_mu_);
      // Read once per wake-up, so a changed size applies only after the queue has run empty. At 0
      // or less each value becomes a batch of its own.
      const int64_t size = config::Config()->Package.Size;
      do {
        for (Taken& t : chunk) {
          if (static_cast<int64_t>(t.waiting) >= queuelen) {
            ERRORF("[cache][StoreMetricValue] receiveQueue len exceed!");
            counters::LostValueNum.fetch_add(1);
            continue;
          }
          items_.AddAllocated(t.value.release());
          if (items_.size() >= size) handOff();
        }
        chunk.clear();
      } while (take(&chunk, kChunk, /*block=*/false));
    }
  });
}

void ReceiveData::PackageDataTimer(int64_t interval_seconds) {
  if (package_ != nullptr) return;
  const std::chrono::nanoseconds period =
      std::chrono::seconds(interval_seconds > 0 ? interval_seconds : 1);
  package_ = std::make_unique<PeriodicTask>(
      timer_, "PackageDataTim", PeriodicTask::RunOn::kOwnThread,
      [this] {
        if (stop_.HasBeenNotified()) return;
        {
          absl::MutexLock lock(&pending_mu_);
          if (!items_.empty()) handOff();
        }
        // Called after pending_mu_ is released, so that writing the kept batches does not hold up
        // the consumer.
        retryUnstored();
      },
      [period] { return period; });
  package_->Start(period);
}

void ReceiveData::appendData(std::unique_ptr<MetricValue> value) {
  absl::MutexLock lock(&pending_mu_);
  items_.AddAllocated(value.release());
}

void ReceiveData::handOff() {
  rpc::MetricBatch batch;
  batch.Swap(&items_);
  {
    absl::MutexLock lock(&outbox_mu_);
    auto room = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(outbox_mu_) {
      return outbox_closed_ || outbox_.size() < kOutboxBatches;
    };
    if (!room()) {
      // A burst: the sender is moving and frees a place with each batch it
      // takes. Only a send that has lasted kSendStall counts as stuck.
      const absl::Time start =
          sending_since_ == absl::InfiniteFuture() ? absl::Now() : sending_since_;
      outbox_mu_.AwaitWithDeadline(absl::Condition(&room), start + kSendStall);
    }
    if (!outbox_closed_ && room()) {
      outbox_.push_back(std::move(batch));
      return;
    }
  }
  // The sender is stuck (or gone): the batch must not wait in memory, and
  // the collectors must not wait for the sender.
  WARNF("[cache][sendData] sender busy, %d values go to the resend buffer", batch.size());
  spill(batch);
}

void ReceiveData::senderLoop() {
  for (;;) {
    rpc::MetricBatch batch;
    {
      absl::MutexLock lock(&outbox_mu_);
      sending_since_ = absl::InfiniteFuture();
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(outbox_mu_) {
        return outbox_closed_ || !outbox_.empty();
      };
      outbox_mu_.Await(absl::Condition(&ready));
      if (outbox_closed_) return;  // what is left is Drain's
      batch.Swap(&outbox_.front());
      outbox_.pop_front();
      sending_since_ = absl::Now();
    }
    absl::MutexLock lock(&send_mu_);
    sendBatch(batch);
  }
}

void ReceiveData::sendData() {
  rpc::MetricBatch batch;
  absl::MutexLock send_lock(&send_mu_);
  {
    absl::MutexLock lock(&pending_mu_);
    batch.Swap(&items_);
  }
  sendBatch(batch);
}

// One time stamp, read before the sends, serves both paths and the evaluation, so long retries do
// not shift the start of a window. Batches held back by a window count in ReqCount too.
void ReceiveData::sendBatch(rpc::MetricBatch& batch) {
  const int64_t now = env_.clock->NowUnix();
  pause_.ReqCount.fetch_add(1);
  sendPath(now, /*gray=*/false, batch);
  sendPath(now, /*gray=*/true, batch);
  evaluate(now);
}

void ReceiveData::sendPath(int64_t now, bool gray, rpc::MetricBatch& batch) {
  auto cfg = config::Config();
  std::atomic<int64_t>& start = gray ? pause_.StartSleepTimeGray : pause_.StartSleepTime;
  std::atomic<int64_t>& length = gray ? pause_.SleepTimeGray : pause_.SleepTime;
  std::atomic<int64_t>& success = gray ? pause_.SuccessCountGray : pause_.SuccessCount;
  std::atomic<int64_t>& failed = gray ? pause_.FailedCountGray : pause_.FailedCount;
  std::atomic<int64_t>& at_sleep = gray ? pause_.SuccessesAtSleepGray : pause_.SuccessesAtSleep;
  const std::string& dir = gray ? cfg->Resender.Datadirgray : cfg->Resender.Datadir;

  if (InWindow(now, start.load(), length.load()) &&
      env_.paths->Successes(gray) != at_sleep.load()) {
    // The service answered a send on this path (the replay's) since the
    // window began: the window ends, and the next one starts at 30 s.
    INFOF("[cache][sendData] the pause window of %lld s ends early: a send to transfer%s succeeded",
          static_cast<long long>(length.load()), gray ? " gray" : "");
    start.store(0);
    length.store(0);
  }
  if (InWindow(now, start.load(), length.load())) {
    if (gray) {
      std::printf(
          "===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, "
          "sleep time: %lld\n",
          static_cast<long long>(pause_.ReqCount.load()), static_cast<long long>(success.load()),
          static_cast<long long>(failed.load()), static_cast<long long>(start.load()),
          static_cast<long long>(length.load()));
      std::fflush(stdout);
    }
    store(dir, batch);
    return;
  }
  if (gray && cfg->Transfer.Gray.empty()) return;

  // Drawn here so that a batch the stop cuts short is stored with it.
  const std::string id = rpc::NewUUID();
  bool sent = SendWithRetry(env_, batch, gray, id, stop_, [&failed, gray](int attempt) {
    failed.fetch_add(1);
    if (gray) {
      ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
    } else {
      ERROR(
          "[cache][sendData] ReceiveData\xEF\xBC\x8C sender to "
          "transfer failed, retry ",
          attempt);
    }
  });
  if (sent) {
    success.fetch_add(1);
    sendUnstored(gray, dir);
    return;
  }
  // A send cut short by the stop is kept whatever resend.enabled says: the
  // batch was never refused by the server, which may have taken it.
  if (stopping()) {
    store(dir, batch, id);
  } else if (cfg->Resender.Enabled) {
    store(dir, batch);
  } else {
    lose(batch.size(), "sending failed and resend is disabled");
  }
}

bool ReceiveData::stopping() { return stop_.HasBeenNotified() || rpc::TransferCallsCancelled(); }

void ReceiveData::evaluate(int64_t now) {
  if (pause_.ReqCount.load() < 10) return;
  auto step = [this, now](bool gray, std::atomic<int64_t>& failed, std::atomic<int64_t>& success,
                          std::atomic<int64_t>& start, std::atomic<int64_t>& length,
                          std::atomic<int64_t>& at_sleep) {
    if (failed.load() > 0 && now - start.load() > length.load()) {
      if (success.load() == 0) {
        at_sleep.store(env_.paths->Successes(gray));
        start.store(now);
        length.store(NextSleepTime(length.load()));
      } else {
        start.store(0);
        length.store(0);
      }
    }
  };
  step(false, pause_.FailedCount, pause_.SuccessCount, pause_.StartSleepTime, pause_.SleepTime,
       pause_.SuccessesAtSleep);
  step(true, pause_.FailedCountGray, pause_.SuccessCountGray, pause_.StartSleepTimeGray,
       pause_.SleepTimeGray, pause_.SuccessesAtSleepGray);
  pause_.ReqCount.store(0);
  pause_.SuccessCount.store(0);
  pause_.FailedCount.store(0);
  pause_.SuccessCountGray.store(0);
  pause_.FailedCountGray.store(0);
}

void ReceiveData::spill(const rpc::MetricBatch& batch) {
  if (batch.empty()) return;
  auto cfg = config::Config();
  store(cfg->Resender.Datadir, batch);
  if (!cfg->Transfer.Gray.empty()) store(cfg->Resender.Datadirgray, batch);
}

void ReceiveData::store(const std::string& dir, const rpc::MetricBatch& batch,
                        const std::string& session_id) {
  absl::MutexLock lock(&store_mu_);
  Writer* w = writerFor(dir);
  w->kept.push_back(Kept{batch, session_id});
  // A writer whose disk refused a batch waits for the packaging pass.
  if (!w->refused) w->wake = true;
  size_t held = static_cast<size_t>(w->in_call ? w->writing : 0);
  for (const auto& b : w->kept) held += static_cast<size_t>(b.values.size());
  while (held > kMaxUnstoredValues && w->kept.size() > 1) {
    held -= static_cast<size_t>(w->kept.front().values.size());
    const int64_t n = w->kept.front().values.size();
    w->kept.pop_front();
    lose(n, "the resend buffer cannot be written");
    resend_->CountLost(dir, n);
  }
}

ReceiveData::Writer* ReceiveData::writerFor(const std::string& dir) {
  std::unique_ptr<Writer>& w = writers_[dir];
  if (w == nullptr) {
    w = std::make_unique<Writer>();
    w->dir = dir;
    // Once stopped, batches are only kept.
    if (!writers_stopped_) {
      Writer* raw = w.get();
      w->thread = std::thread([this, raw] {
        pthread_setname_np(pthread_self(), "resend-write");
        writerLoop(raw);
      });
    }
  }
  return w.get();
}

void ReceiveData::writerLoop(Writer* w) {
  store_mu_.Lock();
  for (;;) {
    auto ready = [this, w]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(store_mu_) {
      return writers_stopped_ || w->given_up || (w->wake && !w->kept.empty());
    };
    store_mu_.Await(absl::Condition(&ready));
    if (writers_stopped_ || w->given_up) break;
    w->wake = false;
    while (!w->kept.empty() && !writers_stopped_) {
      Kept batch = std::move(w->kept.front());
      w->kept.pop_front();
      w->in_call = true;
      w->writing = batch.values.size();
      w->since = absl::Now();
      store_mu_.Unlock();
      const bool stored = resend_->startToStore(w->dir, batch.values, batch.session_id).ok();
      store_mu_.Lock();
      w->in_call = false;
      w->writing = 0;
      if (w->given_up) break;  // counted by the stop
      if (!stored) {
        // Oldest first: back in front, for a retry or the service.
        w->kept.push_front(std::move(batch));
        w->refused = true;
        break;
      }
      w->refused = false;
    }
    if (w->given_up) break;
  }
  store_mu_.Unlock();
}

bool ReceiveData::writersSettled() {
  if (writers_stopped_) return true;
  for (const auto& [dir, w] : writers_) {
    if (w->in_call) return false;
    if (!w->kept.empty() && (!w->refused || w->wake)) return false;
  }
  return true;
}

bool ReceiveData::FlushForTest(absl::Duration timeout) {
  absl::MutexLock lock(&store_mu_);
  auto settled = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(store_mu_) { return writersSettled(); };
  return store_mu_.AwaitWithTimeout(absl::Condition(&settled), timeout);
}

void ReceiveData::sendUnstored(bool gray, const std::string& dir) {
  // Only the batches kept before this call, and only when the disk refused
  // them or does not answer: those kept meanwhile wait for the next
  // success, so that new batches are not held up for long.
  size_t todo = 0;
  {
    absl::MutexLock lock(&store_mu_);
    auto it = writers_.find(dir);
    if (it != writers_.end()) {
      const Writer& w = *it->second;
      const bool stalled = w.refused || (w.in_call && absl::Now() - w.since >= env_.no_answer);
      if (stalled) todo = w.kept.size();
    }
  }
  for (; todo > 0; --todo) {
    Kept batch;
    {
      absl::MutexLock lock(&store_mu_);
      Writer* w = writers_[dir].get();
      if (w->kept.empty()) return;
      batch = std::move(w->kept.front());
      w->kept.pop_front();
    }
    const bool had_id = !batch.session_id.empty();
    if (!had_id) batch.session_id = rpc::NewUUID();
    const bool sent =
        SendWithRetry(env_, batch.values, gray, batch.session_id, stop_, [gray](int attempt) {
          ERRORF("[cache][sendData] batch kept in memory, sender to transfer%s failed, retry %d",
                 gray ? " gray" : "", attempt);
        });
    if (sent) {
      INFOF("[cache][sendData] %d values kept in memory sent to transfer%s", batch.values.size(),
            gray ? " gray" : "");
      continue;
    }
    // Back in front of the others, for the disk or the next success; with
    // its id only when the stop may have cut its call short.
    if (!had_id && !stopping()) batch.session_id.clear();
    absl::MutexLock lock(&store_mu_);
    writers_[dir]->kept.push_front(std::move(batch));
    return;
  }
}

void ReceiveData::sendRefusedUntil(absl::Time end) {
  auto cfg = config::Config();
  const bool with_gray = !cfg->Transfer.Gray.empty();
  for (;;) {
    if (absl::Now() >= end || rpc::TransferCallsCancelled()) return;
    Kept batch;
    std::string dir;
    {
      absl::MutexLock lock(&store_mu_);
      for (auto& [d, w] : writers_) {
        if (!w->refused || w->in_call || w->kept.empty()) continue;
        if (d != cfg->Resender.Datadir && !(with_gray && d == cfg->Resender.Datadirgray)) continue;
        batch = std::move(w->kept.front());
        w->kept.pop_front();
        dir = d;
        break;
      }
      if (dir.empty()) {
        // Nothing refused: done once the sender is, and the writers too.
        bool busy = !sender_done_.HasBeenNotified();
        for (const auto& [d, w] : writers_) busy = busy || w->in_call || !w->kept.empty();
        if (!busy) return;
      }
    }
    if (dir.empty()) {
      absl::SleepFor(std::min(absl::Milliseconds(20), end - absl::Now()));
      continue;
    }
    const bool gray = dir != cfg->Resender.Datadir;
    if (batch.session_id.empty()) batch.session_id = rpc::NewUUID();
    const bool sent =
        SendWithRetry(env_, batch.values, gray, batch.session_id, stop_, [gray](int /*attempt*/) {
          ERRORF("[cache][Drain] batch the resend buffer refused, sender to transfer%s failed",
                 gray ? " gray" : "");
        });
    if (sent) {
      INFOF("[cache][Drain] %d values the resend buffer refused sent to transfer%s at the stop",
            batch.values.size(), gray ? " gray" : "");
      continue;
    }
    {
      absl::MutexLock lock(&store_mu_);
      writers_[dir]->kept.push_front(std::move(batch));
    }
    // The service does not answer yet: a short pause, then again.
    absl::SleepFor(std::min(absl::Milliseconds(200), end - absl::Now()));
  }
}

void ReceiveData::retryUnstored() {
  absl::MutexLock lock(&store_mu_);
  for (auto& [dir, w] : writers_) {
    if (!w->kept.empty()) w->wake = true;
  }
}

void ReceiveData::lose(int64_t n, const std::string& why) {
  if (n <= 0) return;
  const int64_t total = counters::LostValueNum.fetch_add(n) + n;
  ERRORF("[cache][sendData] %lld values lost (%s), %lld lost since start",
         static_cast<long long>(n), why.c_str(), static_cast<long long>(total));
}

int64_t ReceiveData::Drain(absl::Duration budget, absl::Duration grace) {
  const absl::Time deadline = absl::Now() + budget;
  const absl::Time grace_end = std::min(deadline, absl::Now() + grace);
  std::deque<std::unique_ptr<MetricValue>> queued;
  {
    absl::MutexLock lock(&queue_mu_);
    closed_ = true;
    queued.swap(receiveQueue_);
  }
  std::deque<rpc::MetricBatch> waiting;
  {
    absl::MutexLock lock(&outbox_mu_);
    outbox_closed_ = true;
    waiting.swap(outbox_);
  }
  if (!stop_.HasBeenNotified()) stop_.Notify();
  env_.paths->Interrupt(stop_);
  if (consumer_.joinable()) consumer_.join();
  if (package_ != nullptr) package_->Stop();

  // Oldest first: the outbox, the pending batch, then the queue.
  rpc::MetricBatch rest;
  {
    absl::MutexLock lock(&pending_mu_);
    rest.Swap(&items_);
  }
  for (auto& v : queued) rest.AddAllocated(v.release());
  int64_t written = 0;
  for (auto& b : waiting) {
    written += b.size();
    spill(b);
  }
  written += rest.size();
  spill(rest);

  // The grace: the disk's refusals go to the service meanwhile.
  sendRefusedUntil(grace_end);

  // The sender's own batch: its pauses end at the stop, its call fails once
  // cancelled, and it stores the batch itself.
  if (sender_done_.WaitForNotificationWithTimeout(deadline - absl::Now())) {
    if (sender_.joinable()) sender_.join();
  } else {
    ERROR("[cache][Drain] the batch in flight did not finish in time");
    if (sender_.joinable()) sender_.detach();
  }
  // The writers write what they hold, and those whose disk refused a batch
  // try once more, until the deadline.
  retryUnstored();
  int64_t refused = 0;
  {
    absl::MutexLock lock(&store_mu_);
    auto settled = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(store_mu_) { return writersSettled(); };
    store_mu_.AwaitWithDeadline(absl::Condition(&settled), deadline);
    for (auto& [dir, w] : writers_) {
      int64_t n = 0;
      for (const auto& b : w->kept) n += b.values.size();
      w->kept.clear();
      if (w->in_call) {
        // The call may never return: its batch counts as not written.
        n += w->writing;
        w->given_up = true;
        lose(n, "the resend directory " + dir + " does not answer");
      } else {
        refused += n;
      }
      resend_->CountLost(dir, n);
    }
  }
  lose(refused, "the resend buffer cannot be written");
  return written;
}

size_t ReceiveData::PendingSizeForTest() {
  absl::MutexLock lock(&pending_mu_);
  return static_cast<size_t>(items_.size());
}

size_t ReceiveData::QueueSizeForTest() {
  absl::MutexLock lock(&queue_mu_);
  return receiveQueue_.size();
}

void ReceiveData::HoldConsumerForTest(absl::Notification& held, const absl::Notification& release) {
  absl::MutexLock lock(&pending_mu_);
  held.Notify();
  release.WaitForNotification();
}

namespace {
std::atomic<ReceiveData*> g_receive_data{nullptr};
}  // namespace

ReceiveData* ReceiveDataCache() { return g_receive_data.load(); }

void InitReceiveData(int64_t queuelen, int64_t frequency) {
  if (g_receive_data.load() != nullptr) return;
  auto* rd =
      new ReceiveData(queuelen, ProcessEnv(config::Config()->Transfer.Nopause), &GResendBuffer());
  // Published before the consumer starts: values put during its start delay wait in the queue.
  g_receive_data.store(rd);
  rd->StoreMetricValue(queuelen);
  rd->PackageDataTimer(frequency);
}

void PutMetricValues(std::vector<std::unique_ptr<MetricValue>> values) {
  ReceiveData* rd = g_receive_data.load();
  // Before InitReceiveData the values are destroyed with the vector and not added to LostValueNum.
  if (rd != nullptr && !values.empty()) rd->PutAll(std::move(values));
}

}  // namespace agent::cache
