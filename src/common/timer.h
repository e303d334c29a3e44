// One thread that wakes the periodic tasks of many owners, so that a task
// asleep between its runs costs no thread. A `PeriodicTask` is one owner's
// schedule on a `Timer`: each run is followed by the pause the owner returns
// for it. A short run (a few reads, a map update) happens on the timer
// thread itself; a run that can block (a command, a network call, a
// measurement that sleeps) goes to the timer's worker pool, so that a slow
// task delays only itself, and runs one after another reuse the pool's few
// long-lived threads instead of starting one per run. A pause of at least
// one beat (a second) ends on the nearest whole beat of the timer's clock,
// so that the tasks that run once a second or less often wake the timer
// together; shorter pauses and RunNow() are kept exactly. A task paced on
// beats (Pacing::kOnBeats, the samplers behind rates) runs on whole beats
// only and stamps each run with its beat, so that two stamps are always a
// whole number of beats, and at least the pause, apart.
// Thread safety: every method of both classes is safe from any thread. The
// owner of a PeriodicTask stops it (or destroys it) before the Timer goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/steady_cond_var.h"
#include "common/worker_pool.h"

namespace agent {

class PeriodicTask;

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::nanoseconds kBeat = std::chrono::seconds(1);

  // The worker pool keeps this many threads once started, and ends a thread
  // beyond them after this long without work.
  static constexpr int kCoreWorkers = 2;
  static constexpr std::chrono::nanoseconds kWorkerLinger = std::chrono::seconds(60);

  // Starts the thread, named `thread_name` (at most 15 bytes are kept); the
  // pool's threads are named `thread_name` + "-run" between runs and after
  // their task during one.
  explicit Timer(std::string thread_name, std::chrono::nanoseconds beat = kBeat);
  // REQUIRES: every task of this timer stopped. Joins the threads.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // How many times the thread woke from a wait (tests).
  int64_t WakeupsForTest() const { return wakeups_.load(); }
  // Threads of the worker pool alive now (tests).
  int WorkerThreadsForTest() { return workers_.threads(); }

 private:
  friend class PeriodicTask;
  using Queue = std::multimap<Clock::time_point, PeriodicTask*>;

  // A task's fields are guarded by its timer's mu_, which is this mu_; the
  // analysis cannot tell `task->timer_.mu_` from `mu_`, hence the opt-outs.
  void Loop() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Queues `task` to run at `due`.
  void EnqueueLocked(PeriodicTask* task, Clock::time_point due)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Takes `task` out of the queue when it is in it.
  void DequeueLocked(PeriodicTask* task)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // The due time of a run `pause` from now: on the nearest whole beat when
  // the pause is at least one beat.
  Clock::time_point DueAfter(std::chrono::nanoseconds pause) const;
  // The whole beat at or before / at or after `t`.
  Clock::time_point FloorBeat(Clock::time_point t) const;
  Clock::time_point CeilBeat(Clock::time_point t) const;

  const std::string name_;
  const std::chrono::nanoseconds beat_;
  std::atomic<int64_t> wakeups_{0};
  absl::Mutex mu_;
  SteadyCondVar wake_;   // the loop: a nearer due time, or the end
  SteadyCondVar ended_;  // Stop(): a run ended
  Queue queue_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  WorkerPool workers_;  // the kOwnThread runs
  std::thread thread_;  // last member: started once the rest is set
};

// The process-wide timer (thread "timer"); never destroyed.
Timer& SharedTimer();

// One owner's schedule on a Timer. Nothing runs before Start() or RunNow();
// after Stop() returns nothing runs any more.
class PeriodicTask {
 public:
  enum class RunOn {
    kTimer,      // short runs: on the timer thread
    kOwnThread,  // runs that can block: on a thread of the timer's pool
  };
  enum class Pacing {
    kAfterRun,  // the pause follows the end of each run
    kOnBeats,   // every run on a whole beat, stamped with it; see RunStamp()
  };
  using Run = std::function<void()>;
  // The wait after a run ends, asked after every run (so a changed
  // configuration applies from the next run). kNever: run again only when
  // RunNow() asks.
  using Pause = std::function<std::chrono::nanoseconds()>;
  static constexpr std::chrono::nanoseconds kNever = std::chrono::nanoseconds::max();

  // `name` names the thread during a kOwnThread run (at most 15 bytes
  // kept).
  PeriodicTask(Timer* timer, std::string name, RunOn where, Run run, Pause pause,
               Pacing pacing = Pacing::kAfterRun);
  // Stop(). REQUIRES: not called from the task's own run.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Schedules the first run `first_delay` from now (kNever: none until
  // RunNow); kOnBeats: on the first beat at or after that. Once; later calls
  // do nothing.
  void Start(std::chrono::nanoseconds first_delay = std::chrono::nanoseconds(0));

  // Asks for a run now. During a run, one more run follows it at once
  // (several requests meanwhile make one run). Does nothing once stopped.
  void RunNow();

  // No run starts after Stop() returns; a run under way ends first, except
  // when Stop() is called from that run itself. Idempotent. A run may stop
  // its task, not destroy it.
  void Stop();

  const std::string& name() const { return name_; }

  // kOnBeats, from inside a run: the beat the run is stamped with, the last
  // whole beat at or before its start (its due beat unless it started a
  // beat or more late). The next run is due on the first beat at or after
  // this stamp plus the pause (a pause below one beat counts as one beat);
  // a run that lasted more than a beat sleeps at least the pause less one
  // beat after its end. For kAfterRun tasks: the start of the run.
  Timer::Clock::time_point RunStamp() const { return stamp_; }

 private:
  friend class Timer;

  // The run, on the thread chosen by `where_`, then the next schedule.
  void RunOnce();
  // A kOwnThread run on a pool thread: RunOnce() unless stopped meanwhile.
  void RunOnWorker();
  // After a run: queues the next one unless stopped.
  void RescheduleLocked(std::chrono::nanoseconds pause) ABSL_EXCLUSIVE_LOCKS_REQUIRED(timer_.mu_);
  Timer& timer_;
  const std::string name_;
  const RunOn where_;
  const Run run_;
  const Pause pause_;
  const Pacing pacing_;
  // Written and read only by the run under way (RunOnce) and its
  // rescheduling, one run at a time.
  Timer::Clock::time_point stamp_;

  bool started_ ABSL_GUARDED_BY(timer_.mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(timer_.mu_) = false;
  bool running_ ABSL_GUARDED_BY(timer_.mu_) = false;
  bool rerun_ ABSL_GUARDED_BY(timer_.mu_) = false;  // RunNow() during a run
  bool queued_ ABSL_GUARDED_BY(timer_.mu_) = false;
  Timer::Queue::iterator slot_ ABSL_GUARDED_BY(timer_.mu_);  // valid while queued_
  // The thread a run is on: the timer's, or a pool thread's once the run
  // has started there.
  std::thread::id run_thread_ ABSL_GUARDED_BY(timer_.mu_);
};

}  // namespace agent
