#include "zorvik/log/rotate_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "common/posix.h"
#include "re2/re2.h"

namespace agent::log {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr int64_t kMicrosPerSecond = 1000000;

int64_t UnixMicros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

int64_t MonoSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole seconds, rounded towards minus infinity.
int64_t FloorSeconds(int64_t micros) {
  int64_t s = micros / kMicrosPerSecond;
  if (micros % kMicrosPerSecond < 0) --s;
  return s;
}

std::tm LocalTm(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// "[YYYY-MM-DD HH:MM:SS" of the second the thread formatted last.
struct SecondCache {
  int64_t second = INT64_MIN;
  size_t len = 0;
  char text[40];
};
thread_local SecondCache tl_second;

// mkdir -p with mode 0777 (before the umask).
absl::Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return absl::OkStatus();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return common::PosixError("mkdir", dir, ENOTDIR);
  }
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      return common::PosixError("mkdir", part, errno);
    }
  }
  if (::stat(dir.c_str(), &st) != 0) return common::PosixError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return common::PosixError("mkdir", dir, ENOTDIR);
  return absl::OkStatus();
}

// "." for an empty directory; without one trailing "/".
std::string CleanDir(std::string dir) {
  if (dir.empty()) dir = ".";
  if (dir.back() == '/') dir.pop_back();
  return dir;
}

// Decimal 32-bit integer with an optional sign, nothing else.
absl::StatusOr<int> ParseInt32(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  if (digits.empty())
    return absl::InvalidArgumentError("parse idx \"" + std::string(s) + "\": invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return absl::InvalidArgumentError("parse idx \"" + std::string(s) + "\": invalid syntax");
    }
    v = v * 10 + (c - '0');
    if (v > int64_t{INT32_MAX} + 1) {
      return absl::OutOfRangeError("parse idx \"" + std::string(s) + "\": value out of range");
    }
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) {
    return absl::OutOfRangeError("parse idx \"" + std::string(s) + "\": value out of range");
  }
  return static_cast<int>(v);
}

// What removes a file's name: an unlink (the link count changes; the inode
// itself lives on while the writer holds it open), a rename of the file or of
// its directory. IN_ATTRIB also reports chmod and touch; those only cost one
// extra lookup.
constexpr uint32_t kFileEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

// Room for a few events; the watches report no names.
constexpr size_t kEventBuffer = 16 * (sizeof(struct inotify_event) + NAME_MAX + 1);

// Takes every queued event of an inotify descriptor.
void DrainEvents(int fd) {
  alignas(struct inotify_event) char buf[kEventBuffer];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

// Closing an inotify descriptor that has held watches waits for the kernel to
// retire them (a grace period: tens of microseconds, longer on a busy host);
// a logger replacement, and every caller waiting for it, would wait as long. A closed
// logger therefore leaves its descriptor, without watches, for the next one.
// Their number is at most the number of loggers open at the same time.
// Never destroyed: the writer threads of loggers still open at exit use it.
struct SpareInotify {
  absl::Mutex mu;
  std::vector<int> fds ABSL_GUARDED_BY(mu);
};
SpareInotify& Spare() {
  static auto* spare = new SpareInotify;
  return *spare;
}

// A non-blocking inotify descriptor with no watches and no events; -1 when
// inotify is unavailable.
int TakeInotifyFd() {
  {
    SpareInotify& spare = Spare();
    absl::MutexLock lock(&spare.mu);
    if (!spare.fds.empty()) {
      const int fd = spare.fds.back();
      spare.fds.pop_back();
      // The IN_IGNORED events of the previous owner's removed watches.
      DrainEvents(fd);
      return fd;
    }
  }
  return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

// REQUIRES: `fd` holds no watches.
void GiveBackInotifyFd(int fd) {
  SpareInotify& spare = Spare();
  absl::MutexLock lock(&spare.mu);
  spare.fds.push_back(fd);
}

}  // namespace

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, const std::tm& date) {
  char tail[64];
  int n = std::snprintf(tail, sizeof(tail), "%d%02d%02d%lld", date.tm_year + 1900, date.tm_mon + 1,
                        date.tm_mday, static_cast<long long>(idx));
  std::string name;
  name.reserve(dir.size() + prefix.size() + suffix.size() + n + 1);
  name.append(dir).append("/").append(prefix).append(tail, n).append(suffix);
  return name;
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, const std::tm& date) {
  char tail[32];
  int n = std::snprintf(tail, sizeof(tail), "%d%02d%02d", date.tm_year + 1900, date.tm_mon + 1,
                        date.tm_mday);
  std::string name;
  name.append(dir).append("/").append(prefix).append(tail, n);
  return name;
}

