// SteadyCondVar: a condition variable for an absl::Mutex whose timed waits
// run on the steady clock. absl::CondVar and Mutex::AwaitWithTimeout of the
// Abseil release we build against turn a timeout into a deadline on the wall
// clock (CLOCK_REALTIME), so a wall clock stepped back by an hour would
// stretch a one-second pause by that hour; collection ticks, sampler pauses,
// log batching and connect waits must not stall on a clock step. Waits
// without a timeout use absl::CondVar or Mutex::Await instead.
// Safe from any thread. Every wait REQUIRES the mutex held by the caller and
// returns with it held again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent {

class SteadyCondVar {
 public:
  SteadyCondVar() = default;
  SteadyCondVar(const SteadyCondVar&) = delete;
  SteadyCondVar& operator=(const SteadyCondVar&) = delete;

  // Releases *mu, blocks until signalled (or woken spuriously) and takes *mu
  // again.
  void Wait(absl::Mutex* mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Relock relock{mu};
    cv_.wait(relock);
  }

  // As Wait, for at most `timeout` of the steady clock. True when the time
  // ran out, as absl::CondVar::WaitWithTimeout.
  bool WaitWithTimeout(absl::Mutex* mu, std::chrono::nanoseconds timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Relock relock{mu};
    return cv_.wait_for(relock, timeout) == std::cv_status::timeout;
  }

  // Waits until `done()` holds or `timeout` of the steady clock has passed;
  // returns what done() last returned (spurious wake-ups only re-test it),
  // as std::condition_variable::wait_for with a predicate. `done` runs with
  // *mu held: a lambda reading guarded members is annotated
  // ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu).
  template <typename Pred>
  bool WaitFor(absl::Mutex* mu, std::chrono::nanoseconds timeout, Pred done)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Relock relock{mu};
    return cv_.wait_for(relock, timeout, std::move(done));
  }

  // Wakes one waiter / every waiter; with or without the mutex held.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  // The lock()/unlock() pair std::condition_variable_any releases and takes
  // again around a wait.
  struct Relock {
    absl::Mutex* mu;
    void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) { mu->Lock(); }
    void unlock() ABSL_UNLOCK_FUNCTION(mu) { mu->Unlock(); }
  };

  std::condition_variable_any cv_;
};

}  // namespace agent
