#include "common/timer.h"

#include <pthread.h>

#include <algorithm>

namespace agent {
namespace {

// Pauses beyond this are taken as kNever (and keep the time arithmetic in
// range).
constexpr auto kLongestPause = std::chrono::hours(24 * 365);

void NameThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

Timer::Timer(std::string thread_name, std::chrono::nanoseconds beat)
    : name_(std::move(thread_name)),
      beat_(std::max(beat, std::chrono::nanoseconds(1))),
      workers_(name_ + "-run", kCoreWorkers, kWorkerLinger),
      thread_([this] { Loop(); }) {}

Timer::Clock::time_point Timer::DueAfter(std::chrono::nanoseconds pause) const {
  const Clock::time_point due = Clock::now() + pause;
  if (pause < beat_) return due;
  // Nearest, not next: a run that started just after a beat keeps its period.
  const auto since = due.time_since_epoch();
  const auto beats = (since + beat_ / 2) / beat_;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(beats * beat_));
}

Timer::Clock::time_point Timer::FloorBeat(Clock::time_point t) const {
  const auto since = t.time_since_epoch();
  auto beats = since / beat_;
  if (beats * beat_ > since) --beats;  // before the clock's epoch
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(beats * beat_));
}

Timer::Clock::time_point Timer::CeilBeat(Clock::time_point t) const {
  const Clock::time_point floor = FloorBeat(t);
  return floor == t ? t : floor + std::chrono::duration_cast<Clock::duration>(beat_);
}

Timer::~Timer() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  thread_.join();
  workers_.Stop();
}

void Timer::EnqueueLocked(PeriodicTask* task, Clock::time_point due) {
  const bool earliest = queue_.empty() || due < queue_.begin()->first;
  task->slot_ = queue_.emplace(due, task);
  task->queued_ = true;
  // The loop looks at the queue again after each run of its own.
  if (earliest && std::this_thread::get_id() != thread_.get_id()) wake_.Signal();
}

void Timer::DequeueLocked(PeriodicTask* task) {
  if (!task->queued_) return;
  queue_.erase(task->slot_);
  task->queued_ = false;
}

void Timer::Loop() {
  NameThread(name_);
  mu_.Lock();
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.Wait(&mu_);
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const Clock::time_point now = Clock::now();
    const auto first = queue_.begin();
    if (first->first > now) {
      wake_.WaitWithTimeout(&mu_, first->first - now);
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    PeriodicTask* task = first->second;
    queue_.erase(first);
    task->queued_ = false;
    task->running_ = true;  // Stop() now waits for the run to end
    if (task->where_ == PeriodicTask::RunOn::kTimer) {
      task->run_thread_ = std::this_thread::get_id();
      mu_.Unlock();
      task->RunOnce();  // `task` may be gone once this returns
      mu_.Lock();
      continue;
    }
    // Stop() waits from here until the run has started and ended, or has
    // found the task stopped.
    workers_.Submit([task] { task->RunOnWorker(); });
  }
  mu_.Unlock();
}

Timer& SharedTimer() {
  static Timer* timer = new Timer("timer");
  return *timer;
}

PeriodicTask::PeriodicTask(Timer* timer, std::string name, RunOn where, Run run, Pause pause,
                           Pacing pacing)
    : timer_(*timer),
      name_(std::move(name)),
      where_(where),
      run_(std::move(run)),
      pause_(std::move(pause)),
      pacing_(pacing) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start(std::chrono::nanoseconds first_delay) {
  absl::MutexLock lock(&timer_.mu_);
  if (started_ || stopped_) return;
  started_ = true;
  if (first_delay >= kLongestPause) return;
  first_delay = std::max(first_delay, std::chrono::nanoseconds(0));
  timer_.EnqueueLocked(this, pacing_ == Pacing::kOnBeats
                                 ? timer_.CeilBeat(Timer::Clock::now() + first_delay)
                                 : timer_.DueAfter(first_delay));
}

void PeriodicTask::RunNow() {
  absl::MutexLock lock(&timer_.mu_);
  if (stopped_) return;
  started_ = true;
  if (running_) {
    rerun_ = true;
    return;
  }
  timer_.DequeueLocked(this);
  timer_.EnqueueLocked(this, Timer::Clock::now());
}

void PeriodicTask::Stop() {
  absl::MutexLock lock(&timer_.mu_);
  stopped_ = true;
  rerun_ = false;
  timer_.DequeueLocked(this);
  if (running_ && run_thread_ == std::this_thread::get_id()) return;  // from the run
  timer_.ended_.WaitFor(&timer_.mu_, kLongestPause,
                        [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(timer_.mu_) { return !running_; });
}

void PeriodicTask::RunOnWorker() {
  {
    absl::MutexLock lock(&timer_.mu_);
    if (stopped_) {
      running_ = false;
      timer_.ended_.SignalAll();
      return;  // the task may be gone from here on
    }
    run_thread_ = std::this_thread::get_id();
  }
  NameThread(name_);
  const std::string& pool_name = timer_.workers_.thread_name();
  RunOnce();  // the task may be gone once this returns
  NameThread(pool_name);
}

void PeriodicTask::RunOnce() {
  const Timer::Clock::time_point start = Timer::Clock::now();
  stamp_ = pacing_ == Pacing::kOnBeats ? timer_.FloorBeat(start) : start;
  run_();
  const std::chrono::nanoseconds pause = pause_();
  absl::MutexLock lock(&timer_.mu_);
  running_ = false;
  RescheduleLocked(pause);
  timer_.ended_.SignalAll();
}

void PeriodicTask::RescheduleLocked(std::chrono::nanoseconds pause) {
  if (stopped_) return;
  if (rerun_) {
    rerun_ = false;
    timer_.EnqueueLocked(this, Timer::Clock::now());
    return;
  }
  if (pause >= kLongestPause) return;
  pause = std::max(pause, std::chrono::nanoseconds(0));
  if (pacing_ == Pacing::kOnBeats) {
    // Two stamps are never less than the pause apart, whatever the wake-up
    // latency of either run.
    pause = std::max(pause, timer_.beat_);
    const auto step = std::chrono::duration_cast<Timer::Clock::duration>(pause);
    const auto beat = std::chrono::duration_cast<Timer::Clock::duration>(timer_.beat_);
    timer_.EnqueueLocked(
        this, timer_.CeilBeat(std::max(stamp_ + step, Timer::Clock::now() + step - beat)));
    return;
  }
  timer_.EnqueueLocked(this, timer_.DueAfter(pause));
}

}  // namespace agent