absl::StatusOr<int> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                             std::string_view suffix) {
  if (!dir.empty()) {
    if (name.find(dir) == std::string_view::npos) {
      return absl::InvalidArgumentError("invalid log filename");
    }
    name.remove_prefix(std::min(name.size(), dir.size() + 1));
  }
  std::string pattern;
  pattern.append(prefix).append("[0-9]{8}(.*)").append(suffix);
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) {
    return absl::InvalidArgumentError("parse idx failed: invalid pattern " + pattern + ": " +
                                      re.error());
  }
  std::string group;
  if (!RE2::PartialMatch(name, re, &group)) {
    return absl::InvalidArgumentError("parse idx failed: invalid format");
  }
  return ParseInt32(group);
}

absl::StatusOr<int> OpenLogf(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (absl::Status s = MkdirAll(name.substr(0, slash)); !s.ok()) return s;
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
  if (fd < 0) return common::PosixError("open", name, errno);
  return fd;
}

std::string_view LevelLabel(int level) {
  switch (level) {
    case 1:
      return "[DEBUG]";
    case 2:
      return "[INFO]";
    case 3:
      return "[WARN]";
    case 4:
      return "[ERROR]";
    default:
      return "";
  }
}

size_t FormatHeader2(TimePoint t, int level, char* out) {
  const int64_t micros = UnixMicros(t);
  const int64_t second = FloorSeconds(micros);
  SecondCache& c = tl_second;
  if (c.second != second) {
    std::tm tm = LocalTm(second);
    int n = std::snprintf(c.text, sizeof(c.text), "[%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    c.len = static_cast<size_t>(std::min<int>(n, sizeof(c.text) - 1));
    c.second = second;
  }
  char* p = out;
  std::memcpy(p, c.text, c.len);
  p += c.len;
  *p++ = '.';
  p = std::to_chars(p, out + kHeaderMax, micros - second * kMicrosPerSecond).ptr;
  *p++ = ']';
  *p++ = ' ';
  std::string_view label = LevelLabel(level);
  std::memcpy(p, label.data(), label.size());
  p += label.size();
  return static_cast<size_t>(p - out);
}

RotateLogger::RotateLogger(std::string dir, std::string prefix, std::string suffix,
                           int64_t size_bytes, Clock clock, bool watch_files)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      size_(size_bytes),
      clock_(clock ? std::move(clock) : common::SystemWallClock()),
      watch_files_(watch_files) {}

RotateLogger::~RotateLogger() { Close(); }

absl::StatusOr<std::unique_ptr<RotateLogger>> RotateLogger::New(std::string dir, std::string prefix,
                                                                std::string suffix,
                                                                int64_t size_bytes, Clock clock,
                                                                bool watch_files) {
  std::unique_ptr<RotateLogger> logger(new RotateLogger(CleanDir(std::move(dir)), std::move(prefix),
                                                        std::move(suffix), size_bytes,
                                                        std::move(clock), watch_files));
  // The writer thread starts after the open: it is the only one to touch
  // the file from then on.
  absl::Status opened = logger->OpenFirst(FloorSeconds(UnixMicros(logger->clock_())));
  if (!opened.ok()) return opened;
  logger->writer_ = std::make_unique<LineWriter>(static_cast<Output*>(logger.get()), 0);
  return logger;
}

std::unique_ptr<RotateLogger> RotateLogger::NewDeferred(std::string dir, std::string prefix,
                                                        std::string suffix, int64_t size_bytes,
                                                        Clock clock) {
  std::unique_ptr<RotateLogger> logger(new RotateLogger(CleanDir(std::move(dir)), std::move(prefix),
                                                        std::move(suffix), size_bytes,
                                                        std::move(clock), true));
  logger->writer_ = std::make_unique<LineWriter>(static_cast<Output*>(logger.get()), 0);
  return logger;
}

absl::Status RotateLogger::OpenFirst(int64_t second) {
  const std::string& d = dir_;
  const std::tm date = LocalTm(second);

  // Today's files: names that begin with the prefix and today's date, taken
  // literally. The most recently modified one (whole seconds, then the later
  // name) is continued.
  const std::string today = TodayLogPrefix("", prefix_, date).substr(1);
  std::string chosen;
  int64_t chosen_mtime = 0;
  int64_t chosen_size = 0;
  if (DIR* dp = ::opendir(d.empty() ? "/" : d.c_str())) {
    while (struct dirent* e = ::readdir(dp)) {
      std::string_view base(e->d_name);
      if (base.substr(0, today.size()) != today) continue;
      std::string path = d + "/" + std::string(base);
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const int64_t mtime = st.st_mtim.tv_sec;
      if (chosen.empty() || mtime > chosen_mtime || (mtime == chosen_mtime && path > chosen)) {
        chosen = std::move(path);
        chosen_mtime = mtime;
        chosen_size = st.st_size;
      }
    }
    ::closedir(dp);
  }
  int64_t idx = 0;
  if (!chosen.empty()) {
    absl::StatusOr<int> parsed = ParseIdx(chosen, d, prefix_, suffix_);
    idx = parsed.ok() ? *parsed : 0;
    if (chosen_size > size_) ++idx;
  }

  std::string name = LogName(d, prefix_, suffix_, idx, date);
  absl::StatusOr<int> fd = OpenLogf(name);
  if (!fd.ok()) return fd.status();
  fd_.Reset(*fd);
  idx_ = idx;
  file_ = name;
  RememberFile(fd_.get());
  if (watch_files_) inotify_fd_ = TakeInotifyFd();
  absl::MutexLock lock(&shown_mu_);
  shown_file_ = std::move(name);
  shown_idx_ = idx;
  return absl::OkStatus();
}

bool RotateLogger::Append(int level, std::string_view msg) {
  const TimePoint now = clock_();
  char head[kHeaderMax];
  const size_t head_len = FormatHeader2(now, level, head);
  // Every line ends with exactly one newline, an empty message included, so
  // that no two lines are ever joined.
  const bool newline = msg.empty() || msg.back() != '\n';
  return writer_->Push(level, std::string_view(head, head_len), msg, newline,
                       FloorSeconds(UnixMicros(now)));
}

void RotateLogger::WriteBatch(std::string_view batch, const std::vector<LineWriter::Run>& runs) {
  if (!fd_.valid()) {
    absl::Status opened = OpenFirst(runs.front().second);
    if (!opened.ok()) {
      if (!batch.empty()) LogWriteErrors().Failed(std::string(opened.message()), MonoSeconds());
      return;
    }
  }
  // Each run is checked before its lines are written; the lines before it go
  // to the file that was current before its check.
  size_t from = 0;  // first byte not yet written
  for (const LineWriter::Run& run : runs) {
    unwritten_ = batch.substr(from, run.begin - from);
    if (run.first_line % 100 == 0) {
      WriteUnwritten();  // the size counts every line before this one
      CheckSize(run.second);
    } else {
      CheckName(run.second);
    }
    from = run.begin - unwritten_.size();
  }
  unwritten_ = batch.substr(from);
  WriteUnwritten();
}

void RotateLogger::WriteUnwritten() {
  if (!unwritten_.empty()) WriteLogData(fd_.get(), unwritten_);
  unwritten_ = {};
}

void RotateLogger::CheckSize(int64_t second) {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return;
  if (st.st_size >= size_) SwitchTo(idx_ + 1, second);
}

void RotateLogger::CheckName(int64_t second) {
  // The file of this date was seen after its watches were set and nothing has
  // happened to it or to its directory since: its name still exists. The
  // kernel queues the event before an unlink or rename returns, so the first
  // run taken after one always looks the name up.
  if (watched_ && second >= day_begin_ && second < day_end_ && !EventsQueued()) return;
  const std::string& name = NameFor(second);
  watched_ = false;
  // Watches first, lookup second: a change after the lookup stays queued.
  // Watches that cannot be set (no room, no permission) are not tried again
  // for this name: its lookup for every run is then cheaper than that.
  bool armed = false;
  if (inotify_fd_ >= 0 && !arm_failed_) {
    armed = ArmWatches(name);
    arm_failed_ = !armed;
  }
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    // Another file renamed onto the current name: lines written to the old,
    // now nameless file would be lost, so the name is opened again.
    if (name == file_ && (st.st_dev != file_dev_ || st.st_ino != file_ino_)) {
      SwitchTo(idx_, second);
      return;
    }
    watched_ = armed;
    return;
  }
  // Other errors leave the name unknown: it is looked up again next run.
  if (errno == ENOENT) SwitchTo(idx_, second);
}

