/*
 * Turns a file that may be absent, rotated or truncated into a blocking stream of numbered lines.
 * Next() drives it on the owner's thread: it hands out buffered lines first, reads more when they
 * run out, and at the end of the file checks whether the name now denotes another file before it
 * sleeps in Wait(). Start() creates the inotify and eventfd descriptors that Wait() polls, so it
 * comes before Next(). Stop() touches just the atomic flag and the eventfd, which is why another
 * thread may call it.
 */
#include "common/file/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file/file.h"

namespace agent::file {
namespace {

// Bytes read per system call.
constexpr size_t kChunk = 64 << 10;

constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// IN_ATTRIB matters for deletion: while fd_ keeps the file open, removing its name changes the
// link count and reports IN_ATTRIB; IN_DELETE_SELF has to wait for the last close.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Follower::Follower(std::string path, std::chrono::milliseconds recheck)
    : path_(std::move(path)), dir_(DirName(path_)), base_(BaseName(path_)), recheck_(recheck) {}

Follower::~Follower() { Close(); }

absl::Status Follower::Start() {
  inotify_fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd_.valid()) {
    return absl::UnavailableError(std::string("inotify_init1: ") + std::strerror(errno));
  }
  wake_fd_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd_.valid()) {
    return absl::UnavailableError(std::string("eventfd: ") + std::strerror(errno));
  }
  // The directory watch goes first, so a file created just after a failed Open() still raises an
  // event.
  Watch();
  Open();
  return absl::OkStatus();
}

void Follower::Stop() {
  // The flag is set before the wake-up, so Next() sees it once Wait() returns. The eventfd is not
  // drained, which keeps later polls from blocking too.
  stopped_.store(true);
  if (wake_fd_.valid()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
}

void Follower::Watch() {
  if (watch_ >= 0 || !inotify_fd_.valid()) return;
  watch_ = ::inotify_add_watch(inotify_fd_.get(), dir_.c_str(), kDirEvents);
}

void Follower::Close() {
  if (file_watch_ >= 0) {
    ::inotify_rm_watch(inotify_fd_.get(), file_watch_);
    file_watch_ = -1;
  }
  fd_.Reset();
}

void Follower::Open() {
  Close();
  // Watch before opening: a change between the two is then not missed.
  if (inotify_fd_.valid())
    file_watch_ = ::inotify_add_watch(inotify_fd_.get(), path_.c_str(), kFileEvents);
  common::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    // Drops the file watch as well, so that none is kept without an open file.
    Close();
    return;
  }
  fd_ = std::move(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  next_number_ = 1;
  ++opens_;
}

bool Follower::Replaced() {
  struct stat now;
  if (::stat(path_.c_str(), &now) != 0) return false;  // gone: wait for a new one
  if (now.st_dev != dev_ || now.st_ino != ino_) return true;
  struct stat self;
  // A size below what was already read means truncation: with offset_ 500 and a size of 120,
  // Next() opens the file again from its start.
  return ::fstat(fd_.get(), &self) == 0 && self.st_size < offset_;
}

bool Follower::Fill() {
  // Compacts only once half the buffer is delivered, to spare a move per line. TakeLine() has just
  // left scan_from_ at the buffer's end, so with head_ 60 of 100 bytes it goes from 100 to 40.
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(0, head_);
    scan_from_ -= head_;
    head_ = 0;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  ssize_t n;
  do {
    n = ::read(fd_.get(), buffer_.data() + old, kChunk);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n <= 0) return false;
  offset_ += n;
  return true;
}

std::optional<Follower::Line> Follower::TakeLine() {
  size_t from = scan_from_ > head_ ? scan_from_ : head_;
  size_t nl = buffer_.find('\n', from);
  if (nl == std::string::npos) {
    // Remembers how far the search got, so a long unfinished line is not scanned again after each
    // Fill().
    scan_from_ = buffer_.size();
    return std::nullopt;
  }
  Line line{buffer_.substr(head_, nl - head_), next_number_++};
  head_ = nl + 1;
  scan_from_ = head_;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = scan_from_ = 0;
  }
  return line;
}

void Follower::Wait() {
  struct pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  for (;;) {
    if (stopped_.load()) return;
    const bool had_watch = watch_ >= 0;
    Watch();
    // The directory is back: what came with it before its watch did is
    // looked at once.
    if (!had_watch && watch_ >= 0) return;
    // The directory's watch sees the name come, go and move; the file's
    // watch sees it grow or shrink. Without either, only a look tells.
    const bool watched = watch_ >= 0 && (!fd_.valid() || file_watch_ >= 0);
    // At least 1 ms: zero would make poll return at once and spin, and a negative period would
    // block with no watch to end it.
    const int timeout = watched ? -1 : static_cast<int>(std::max<int64_t>(1, recheck_.count()));
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) rechecks_.fetch_add(1);
    if (r <= 0) return;  // time for a re-check
    if (fds[1].revents != 0) return;
    bool relevant = false;
    alignas(struct inotify_event) char events[4096];
    for (;;) {
      ssize_t n = ::read(inotify_fd_.get(), events, sizeof events);
      if (n <= 0) break;
      for (char* p = events; p < events + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        if (ev->wd == watch_ && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
          // The directory itself went away; its name is watched again once
          // it exists.
          if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_fd_.get(), watch_);
          // A watch follows the moved directory, not its name, hence the removal above; -1 lets
          // Watch() add the name anew.
          watch_ = -1;
          relevant = true;
        } else if (ev->wd != watch_ || ev->mask & IN_Q_OVERFLOW ||
                   (ev->len > 0 && base_ == ev->name)) {
          // Events of the file's own watch carry another wd and count as they are; directory
          // events count when they name base_. After a queue overflow events are lost, so a look
          // is due.
          relevant = true;
        }
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    if (relevant) return;
  }
}

std::optional<Follower::Line> Follower::Next() {
  for (;;) {
    if (stopped_.load()) return std::nullopt;
    if (auto line = TakeLine()) return line;
    if (!fd_.valid()) {
      Watch();
      Open();
      if (!fd_.valid()) Wait();
      continue;
    }
    if (Fill()) continue;
    // At the end of the open file.
    if (Replaced()) {
      if (head_ < buffer_.size()) {
        // The old file's last line has no "\n" and never will.
        Line line{buffer_.substr(head_), next_number_++};
        buffer_.clear();
        head_ = scan_from_ = 0;
        return line;
      }
      Open();
      continue;
    }
    Wait();
  }
}

}  // namespace agent::file
