#include "cache/receive_data.h"

#include <cstdio>

#include "cache/send_retry.h"
#include "config/config.h"
#include "zorvik/log/logger.h"

namespace agent::cache {
namespace {

// 0 -> 30 -> 60 -> 120 -> 300, staying at 300; other values do not move.
int64_t NextSleepTime(int64_t cur) {
  switch (cur) {
    case 0: return 30;
    case 30: return 60;
    case 60: return 120;
    case 120: return 300;
    case 300: return 300;
    default: return cur;
  }
}

bool InWindow(int64_t now, int64_t start, int64_t length) {
  return start > 0 && length > 0 && now - start < length;
}

}  // namespace

ReceiveData::ReceiveData(int64_t queuelen, Env env, ResendBuffer* resend)
    : queuelen_(queuelen), env_(std::move(env)), resend_(resend) {}

ReceiveData::~ReceiveData() { Stop(); }

void ReceiveData::Stop() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stopped_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  if (!stop_.HasBeenNotified()) stop_.Notify();
  if (consumer_.joinable()) consumer_.join();
  if (timer_.joinable()) timer_.join();
}

bool ReceiveData::Put(std::unique_ptr<MetricValue> value) {
  // A queue of 0 places still holds the one value being handed over.
  const size_t cap = queuelen_ > 0 ? static_cast<size_t>(queuelen_) : 1;
  std::unique_lock<std::mutex> lock(queue_mu_);
  if (!stopped_ && receiveQueue_.size() >= cap) {
    ++producers_waiting_;
    not_full_.wait(lock, [&] { return stopped_ || receiveQueue_.size() < cap; });
    --producers_waiting_;
  }
  if (stopped_) return false;
  receiveQueue_.push_back(std::move(value));
  bool wake = consumer_waiting_;
  lock.unlock();
  if (wake) not_empty_.notify_one();
  return true;
}

bool ReceiveData::take(std::vector<Taken>* out, size_t max, bool block) {
  std::unique_lock<std::mutex> lock(queue_mu_);
  if (block && !stopped_ && receiveQueue_.empty()) {
    consumer_waiting_ = true;
    not_empty_.wait(lock, [&] { return stopped_ || !receiveQueue_.empty(); });
    consumer_waiting_ = false;
  }
  if (stopped_ || receiveQueue_.empty()) return false;
  for (size_t i = 0; i < max && !receiveQueue_.empty(); ++i) {
    Taken t;
    t.value = std::move(receiveQueue_.front());
    receiveQueue_.pop_front();
    t.waiting = receiveQueue_.size();
    out->push_back(std::move(t));
  }
  bool wake = producers_waiting_ > 0;
  lock.unlock();
  if (wake) not_full_.notify_all();
  return true;
}

bool ReceiveData::takeSoon(std::vector<Taken>* out, size_t max) {
  // Producers put values one by one in bursts; yielding a little before
  // going to sleep saves a wake-up per value in the middle of a burst.
  constexpr int kYields = 64;
  for (int i = 0; i <= kYields; ++i) {
    if (take(out, max, /*block=*/false)) return true;
    if (stop_.HasBeenNotified()) return false;
    std::this_thread::yield();
  }
  return false;
}

void ReceiveData::StoreMetricValue(int64_t queuelen) {
  consumer_ = std::thread([this, queuelen] {
    pthread_setname_np(pthread_self(), "StoreMetricVal");
    if (stop_.WaitForNotificationWithTimeout(absl::Seconds(env_.rand_int(10)))) return;
    std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
    std::fflush(stdout);
    // Values are taken in chunks, each under one hold of the queue lock, and
    // handled one by one in queue order.
    constexpr size_t kChunk = 256;
    std::vector<Taken> chunk;
    chunk.reserve(kChunk);
    for (;;) {
      chunk.clear();
      if (!take(&chunk, kChunk, /*block=*/true)) return;
      // The batch lock is kept while values keep coming without a wait, and
      // given up around the pause evaluation and whenever the queue is empty.
      pending_mu_.Lock();
      int64_t size = config::Config()->Package.Size;
      do {
        for (Taken& t : chunk) {
          if (static_cast<int64_t>(t.waiting) >= queuelen) {
            ERRORF("[cache][StoreMetricValue] receiveQueue len exceed!");
            continue;
          }
          items_.AddAllocated(t.value.release());
          if (items_.size() >= size) {
            int64_t now = env_.clock->NowUnix();
            sendLocked(now);
            pending_mu_.Unlock();
            evaluate(now);
            pending_mu_.Lock();
            size = config::Config()->Package.Size;
          }
        }
        chunk.clear();
      } while (takeSoon(&chunk, kChunk));
      pending_mu_.Unlock();
    }
  });
}

