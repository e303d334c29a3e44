#include "cache/send_paths.h"

#include <algorithm>

#include "cache/clock.h"

namespace agent::cache {

void SendPaths::Succeeded(bool gray) {
  absl::MutexLock lock(&mu_);
  ++successes_[gray ? 1 : 0];
  for (const Waiter& w : waiters_) {
    if (w.gray == gray && !w.wake->HasBeenNotified()) w.wake->Notify();
  }
}

int64_t SendPaths::Successes(bool gray) {
  absl::MutexLock lock(&mu_);
  return successes_[gray ? 1 : 0];
}

SendPaths::WaitEnd SendPaths::Wait(Clock& clock, absl::Duration d, bool gray,
                                   const absl::Notification& stop) {
  absl::Notification wake;
  int64_t before;
  {
    absl::MutexLock lock(&mu_);
    before = successes_[gray ? 1 : 0];
    waiters_.push_back({&wake, gray, &stop});
  }
  // A stop notified before the registration found no waiter to end.
  if (!stop.HasBeenNotified()) clock.SleepUnless(d, wake);
  absl::MutexLock lock(&mu_);
  waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(),
                              [&](const Waiter& w) { return w.wake == &wake; }));
  if (stop.HasBeenNotified()) return WaitEnd::kStopped;
  return successes_[gray ? 1 : 0] != before ? WaitEnd::kSucceeded : WaitEnd::kElapsed;
}

void SendPaths::Interrupt(const absl::Notification& stop) {
  absl::MutexLock lock(&mu_);
  for (const Waiter& w : waiters_) {
    if (w.stop == &stop && !w.wake->HasBeenNotified()) w.wake->Notify();
  }
}

}  // namespace agent::cache
