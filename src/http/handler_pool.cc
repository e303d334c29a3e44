/*
 * Runs submitted jobs on threads created as needed, with a queue between the submitter and the
 * workers. One mutex guards the queue, the idle count, the stop flag and the thread list, and it
 * is free while a job runs.
 */
#include "http/handler_pool.h"

#include <pthread.h>

#include <utility>

namespace agent::http {

HandlerPool::HandlerPool(size_t max_threads, size_t max_queued, std::string thread_name)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      thread_name_(std::move(thread_name)) {}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::TrySubmit(std::function<void()> job) {
  absl::MutexLock lock(&mu_);
  if (stopping_) return false;
  // Jobs already queued take the idle threads first.
  const bool has_idle = idle_ > queue_.size();
  if (!has_idle) {
    if (threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    } else if (queue_.size() >= max_queued_ + idle_) {
      // Idle threads widen the limit, since each will take a queued job: with max_queued_ 2 and
      // one idle thread, a third job is accepted and a fourth refused.
      return false;
    }
  }
  queue_.push_back(std::move(job));
  return true;
}

void HandlerPool::Work() {
  ::pthread_setname_np(::pthread_self(), thread_name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> job;
    {
      absl::MutexLock lock(&mu_);
      ++idle_;
      auto ready = [this]()
                       ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_ || !queue_.empty(); };
      mu_.Await(absl::Condition(&ready));
      --idle_;
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void HandlerPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    // Both are moved out so that the joins run without the mutex, which workers need to see the
    // flag. A job must not call this, as its thread would join itself.
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  dropped.clear();
  for (auto& t : threads) t.join();
}

size_t HandlerPool::ThreadsForTest() {
  absl::MutexLock lock(&mu_);
  return threads_.size();
}

}  // namespace agent::http
