// LineWriter: the queue of log lines and the one thread that hands them to
// their Output. Any thread may Push lines (whole lines, in order); only the
// writer thread calls the Output, so a file-system call that hangs holds up
// that thread alone. While lines keep coming the writer takes them in batches
// about once a millisecond. Stop() hands over everything still queued, ends
// the Output and joins the thread; it is called by the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/posix.h"
#include "common/steady_cond_var.h"

namespace agent::log {

// Reports log-file trouble on standard error: failing writes (a full or
// read-only log disk) with the first failure, then at most one line a minute
// while failures go on, and the recovery with the number of lost batches;
// lines dropped because the log file did not answer, first at once, then at
// most one line a minute. The lines go to `sink`. Safe from any thread.
class WriteErrorReport {
 public:
  using Sink = void (*)(std::string_view line);
  explicit WriteErrorReport(Sink sink) : sink_(sink) {}

  // `now_s`: a monotonic second count.
  void Failed(int err, int64_t now_s);
  void Failed(std::string_view why, int64_t now_s);
  void Succeeded(int64_t now_s);
  void Dropped(int64_t lines, int64_t now_s);

 private:
  // The held count of dropped lines, when its minute has passed.
  std::string TakeDropReport(int64_t now_s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Sink sink_;
  absl::Mutex mu_;
  int64_t failed_ ABSL_GUARDED_BY(mu_) = 0;  // batches lost since the last report of health
  int64_t last_report_s_ ABSL_GUARDED_BY(mu_) = 0;
  bool reported_ ABSL_GUARDED_BY(mu_) = false;
  int64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;  // dropped lines not reported yet
  int64_t last_drop_report_s_ ABSL_GUARDED_BY(mu_) = 0;
  bool drop_reported_ ABSL_GUARDED_BY(mu_) = false;
};

// The report every log writer uses; its lines go to standard error.
WriteErrorReport& LogWriteErrors();

// Writes all of `data` to `fd`; a write error drops the rest and is reported
// to LogWriteErrors().
void WriteLogData(int fd, std::string_view data);

class LineWriter {
 public:
  static constexpr int kQueueLines = 1000;
  // A writer that has been on one batch this long is taken to be stuck in a
  // file-system call: a line that finds the queue full is dropped and
  // counted, where it otherwise waits for room. Long enough that a writer
  // merely kept off the CPU is not taken for stuck; a caller waits at most
  // this long, and only when the queue filled within it.
  static constexpr std::chrono::milliseconds kStuckAfter{1000};

  // Lines are numbered from 1 in the order they are pushed, those dropped
  // included. A batch is cut into runs: a run starts with the batch, at
  // every hundredth line, at the line after it and at a line whose second
  // differs from that of the line before it. A run may be empty (its lines
  // were dropped).
  struct Run {
    size_t begin;         // offset of the run's first byte in the batch
    uint64_t first_line;  // number of its first line
    int64_t second;       // the second its lines were logged in
  };

  // Where the writer thread puts the lines; called by that thread only.
  class Output {
   public:
    // `runs` cut `batch` in order; the first begins at 0.
    virtual void WriteBatch(std::string_view batch, const std::vector<Run>& runs) = 0;
    // After the last batch.
    virtual void Finish() = 0;

   protected:
    ~Output() = default;
  };

  // Starts the writer thread. `out` must outlive Stop().
  LineWriter(Output* out, int level);
  ~LineWriter();  // Stops the writer when the owner has not.

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Lines below this level are numbered, then dropped.
  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }

  // Numbers the line and queues `head` + `body` (+ "\n" when `newline`)
  // unless `level` is below the writer's level. A full queue is waited on
  // while the writer makes progress; once the writer has been on one batch
  // for kStuckAfter, the line is dropped and counted instead. False, and
  // nothing done, once Stop() has begun.
  bool Push(int level, std::string_view head, std::string_view body, bool newline, int64_t second);

  // Lines dropped because the queue was full.
  uint64_t dropped();

  // Returns once every line queued before the call has been handed over.
  void Flush();

  // Hands over the queued lines, ends the Output and joins the thread.
  void Stop();

 private:
  void WriterLoop();

  Output* const out_;
  std::atomic<int> level_;

  absl::Mutex mu_;
  SteadyCondVar work_cv_;  // the writer waits for lines or stop (timed: batching)
  SteadyCondVar room_cv_;  // producers wait for room (timed: a stuck writer)
  absl::CondVar done_cv_;  // Flush waits for written_
  std::string pending_ ABSL_GUARDED_BY(mu_);    // queued lines, back to back
  std::vector<Run> runs_ ABSL_GUARDED_BY(mu_);  // the runs of pending_
  int pending_lines_ ABSL_GUARDED_BY(mu_) = 0;  // lines in pending_
  uint64_t numbered_ ABSL_GUARDED_BY(mu_) = 0;  // lines numbered since start
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;    // lines queued since start
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;   // lines handed over since start
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;   // lines dropped for a full queue
  uint64_t drops_reported_ ABSL_GUARDED_BY(mu_) = 0;
  bool writer_idle_ ABSL_GUARDED_BY(mu_) = false;  // waiting until a line comes
  bool writer_busy_ ABSL_GUARDED_BY(mu_) = false;  // on a batch since busy_since_
  std::chrono::steady_clock::time_point busy_since_ ABSL_GUARDED_BY(mu_);
  int producers_waiting_ ABSL_GUARDED_BY(mu_) = 0;
  int flush_waiters_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  std::thread thread_;  // touched only by the owner
};

// An Output that writes every batch to one file descriptor and closes it at
// the end.
class FileOutput final : public LineWriter::Output {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  void WriteBatch(std::string_view batch, const std::vector<LineWriter::Run>& runs) override;
  void Finish() override { fd_.Reset(); }

 private:
  common::UniqueFd fd_;
};

}  // namespace agent::log