void ReceiveData::PackageDataTimer(int64_t interval_seconds) {
  timer_ = std::thread([this, interval_seconds] {
    pthread_setname_np(pthread_self(), "PackageDataTim");
    const absl::Duration period = absl::Seconds(interval_seconds > 0 ? interval_seconds : 1);
    while (!stop_.WaitForNotificationWithTimeout(period)) {
      int64_t now = -1;
      {
        absl::MutexLock lock(&pending_mu_);
        if (!items_.empty()) {
          now = env_.clock->NowUnix();
          sendLocked(now);
        }
      }
      if (now >= 0) evaluate(now);
    }
  });
}

void ReceiveData::appendData(std::unique_ptr<MetricValue> value) {
  absl::MutexLock lock(&pending_mu_);
  items_.AddAllocated(value.release());
}

void ReceiveData::sendData() {
  int64_t now;
  {
    absl::MutexLock lock(&pending_mu_);
    now = env_.clock->NowUnix();
    sendLocked(now);
  }
  evaluate(now);
}

void ReceiveData::sendLocked(int64_t now) {
  pause_.ReqCount.fetch_add(1);
  sendPath(now, /*gray=*/false);
  sendPath(now, /*gray=*/true);
  items_.Clear();
}

void ReceiveData::sendPath(int64_t now, bool gray) {
  auto cfg = config::Config();
  std::atomic<int64_t>& start = gray ? pause_.StartSleepTimeGray : pause_.StartSleepTime;
  std::atomic<int64_t>& length = gray ? pause_.SleepTimeGray : pause_.SleepTime;
  std::atomic<int64_t>& success = gray ? pause_.SuccessCountGray : pause_.SuccessCount;
  std::atomic<int64_t>& failed = gray ? pause_.FailedCountGray : pause_.FailedCount;
  const std::string& dir = gray ? cfg->Resender.Datadirgray : cfg->Resender.Datadir;

  if (InWindow(now, start.load(), length.load())) {
    if (gray) {
      std::printf("===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, "
                  "sleep time: %lld\n",
                  static_cast<long long>(pause_.ReqCount.load()),
                  static_cast<long long>(success.load()), static_cast<long long>(failed.load()),
                  static_cast<long long>(start.load()), static_cast<long long>(length.load()));
      std::fflush(stdout);
    }
    resend_->startToStore(dir, items_);
    return;
  }
  if (gray && cfg->Transfer.Gray.empty()) return;

  bool sent = SendWithRetry(env_, items_, gray, [&failed, gray](int attempt) {
    failed.fetch_add(1);
    if (gray) {
      ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
    } else {
      ERROR("[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ",
            attempt);
    }
  });
  if (sent) {
    success.fetch_add(1);
    return;
  }
  if (cfg->Resender.Enabled) resend_->startToStore(dir, items_);
}

void ReceiveData::evaluate(int64_t now) {
  if (pause_.ReqCount.load() < 10) return;
  auto step = [now](std::atomic<int64_t>& failed, std::atomic<int64_t>& success,
                    std::atomic<int64_t>& start, std::atomic<int64_t>& length) {
    if (failed.load() > 0 && now - start.load() > length.load()) {
      if (success.load() == 0) {
        start.store(now);
        length.store(NextSleepTime(length.load()));
      } else {
        start.store(0);
        length.store(0);
      }
    }
  };
  step(pause_.FailedCount, pause_.SuccessCount, pause_.StartSleepTime, pause_.SleepTime);
  step(pause_.FailedCountGray, pause_.SuccessCountGray, pause_.StartSleepTimeGray,
       pause_.SleepTimeGray);
  pause_.ReqCount.store(0);
  pause_.SuccessCount.store(0);
  pause_.FailedCount.store(0);
  pause_.SuccessCountGray.store(0);
  pause_.FailedCountGray.store(0);
}

size_t ReceiveData::PendingSizeForTest() {
  absl::MutexLock lock(&pending_mu_);
  return static_cast<size_t>(items_.size());
}

size_t ReceiveData::QueueSizeForTest() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return receiveQueue_.size();
}

namespace {
std::atomic<ReceiveData*> g_receive_data{nullptr};
}  // namespace

ReceiveData* ReceiveDataCache() { return g_receive_data.load(); }

void InitReceiveData(int64_t queuelen, int64_t frequency) {
  if (g_receive_data.load() != nullptr) return;
  auto* rd = new ReceiveData(queuelen, ProcessEnv(), &GResendBuffer());
  g_receive_data.store(rd);
  rd->StoreMetricValue(queuelen);
  rd->PackageDataTimer(frequency);
}

void PutMetricValue(std::unique_ptr<MetricValue> value) {
  ReceiveData* rd = g_receive_data.load();
  if (rd != nullptr && value) rd->Put(std::move(value));
}

}  // namespace agent::cache
