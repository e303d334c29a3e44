// LineWriter: one open log file and the thread that writes it. Any thread may
// Push lines (whole lines, in order); at most kQueueLines wait in the queue and
// Push blocks while it is full. While lines keep coming the writer writes them
// in batches about once a millisecond. Stop() writes everything still queued,
// closes the file and joins the thread; it is called once, by the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/steady_cond_var.h"

namespace agent::log {

// Reports failing log writes (a full or read-only log disk) on standard
// error: the first failure, then at most one line a minute while failures
// go on, and the recovery with the number of lost batches. The lines go to
// `sink`. Safe from any thread.
class WriteErrorReport {
 public:
  using Sink = void (*)(std::string_view line);
  explicit WriteErrorReport(Sink sink) : sink_(sink) {}

  // `now_s`: a monotonic second count.
  void Failed(int err, int64_t now_s);
  void Succeeded(int64_t now_s);

 private:
  const Sink sink_;
  absl::Mutex mu_;
  int64_t failed_ ABSL_GUARDED_BY(mu_) = 0;  // batches lost since the last report of health
  int64_t last_report_s_ ABSL_GUARDED_BY(mu_) = 0;
  bool reported_ ABSL_GUARDED_BY(mu_) = false;
};

// The report every LineWriter uses; its lines go to standard error.
WriteErrorReport& LogWriteErrors();

class LineWriter {
 public:
  static constexpr int kQueueLines = 1000;

  // Takes ownership of `fd` (open for appending) and starts the writer thread.
  LineWriter(int fd, int level);
  ~LineWriter();  // Stops the writer when the owner has not.

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Lines below this level are dropped by the caller of Push.
  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }

  // The file descriptor; valid until Stop() returns.
  int fd() const { return fd_; }

  // Queues `head` + `body` (+ "\n" when `newline`) as one line, waiting while
  // kQueueLines lines are queued. REQUIRES: Stop() has not been called.
  void Push(std::string_view head, std::string_view body, bool newline);

  // Returns once every line pushed before the call has been written.
  void Flush();

  // Writes the queued lines, closes the file and joins the writer thread.
  void Stop();

 private:
  void Run();

  const int fd_;
  std::atomic<int> level_;

  absl::Mutex mu_;
  SteadyCondVar work_cv_;  // the writer waits for lines or stop (timed: batching)
  absl::CondVar room_cv_;  // producers wait for room
  absl::CondVar done_cv_;  // Flush waits for written_
  std::string pending_ ABSL_GUARDED_BY(mu_);  // queued lines, back to back
  int pending_lines_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;       // lines queued since start
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;      // lines written since start
  bool writer_idle_ ABSL_GUARDED_BY(mu_) = false;  // waiting until a line comes
  int producers_waiting_ ABSL_GUARDED_BY(mu_) = 0;
  int flush_waiters_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  std::thread thread_;  // touched only by the owner
};

}  // namespace agent::log
