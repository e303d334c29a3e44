#include "zorvik/log/line_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace agent::log {
namespace {

// Writes all of `data`; write errors drop the rest of the batch.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A batch buffer that grew past this is released instead of kept for reuse.
constexpr size_t kKeepCapacity = 4 << 20;

}  // namespace

LineWriter::LineWriter(int fd, int level) : fd_(fd), level_(level) {
  thread_ = std::thread([this] { Run(); });
}

LineWriter::~LineWriter() { Stop(); }

void LineWriter::Push(std::string_view head, std::string_view body, bool newline) {
  std::unique_lock<std::mutex> lock(mu_);
  while (pending_lines_ >= kQueueLines) {
    ++producers_waiting_;
    room_cv_.wait(lock);
    --producers_waiting_;
  }
  pending_.append(head);
  pending_.append(body);
  if (newline) pending_.push_back('\n');
  ++pending_lines_;
  ++pushed_;
  if (writer_waiting_) work_cv_.notify_one();
}

void LineWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = pushed_;
  while (written_ < target) {
    ++flush_waiters_;
    done_cv_.wait(lock);
    --flush_waiters_;
  }
}

void LineWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    work_cv_.notify_one();
  }
  thread_.join();
}

void LineWriter::Run() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::string batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (pending_.empty() && !stopping_) {
      writer_waiting_ = true;
      work_cv_.wait(lock);
      writer_waiting_ = false;
    }
    if (pending_.empty()) break;  // stopping, and everything is written
    batch.swap(pending_);
    const int lines = pending_lines_;
    pending_lines_ = 0;
    if (producers_waiting_ > 0) room_cv_.notify_all();
    lock.unlock();
    WriteAll(fd_, batch);
    if (batch.capacity() > kKeepCapacity) {
      std::string().swap(batch);
    } else {
      batch.clear();
    }
    lock.lock();
    written_ += lines;
    if (flush_waiters_ > 0) done_cv_.notify_all();
  }
  lock.unlock();
  ::close(fd_);
}

}  // namespace agent::log
