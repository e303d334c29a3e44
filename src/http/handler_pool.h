// A small bounded pool for the HTTP handlers that wait on the network or the
// disk, so the event loop never blocks. Threads start on demand up to
// `max_threads` and then stay; at most `max_queued` jobs wait for one.
// TrySubmit refuses a job at once when both are used up (the caller answers
// 503). Safe from any thread; Stop() (also from the destructor) joins the
// threads after their running jobs and drops the queued ones.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent::http {

class HandlerPool {
 public:
  HandlerPool(size_t max_threads, size_t max_queued, std::string thread_name);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False when every thread is busy and the queue is full, or after Stop().
  bool TrySubmit(std::function<void()> job);
  void Stop();

  size_t ThreadsForTest();

 private:
  void Work();

  const size_t max_threads_;
  const size_t max_queued_;
  const std::string thread_name_;

  absl::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::http
