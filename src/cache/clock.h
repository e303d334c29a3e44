// Time and random pauses of the transport tasks, injectable so that tests
// run the retry and pause logic in fake time. RealClock is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "cache/send_paths.h"
#include "common/rand.h"

namespace agent::cache {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix seconds.
  virtual int64_t NowUnix() = 0;
  virtual void Sleep(absl::Duration d) = 0;
  // Sleeps `d` unless `stop` is notified first. False once `stop` is
  // notified. The default sleeps through and then looks at `stop`; the real
  // clock wakes as soon as `stop` is notified.
  virtual bool SleepUnless(absl::Duration d, absl::Notification& stop) {
    Sleep(d);
    return !stop.HasBeenNotified();
  }
};

// The system clock and real sleeps.
Clock& RealClock();

// What the queue and the resend buffer take from their surroundings.
struct Env {
  Clock* clock = &RealClock();
  std::function<int64_t(int64_t)> rand_int = RandInt;
  // The draw of a persistent replay wait within its window, in
  // milliseconds: a whole number from [0, n).
  std::function<int64_t(int64_t)> jitter = RandInt;
  // Pause windows of the persistent replay in seconds: 30, 60, 120, 300 as
  // the live path's; `window_unit` seconds stand for 30 (3 makes them 3, 6,
  // 12 and 30 s).
  int64_t window_unit = 30;
  // The sends' outcome, shared by the queue and the buffer of one process
  // (copies of an Env share it).
  std::shared_ptr<SendPaths> paths = std::make_shared<SendPaths>();
  // A call on a resend directory that has not returned after this long
  // (real time): the directory does not answer.
  absl::Duration no_answer = absl::Seconds(5);
};

// The process-wide tasks' Env, all with the process's SendPaths. `no_pause`
// (configuration key transfer.nopause, for test and lab set-ups) makes the
// retry and pacing pauses 0 and the persistent replay's windows a tenth as
// long; its waits are still drawn within them.
Env ProcessEnv(bool no_pause);

// The pause-window ladder shared by the live send and the persistent replay:
// 0 -> 30 -> 60 -> 120 -> 300, staying at 300; other values do not move.
int64_t NextSleepTime(int64_t cur);

}  // namespace agent::cache
