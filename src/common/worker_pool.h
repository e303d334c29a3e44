// Threads that run jobs which may block (a command, a network call, a
// measurement that sleeps). `core` threads stay once started and sleep
// without a time-out between jobs; when a job comes and every thread is
// busy, one more starts, and a thread beyond `core` ends once it has found
// nothing to do for `linger`. So a job never waits behind another (a hung
// job holds only its own thread), an idle pool holds at most `core` threads
// and causes no wake-ups, and jobs that come one after another reuse the
// same threads. Safe from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/steady_cond_var.h"

namespace agent {

class WorkerPool {
 public:
  // The threads are named `thread_name` (at most 15 bytes are kept); none
  // starts before the first job.
  WorkerPool(std::string thread_name, int core, std::chrono::nanoseconds linger);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);

  // The threads finish the jobs given so far, end, and are joined. Not from
  // one of the pool's own jobs: no thread can join itself.
  void Stop();

  // Threads alive now (tests and the statistics).
  int threads();

  // The name the pool's threads carry between jobs.
  const std::string& thread_name() const { return name_; }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by WorkerPool::mu_; past its last use of mu_
  };

  void Work(Worker* self);
  // Joins the threads that ended on their own.
  void ReapLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string name_;
  const int core_;
  const std::chrono::nanoseconds linger_;
  absl::Mutex mu_;
  SteadyCondVar work_;  // a job came, or the stop
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  std::list<std::unique_ptr<Worker>> workers_ ABSL_GUARDED_BY(mu_);
  int live_ ABSL_GUARDED_BY(mu_) = 0;
  int idle_ ABSL_GUARDED_BY(mu_) = 0;  // waiting for a job
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace agent