bool RotateLogger::ArmWatches(const std::string& name) {
  const int file_wd = ::inotify_add_watch(inotify_fd_, name.c_str(), kFileEvents);
  const int dir_wd =
      ::inotify_add_watch(inotify_fd_, dir_.empty() ? "/" : dir_.c_str(), kDirEvents);
  // A watch on an inode already watched keeps its descriptor; only those of
  // inodes no longer looked at are dropped (their removal queues IN_IGNORED,
  // taken below with the rest).
  for (int old : {file_wd_, dir_wd_}) {
    if (old >= 0 && old != file_wd && old != dir_wd) ::inotify_rm_watch(inotify_fd_, old);
  }
  file_wd_ = file_wd;
  dir_wd_ = dir_wd;
  DrainEvents(inotify_fd_);
  return file_wd >= 0 && dir_wd >= 0;
}

bool RotateLogger::EventsQueued() {
  alignas(struct inotify_event) char buf[kEventBuffer];
  const ssize_t n = ::read(inotify_fd_, buf, sizeof(buf));
  if (n > 0) return true;
  // EAGAIN: nothing queued. Any other failure is taken as a change, so the
  // name is looked up rather than assumed.
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

void RotateLogger::RememberFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
}

bool RotateLogger::SwitchTo(int64_t idx, int64_t second) {
  std::string name = LogName(dir_, prefix_, suffix_, idx, LocalTm(second));
  absl::StatusOr<int> fd = OpenLogf(name);
  if (!fd.ok()) return false;
  // The lines checked before the switch finish the old file.
  WriteUnwritten();
  fd_.Reset(*fd);
  file_ = name;
  RememberFile(fd_.get());
  idx_ = idx;
  // The next check watches the new file.
  watched_ = false;
  arm_failed_ = false;
  absl::MutexLock lock(&shown_mu_);
  shown_file_ = std::move(name);
  shown_idx_ = idx;
  return true;
}

