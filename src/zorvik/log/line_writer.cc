#include "zorvik/log/line_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace agent::log {
namespace {

int64_t MonoSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes all of `data`; a write error drops the rest of the batch and is
// reported.
void WriteAll(int fd, std::string_view data) {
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

void ToStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// How long a busy writer lets lines gather before writing them.
constexpr std::chrono::microseconds kBatchWindow(1000);

// A batch buffer that grew past this is released instead of kept for reuse.
constexpr size_t kKeepCapacity = 4 << 20;

}  // namespace

void WriteErrorReport::Failed(int err, int64_t now_s) {
  std::string line;
  {
    absl::MutexLock lock(&mu_);
    ++failed_;
    if (reported_ && now_s - last_report_s_ < 60) return;
    line = "[log] writing the log file failed: " + std::string(std::strerror(err)) + " (" +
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
    if (failed_ == 0) return;
    line = "[log] writing the log file works again; " + std::to_string(failed_) +
           " batches of lines were lost\n";
    failed_ = 0;
    reported_ = false;
    last_report_s_ = now_s;
  }
  sink_(line);
}

WriteErrorReport& LogWriteErrors() {
  static WriteErrorReport* report = new WriteErrorReport(ToStderr);
  return *report;
}

LineWriter::LineWriter(int fd, int level) : fd_(fd), level_(level) {
  thread_ = std::thread([this] { Run(); });
}

LineWriter::~LineWriter() { Stop(); }

void LineWriter::Push(std::string_view head, std::string_view body, bool newline) {
  absl::MutexLock lock(&mu_);
  while (pending_lines_ >= kQueueLines) {
    ++producers_waiting_;
    room_cv_.Wait(&mu_);
    --producers_waiting_;
  }
  pending_.append(head);
  pending_.append(body);
  if (newline) pending_.push_back('\n');
  ++pending_lines_;
  ++pushed_;
  // An idle writer needs a wake-up; a busy one collects lines for a short
  // window on its own and is only hurried when the queue is half full.
  if (writer_idle_ || pending_lines_ == kQueueLines / 2) work_cv_.Signal();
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
  }
  thread_.join();
}

void LineWriter::Run() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::string batch;
  bool busy = false;  // lines came in recently
  mu_.Lock();
  for (;;) {
    if (pending_.empty() && !stopping_ && !busy) {
      writer_idle_ = true;
      while (pending_.empty() && !stopping_) work_cv_.Wait(&mu_);
      writer_idle_ = false;
    } else if (busy && !stopping_ && flush_waiters_ == 0 && pending_lines_ < kQueueLines / 2) {
      // Let lines gather for a moment: one write then covers many, and the
      // callers do not have to wake the writer for each line.
      work_cv_.WaitWithTimeout(&mu_, kBatchWindow);
    }
    if (pending_.empty()) {
      if (stopping_) break;  // everything is written
      busy = false;          // nothing came: wait idle next time
      continue;
    }
    busy = true;
    batch.swap(pending_);
    const int lines = pending_lines_;
    pending_lines_ = 0;
    if (producers_waiting_ > 0) room_cv_.SignalAll();
    mu_.Unlock();
    WriteAll(fd_, batch);
    if (batch.capacity() > kKeepCapacity) {
      std::string().swap(batch);
    } else {
      batch.clear();
    }
    mu_.Lock();
    written_ += lines;
    if (flush_waiters_ > 0) done_cv_.SignalAll();
  }
  mu_.Unlock();
  ::close(fd_);
}

}  // namespace agent::log
