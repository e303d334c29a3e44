// The outcome the two send paths (main, gray) share between the receive
// queue and the resend replay of one process: each successful send is
// counted, and a wait for a failing service on a path ends as soon as a
// send on that path goes through, so that a recovered service is used at
// once. Safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace agent::cache {

class Clock;

class SendPaths {
 public:
  enum class WaitEnd { kElapsed, kSucceeded, kStopped };

  // A send on the path went through: its waits end.
  void Succeeded(bool gray) ABSL_LOCKS_EXCLUDED(mu_);
  // Successful sends on the path so far.
  int64_t Successes(bool gray) ABSL_LOCKS_EXCLUDED(mu_);

  // Sleeps `d` on `clock` unless a send on the path succeeds meanwhile or
  // `stop` is notified (its owner then calls Interrupt).
  WaitEnd Wait(Clock& clock, absl::Duration d, bool gray, const absl::Notification& stop)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Ends the waits made with `stop`, which the caller has notified.
  void Interrupt(const absl::Notification& stop) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Waiter {
    absl::Notification* wake;
    bool gray;
    const absl::Notification* stop;
  };

  absl::Mutex mu_;
  int64_t successes_[2] ABSL_GUARDED_BY(mu_) = {0, 0};
  std::vector<Waiter> waiters_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::cache
