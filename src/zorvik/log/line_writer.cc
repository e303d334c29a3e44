#include "zorvik/log/line_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace agent::log {
namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t MonoSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now().time_since_epoch())
      .count();
}

void ToStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// How long a busy writer lets lines gather before taking them.
constexpr std::chrono::microseconds kBatchWindow(1000);

// A batch buffer that grew past this is released instead of kept for reuse.
constexpr size_t kKeepCapacity = 4 << 20;

}  // namespace

void WriteErrorReport::Failed(int err, int64_t now_s) { Failed(std::strerror(err), now_s); }

void WriteErrorReport::Failed(std::string_view why, int64_t now_s) {
  std::string line;
  {
    absl::MutexLock lock(&mu_);
    ++failed_;
    if (reported_ && now_s - last_report_s_ < 60) return;
    line = "[log] writing the log file failed: " + std::string(why) + " (" +
           std::to_string(failed_) + " batches of lines lost so far)\n";
    reported_ = true;
    last_report_s_ = now_s;
  }
  sink_(line);
}

void WriteErrorReport::Succeeded(int64_t now_s) {
  std::string line;
  {
    absl::MutexLock lock(&mu_);
    if (failed_ > 0) {
      line = "[log] writing the log file works again; " + std::to_string(failed_) +
             " batches of lines were lost\n";
      failed_ = 0;
      reported_ = false;
      last_report_s_ = now_s;
    }
    line += TakeDropReport(now_s);
  }
  if (!line.empty()) sink_(line);
}

void WriteErrorReport::Dropped(int64_t lines, int64_t now_s) {
  std::string line;
  {
    absl::MutexLock lock(&mu_);
    dropped_ += lines;
    line = TakeDropReport(now_s);
  }
  if (!line.empty()) sink_(line);
}

std::string WriteErrorReport::TakeDropReport(int64_t now_s) {
  if (dropped_ == 0 || (drop_reported_ && now_s - last_drop_report_s_ < 60)) return "";
  std::string line =
      "[log] the log file did not answer and the queue was full: " + std::to_string(dropped_) +
      " lines were dropped\n";
  dropped_ = 0;
  drop_reported_ = true;
  last_drop_report_s_ = now_s;
  return line;
}

WriteErrorReport& LogWriteErrors() {
  static WriteErrorReport* report = new WriteErrorReport(ToStderr);
  return *report;
}

void WriteLogData(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      LogWriteErrors().Failed(errno, MonoSeconds());
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  LogWriteErrors().Succeeded(MonoSeconds());
}

void FileOutput::WriteBatch(std::string_view batch, const std::vector<LineWriter::Run>&) {
  WriteLogData(fd_.get(), batch);
}

LineWriter::LineWriter(Output* out, int level) : out_(out), level_(level) {
  thread_ = std::thread([this] { WriterLoop(); });
}

LineWriter::~LineWriter() { Stop(); }

bool LineWriter::Push(int level, std::string_view head, std::string_view body, bool newline,
                      int64_t second) {
  absl::MutexLock lock(&mu_);
  bool drop = level < level_.load(std::memory_order_relaxed);
  while (!drop && pending_lines_ >= kQueueLines && !stopping_) {
    // Room comes with the writer's next batch. A writer that has been on its
    // batch for kStuckAfter waits for a file system that does not answer:
    // the caller does not wait with it.
    const SteadyClock::time_point now = SteadyClock::now();
    const SteadyClock::time_point stuck_at = (writer_busy_ ? busy_since_ : now) + kStuckAfter;
    if (now >= stuck_at) {
      drop = true;
      ++dropped_;
      break;
    }
    ++producers_waiting_;
    room_cv_.WaitWithTimeout(&mu_, stuck_at - now);
    --producers_waiting_;
  }
  if (stopping_) return false;
  const uint64_t n = ++numbered_;
  if (runs_.empty() || n % 100 == 0 || runs_.back().first_line % 100 == 0 ||
      runs_.back().second != second) {
    runs_.push_back(Run{pending_.size(), n, second});
  }
  if (drop) return true;
  pending_.append(head);
  pending_.append(body);
  if (newline) pending_.push_back('\n');
  ++pending_lines_;
  ++pushed_;
  // An idle writer needs a wake-up; a busy one collects lines for a short
  // window on its own and is only hurried when the queue is half full.
  if (writer_idle_ || pending_lines_ == kQueueLines / 2) work_cv_.Signal();
  return true;
}

uint64_t LineWriter::dropped() {
  absl::MutexLock lock(&mu_);
  return dropped_;
}

void LineWriter::Flush() {
  absl::MutexLock lock(&mu_);
  const uint64_t target = pushed_;
  while (written_ < target) {
    if (flush_waiters_ == 0) work_cv_.Signal();
    ++flush_waiters_;
    done_cv_.Wait(&mu_);
    --flush_waiters_;
  }
}

void LineWriter::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) return;
    stopping_ = true;
    work_cv_.Signal();
    room_cv_.SignalAll();
  }
  thread_.join();
}

void LineWriter::WriterLoop() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::string batch;
  std::vector<Run> runs;
  bool busy = false;  // lines came in recently
  mu_.Lock();
  for (;;) {
    if (runs_.empty() && !stopping_ && !busy) {
      writer_idle_ = true;
      while (runs_.empty() && !stopping_) work_cv_.Wait(&mu_);
      writer_idle_ = false;
    } else if (busy && !stopping_ && flush_waiters_ == 0 && pending_lines_ < kQueueLines / 2) {
      // Let lines gather for a moment: one write then covers many, and the
      // callers do not have to wake the writer for each line.
      work_cv_.WaitWithTimeout(&mu_, kBatchWindow);
    }
    if (runs_.empty()) {
      if (stopping_) break;  // everything is handed over
      busy = false;          // nothing came: wait idle next time
      continue;
    }
    busy = true;
    batch.swap(pending_);
    runs.swap(runs_);
    const int lines = pending_lines_;
    pending_lines_ = 0;
    writer_busy_ = true;
    busy_since_ = SteadyClock::now();
    if (producers_waiting_ > 0) room_cv_.SignalAll();
    mu_.Unlock();
    out_->WriteBatch(batch, runs);
    if (batch.capacity() > kKeepCapacity) {
      std::string().swap(batch);
    } else {
      batch.clear();
    }
    runs.clear();
    mu_.Lock();
    written_ += lines;
    if (flush_waiters_ > 0) done_cv_.SignalAll();
    // Reported while still busy: standard error may hang as well.
    if (dropped_ > drops_reported_) {
      const int64_t newly = static_cast<int64_t>(dropped_ - drops_reported_);
      drops_reported_ = dropped_;
      mu_.Unlock();
      LogWriteErrors().Dropped(newly, MonoSeconds());
      mu_.Lock();
    }
    writer_busy_ = false;
  }
  mu_.Unlock();
  out_->Finish();
}

}  // namespace agent::log