const std::string& RotateLogger::NameFor(int64_t second) {
  if (name_idx_ != idx_ || second < day_begin_ || second >= day_end_) {
    std::tm tm = LocalTm(second);
    name_ = LogName(dir_, prefix_, suffix_, idx_, tm);
    name_idx_ = idx_;
    watched_ = false;
    arm_failed_ = false;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::tm next = tm;
    day_begin_ = std::mktime(&tm);
    ++next.tm_mday;
    day_end_ = std::mktime(&next);
    // mktime fails (-1) only on unrepresentable dates: cache this second.
    if (day_begin_ == -1 || day_end_ == -1 || second < day_begin_ || second >= day_end_) {
      day_begin_ = second;
      day_end_ = second + 1;
    }
  }
  return name_;
}

void RotateLogger::Finish() {
  fd_.Reset();
  if (inotify_fd_ >= 0) {
    for (int wd : {file_wd_, dir_wd_}) {
      if (wd >= 0) ::inotify_rm_watch(inotify_fd_, wd);
    }
    GiveBackInotifyFd(inotify_fd_);
  }
  inotify_fd_ = -1;
  file_wd_ = dir_wd_ = -1;
  watched_ = false;
  absl::MutexLock lock(&shown_mu_);
  shown_file_.clear();
}

void RotateLogger::SetLevel(int level) { writer_->set_level(level); }

void RotateLogger::Flush() { writer_->Flush(); }

void RotateLogger::Close() {
  if (writer_) writer_->Stop();
}

std::string RotateLogger::CurrentFile() {
  absl::MutexLock lock(&shown_mu_);
  return shown_file_;
}

int64_t RotateLogger::idx() {
  absl::MutexLock lock(&shown_mu_);
  return shown_idx_;
}

}  // namespace agent::log
