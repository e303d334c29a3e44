/*
 * Runs queued jobs on threads started on demand. Submit wakes a sleeping thread or starts another,
 * and Work takes jobs in order and runs them with mu_ released, so a long job holds up nobody
 * else. Threads that leave are joined by a later Submit or by Stop.
 */
#include "common/worker_pool.h"

#include <pthread.h>

#include <utility>

namespace agent {

WorkerPool::WorkerPool(std::string thread_name, int core, std::chrono::nanoseconds linger)
    : name_(std::move(thread_name).substr(0, 15)), core_(core), linger_(linger) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> job) {
  absl::MutexLock lock(&mu_);
  ReapLocked();
  queue_.push_back(std::move(job));
  // idle_ still counts a signalled thread until it wakes. With one sleeper, the first job signals
  // it; a second job arriving before it wakes makes 2 > 1 and starts a thread.
  if (queue_.size() <= static_cast<size_t>(idle_)) {
    work_.Signal();
    return;
  }
  // Every thread is busy (or already promised a job): one more.
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  ++live_;
  w->thread = std::thread([this, w] { Work(w); });
  workers_.push_back(std::move(worker));
}

void WorkerPool::Work(Worker* self) {
  pthread_setname_np(pthread_self(), name_.c_str());
  absl::MutexLock lock(&mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      mu_.Unlock();
      job();
      job = nullptr;
      mu_.Lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    if (live_ > core_) {
      const bool timed_out = work_.WaitWithTimeout(&mu_, linger_);
      --idle_;
      if (timed_out && queue_.empty() && live_ > core_) break;
      continue;
    }
    work_.Wait(&mu_);
    --idle_;
  }
  --live_;
  self->done = true;
}

void WorkerPool::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::Stop() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    // Taken out under the lock but joined without it, since ending threads need mu_ to finish.
    workers.swap(workers_);
  }
  work_.SignalAll();
  for (auto& w : workers) w->thread.join();
}

int WorkerPool::threads() {
  absl::MutexLock lock(&mu_);
  return live_;
}

}  // namespace agent
