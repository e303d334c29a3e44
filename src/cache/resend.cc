/*
 * Keeps metric batches on disk as lines of files named by Unix second, and sends them again from
 * there until they get through. A store appends under the directory's io.mu; a file that has
 * stopped taking stores is read back in batches, newest file first, sent, and deleted. In-memory
 * figures per directory, guarded by dirs_mu_, follow each store, delivery and removal, so views
 * and totals need no disk access. Disk work runs without dirs_mu_ and is bracketed by a DiskCall,
 * which lets a timer report a directory that hangs. Where both are held, io.mu is taken before
 * dirs_mu_.
 */
#include "cache/resend.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

#include "absl/time/clock.h"
#include "cache/resend_codec.h"
#include "cache/resend_metrics.h"
#include "cache/send_retry.h"
#include "common/posix.h"
#include "config/config.h"
#include "define/counters.h"
#include "message/render.h"
#include "prom/registry.h"
#include "rpc/uuid.h"
#include "zorvik/log/logger.h"

namespace agent::cache {

namespace {

// Serves both as the reader's buffer size and as the fill level at which a store writes out its
// buffer.
constexpr size_t kIoBuffer = 4096;

std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// A resend file name: decimal digits only, fitting an int64.
bool ParseFileName(std::string_view name, int64_t* n, std::string* err) {
  // The digit test is needed besides from_chars, which would accept a leading minus. "-5" and ""
  // fail as invalid syntax, while "9223372036854775808" is all digits but fails as out of range.
  bool digits = !name.empty();
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  auto r = std::from_chars(name.data(), name.data() + name.size(), *n);
  if (digits && r.ec == std::errc() && r.ptr == name.data() + name.size()) return true;
  *err = std::string("strconv.ParseInt: parsing \"") + std::string(name) +
         "\": " + (digits ? "value out of range" : "invalid syntax");
  return false;
}

struct DirEntry {
  std::string name;
  bool regular;  // a regular file itself, not a link to one
};

// Entries of `dir` other than "." and "..".
bool ListDir(const std::string& dir, std::vector<DirEntry>* out, std::string* err) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *err = ErrnoText("open", dir, errno);
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    // Some file systems leave d_type unknown. lstat then decides without following a link, and an
    // entry it cannot read counts as not regular.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    out->push_back({std::string(name), regular});
  }
  closedir(d);
  return true;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path without a slash gives an empty string, which SyncDir takes as the current directory and
// storeLocked as no directory to scan or create.
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Makes the entries of `dir` durable; errno on failure, else 0.
int SyncDir(const std::string& dir) {
  common::UniqueFd fd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return fsync(fd.get()) == 0 ? 0 : errno;
}

// resend.fsync is "batch".
bool SyncBatches() { return config::Config()->Resender.Fsync == "batch"; }

// Creates `dir` with its parents; with `sync`, the entry of the new top
// directory is made durable too.
std::error_code MakeDirs(const std::string& dir, bool sync) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Walks up to the highest directory that does not exist yet. For /a/b/c with just /a present,
  // top ends as /a/b and the directory synced below is /a. Comparing a parent with itself ends the
  // walk at the root.
  std::filesystem::path top = p;
  while (top.has_parent_path() && top.parent_path() != top &&
         !std::filesystem::exists(top.parent_path(), ec)) {
    top = top.parent_path();
  }
  std::filesystem::create_directories(p, ec);
  // A failed sync is logged but not returned: the directories exist, so the store can go on.
  if (!ec && sync) {
    if (int err = SyncDir(top.parent_path().string())) {
      ERRORF("[cache][storeThroughBuff] sync directory %s: %s\n",
             top.parent_path().string().c_str(), std::strerror(err));
    }
  }
  return ec;
}

// What the log shows of an undecodable line: the line, at most
// kLoggedLineMax bytes of it.
std::string LoggedLine(std::string_view line) {
  return std::string(line.substr(0, kLoggedLineMax));
}

// Line-by-line reader over a 4096-byte buffer: a line longer than the buffer
// arrives in pieces of at most 4096 bytes, each handled as a line.
class LineReader {
 public:
  enum Result { kLine, kEof, kError };
  explicit LineReader(int fd) : fd_(fd) {}

  // Hands out the next line as a view into buf_, valid until the next call, which may move or
  // overwrite the buffer. After kError the state is unchanged, so the caller may simply call
  // again.
  Result Next(std::string_view* line, int* err) {
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf_ + start_, '\n', end_ - start_));
      if (nl != nullptr) {
        size_t len = nl - (buf_ + start_);
        *line = std::string_view(buf_ + start_, len);
        // The carriage return is cut from the view but still counted in the offset: "ab\r\n"
        // yields "ab" and moves offset_ by 4, keeping it a true file position.
        if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
        start_ += len + 1;
        offset_ += len + 1;
        return kLine;
      }
      // The buffer can be full only with start_ at 0, as unread bytes are moved to the front
      // before each read. A 5000-byte line comes out as pieces of 4096 and 904 bytes.
      if (end_ - start_ == kIoBuffer) {
        *line = std::string_view(buf_, kIoBuffer);
        start_ = end_ = 0;
        offset_ += kIoBuffer;
        return kLine;
      }
      // A last line without a newline is still handed out; the call after it finds nothing left
      // and returns kEof.
      if (eof_) {
        if (end_ == start_) return kEof;
        *line = std::string_view(buf_ + start_, end_ - start_);
        offset_ += end_ - start_;
        start_ = end_;
        return kLine;
      }
      // Makes room behind the unread bytes. Without the move, end_ could stand at the buffer's
      // end, and a read of zero bytes would be mistaken for the end of the file.
      if (start_ > 0) {
        std::memmove(buf_, buf_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      ssize_t n = read(fd_, buf_ + end_, kIoBuffer - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        *err = errno;
        return kError;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
    }
  }

  // File offset of the first byte not yet handed out.
  uint64_t offset() const { return offset_; }

 private:
  int fd_;
  char buf_[kIoBuffer];
  // The unread bytes are those from start_ up to, but not including, end_.
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;
  bool eof_ = false;
};

// Consecutive read errors after which a replay gives the file up for this
// scan instead of reading on.
constexpr int kMaxReadErrors = 3;

}  // namespace

// Follows links, and reports false on any stat failure, not just on a missing path.
bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The key is built from the address, directory, file name and byte offset alone, so a batch read
// again from the same place, even after a restart, yields the same key. The zero bytes keep the
// parts apart: "ab" with "c" differs from "a" with "bc".
std::string ReplaySessionId(const std::string& dir, const std::string& name, uint64_t offset,
                            const std::string& ip) {
  std::string key = "resend";
  for (std::string_view part :
       {std::string_view(ip), std::string_view(dir), std::string_view(name)}) {
    key.push_back('\0');
    key.append(part);
  }
  key.push_back('\0');
  key.append(std::to_string(offset));
  return rpc::KeyedUUID(key);
}

// The watch period is a quarter of no_answer, kept between 10 ms and 1 s: 2 s gives 500 ms, 20 s
// gives 1 s. The watch task is only built here; the first DiskCall starts it.
ResendBuffer::ResendBuffer(Env env, absl::Duration scan_period, Timer* timer)
    : env_(std::move(env)),
      scan_period_(scan_period),
      FileStateMap_(absl::Hours(1), absl::Hours(10)),
      timer_(timer),
      // A few looks within the time a call may take; on the timer's beats
      // once that is a second or more.
      watch_period_(absl::ToChronoNanoseconds(
          std::clamp(env_.no_answer / 4, absl::Milliseconds(10), absl::Seconds(1)))),
      watch_(std::make_unique<PeriodicTask>(
          timer_, "resend-watch", PeriodicTask::RunOn::kTimer, [this] { watchCalls(); },
          [period = watch_period_] { return period; })) {}

ResendBuffer::~ResendBuffer() { Stop(); }

// The first call signals the stop and takes all tasks out of the buffer; later calls just wait on
// the same notification, each with its own budget. Returns false if the tasks have not ended in
// time.
bool ResendBuffer::Stop(absl::Duration budget) {
  std::shared_ptr<absl::Notification> ended;
  {
    absl::MutexLock lock(&loops_mu_);
    if (stopped_ == nullptr) {
      // RequestStop may have notified already, and an absl::Notification must not be notified
      // twice.
      if (!stop_.HasBeenNotified()) stop_.Notify();
      env_.paths->Interrupt(stop_);
      watch_->Stop();  // its runs read memory only
      struct Tasks {
        std::vector<std::unique_ptr<ReplayLoop>> loops;
        std::vector<std::unique_ptr<PeriodicTask>> reads;
      };
      // Shared ownership lets the stopping thread keep the tasks after this call has given up
      // waiting and returned.
      auto tasks = std::make_shared<Tasks>();
      tasks->loops = std::move(loops_);
      loops_.clear();
      {
        // Taken inside loops_mu_. requestFirstRead checks stop_ under the same io_mu_, so it
        // cannot add a task once this sweep has passed.
        absl::MutexLock io_lock(&io_mu_);
        for (auto& [dir, io] : io_) {
          if (io->first_read != nullptr) tasks->reads.push_back(std::move(io->first_read));
        }
      }
      stopped_ = std::make_shared<absl::Notification>();
      if (tasks->loops.empty() && tasks->reads.empty()) {
        stopped_->Notify();
      } else {
        // A run in a call on a directory that does not answer ends only when
        // the call returns: the tasks are stopped on a thread of their own,
        // which the caller waits for at most `budget`.
        std::thread([tasks, done = stopped_] {
          pthread_setname_np(pthread_self(), "resend-stop");
          for (auto& l : tasks->loops) {
            // The look goes first because it starts the scan; with the scan stopped first, a look
            // still running could call RunNow on it.
            l->look->Stop();
            l->scan->Stop();
          }
          for (auto& t : tasks->reads) t->Stop();
          // The tasks are destroyed before the notification, so a caller that gets true knows they
          // are gone and not merely stopped.
          tasks->loops.clear();
          tasks->reads.clear();
          done->Notify();
        }).detach();
      }
    }
    // Copied under the lock so that the wait below runs without loops_mu_.
    ended = stopped_;
  }
  if (ended->WaitForNotificationWithTimeout(budget)) return true;
  ERRORF(
      "[cache][Stop] a replay loop is still in a call on its resend directory, left to end "
      "with the process\n");
  return false;
}

// Signals the stop without waiting or taking the tasks away; a later Stop does the rest. It may be
// called repeatedly.
void ResendBuffer::RequestStop() {
  absl::MutexLock lock(&loops_mu_);
  if (!stop_.HasBeenNotified()) stop_.Notify();
  env_.paths->Interrupt(stop_);
}

// Registers a call on the directory for as long as the object lives. Ids rise under dirs_mu_, so
// the first entry of calls is the one that has run longest.
ResendBuffer::DiskCall::DiskCall(ResendBuffer* buffer, std::string dir)
    : buffer_(buffer), dir_(std::move(dir)) {
  // The exchange lets exactly one caller start the watch, even when first calls come from several
  // threads.
  if (!buffer_->watch_started_.exchange(true)) buffer_->watch_->Start(buffer_->watch_period_);
  absl::MutexLock lock(&buffer_->dirs_mu_);
  id_ = ++buffer_->next_call_;
  buffer_->dirs_[dir_].calls.emplace(id_, absl::Now());
}

ResendBuffer::DiskCall::~DiskCall() {
  bool answered = false;
  absl::Duration silent_for;
  {
    absl::MutexLock lock(&buffer_->dirs_mu_);
    DirState& s = buffer_->dirs_[dir_];
    s.calls.erase(id_);
    const absl::Time now = absl::Now();
    // The directory answers again once no remaining call has reached no_answer. With a limit of 10
    // s and calls 40 s and 35 s old, the end of one leaves the directory silent; the end of the
    // other clears it.
    if (s.silent && (s.calls.empty() || now - s.calls.begin()->second < buffer_->env_.no_answer)) {
      s.silent = false;
      answered = true;
      // silent_since is the start of the stuck call, not the moment it was noticed, so the logged
      // time covers the whole wait.
      silent_for = now - s.silent_since;
    }
  }
  if (answered) {
    INFOF("[cache][resendDir] %s answers again after %lld s\n", dir_.c_str(),
          static_cast<long long>(absl::ToInt64Seconds(silent_for)));
  }
}

// Reads memory only, so a hanging disk cannot hold it up. The silent flag makes each silence
// logged once, and the lines are logged after dirs_mu_ is released.
void ResendBuffer::watchCalls() {
  const absl::Time now = absl::Now();
  std::vector<std::pair<std::string, int64_t>> silent;
  {
    absl::MutexLock lock(&dirs_mu_);
    for (auto& [dir, s] : dirs_) {
      if (s.silent || s.calls.empty()) continue;
      const absl::Time oldest = s.calls.begin()->second;
      if (now - oldest < env_.no_answer) continue;
      s.silent = true;
      s.silent_since = oldest;
      silent.emplace_back(dir, absl::ToInt64Seconds(now - oldest));
    }
  }
  for (const auto& [dir, seconds] : silent) {
    ERRORF(
        "[cache][resendDir] %s does not answer: a call on it has not returned for %lld s, its "
        "stores and replay wait\n",
        dir.c_str(), static_cast<long long>(seconds));
  }
}

// Tells what watchCalls last found, so a hang shows only after no_answer has passed and the next
// watch run has come. Looking up with find avoids creating an entry for an unknown directory.
bool ResendBuffer::Silent(const std::string& dir) {
  absl::MutexLock lock(&dirs_mu_);
  auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second.silent;
}

// io_mu_ guards just the map. The DirIo sits behind a pointer, so the reference stays good when
// other directories are added, and callers lock its own mutex after this returns.
ResendBuffer::DirIo& ResendBuffer::ioFor(const std::string& dir) {
  absl::MutexLock lock(&io_mu_);
  std::unique_ptr<DirIo>& io = io_[dir];
  if (io == nullptr) io = std::make_unique<DirIo>();
  return *io;
}

// The newest file when the current scan began, as set by ReplayOnce; 0 if none was set.
int64_t ResendBuffer::LatestFileName(const std::string& dir) {
  absl::MutexLock lock(&dirs_mu_);
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? 0 : it->second.LatestFileName;
}

// The second naming the file that getDataFileName last created here; startToStore takes 0 as no
// file yet.
int64_t ResendBuffer::storeTimeStamp(const std::string& dir) {
  absl::MutexLock lock(&dirs_mu_);
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? 0 : it->second.storeTimeStamp;
}

void ResendBuffer::setLatestFileName(const std::string& dir, int64_t n) {
  absl::MutexLock lock(&dirs_mu_);
  dirs_[dir].LatestFileName = n;
}

void ResendBuffer::setStoreTimeStamp(const std::string& dir, int64_t n) {
  absl::MutexLock lock(&dirs_mu_);
  dirs_[dir].storeTimeStamp = n;
}

// Marks a file as being written or finished. getFileNameArr and ReplayDue hold a marked file back
// from replay.
void ResendBuffer::ModifyFileState(const std::string& name, bool flag) {
  auto entry = FileStateMap_.Get(name);
  std::shared_ptr<FileStateLock> state;
  if (entry.has_value()) {
    state = *entry;
  } else {
    state = std::make_shared<FileStateLock>();
    state->FileName = name;
  }
  {
    absl::MutexLock lock(&state->mu);
    state->IsWriting = flag;
  }
  FileStateMap_.Set(name, state);
}

// No entry means not being written, which also covers files left by an earlier process.
bool ResendBuffer::GetFileState(const std::string& name) {
  auto entry = FileStateMap_.Get(name);
  if (!entry.has_value()) return false;
  FileStateLock& state = **entry;
  absl::MutexLock lock(&state.mu);
  return state.IsWriting;
}

// Chooses the file and appends to it under one hold of io.mu, so no other store of the directory
// comes between the two steps.
absl::Status ResendBuffer::startToStore(const std::string& dir, const rpc::MetricBatch& batch,
                                        const std::string& session_id) {
  DirIo& io = ioFor(dir);
  absl::MutexLock lock(&io.mu);
  DiskCall call(this, dir);
  scanLocked(dir, io);
  int64_t ts = storeTimeStamp(dir);
  std::string name = std::to_string(ts);
  int64_t now = env_.clock->NowUnix();
  // With a Splittime of 60, a file made at 1000 takes stores through 1060, and 1061 asks for
  // another. Replay uses the opposite test, age above Splittime, so a file is replayed only once
  // stores have stopped choosing it.
  if (ts == 0 || now - ts > config::Config()->Resender.Splittime) {
    std::string fresh = getDataFileName(dir);
    // Without a usable answer the batch goes to a file of the current second:
    // "0" would be deleted unread, and an old file may be under replay.
    name = fresh.empty() ? std::to_string(now) : fresh;
  }
  return storeLocked(dir + "/" + name, batch, io, session_id);
}

// Returns the name of the file to append to, reusing the newest one if it is young enough and
// creating one otherwise; empty on failure. It runs under the io.mu taken by startToStore.
std::string ResendBuffer::getDataFileName(const std::string& dir) {
  int64_t now = env_.clock->NowUnix();
  std::string candidate = std::to_string(now);
  if (!PathExists(dir)) {
    std::error_code ec = MakeDirs(dir, SyncBatches());
    if (ec) {
      ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dir.c_str(),
             ec.message().c_str());
      return "";
    }
  }
  std::vector<DirEntry> entries;
  std::string err;
  if (!ListDir(dir, &entries, &err)) {
    ERRORF("[cache][getDataFileName] Find data dir err: %s\n", err.c_str());
    return "";
  }
  bool any = false;
  int64_t latest = 0;
  for (const auto& e : entries) {
    int64_t n;
    if (!ParseFileName(e.name, &n, &err)) {
      ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %s\n", e.name.c_str(),
             err.c_str());
      continue;
    }
    // The any flag is what tells an empty directory from one whose newest number is 0.
    if (!any || n > latest) latest = n;
    any = true;
  }
  // This goes on with a young file left from before a restart. A name ahead of the clock gives a
  // negative age and is reused too.
  if (any && now - latest <= config::Config()->Resender.Splittime) return std::to_string(latest);
  std::string path = dir + "/" + candidate;
  // No O_TRUNC: should the candidate exist already, its lines are kept.
  if (!common::UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)).valid()) {
    ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path.c_str(),
           ErrnoText("open", path, errno).c_str());
    return "";
  }
  // Set only after the file exists, so a failed creation is tried again by the next store.
  setStoreTimeStamp(dir, now);
  // Its entry is made durable by its first batch (see storeLocked).
  noteFile(dir, path, now);
  return candidate;
}

absl::Status ResendBuffer::StoreThroughBuff(const std::string& path,
                                            const rpc::MetricBatch& values) {
  const std::string dir = DirName(path);
  DirIo& io = ioFor(dir);
  absl::MutexLock lock(&io.mu);
  DiskCall call(this, dir);
  return storeLocked(path, values, io);
}

// Appends the batch as a whole or not at all: on a failed write or sync the file is cut back to
// its former size. The caller holds io.mu and an open DiskCall, since neither is taken here.
absl::Status ResendBuffer::storeLocked(const std::string& path, const rpc::MetricBatch& values,
                                       DirIo& io, const std::string& session_id) {
  std::string name = BaseName(path);
  if (!name.empty()) ModifyFileState(name, true);
  // Clears the writing mark on every way out. It keeps a reference to name, which is declared
  // earlier and so outlives it.
  struct ClearFlag {
    ResendBuffer* self;
    const std::string& name;
    ~ClearFlag() {
      if (!name.empty()) self->ModifyFileState(name, false);
    }
  } clear_flag{this, name};

  const std::string dir = DirName(path);
  // The directory is read before the append, so that noteStored adds the batch to figures that do
  // not contain it yet.
  if (!dir.empty()) scanLocked(dir, io);
  // Read once, so the whole store follows one setting.
  const bool sync = SyncBatches();
  // Read access too: the last byte tells whether a crash left a torn line.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
  int raw = open(path.c_str(), kFlags, 0666);
  // Retried once after creating the directory. The result of MakeDirs is not needed, since the
  // second open fails if the directory is still missing.
  if (raw < 0 && errno == ENOENT && !dir.empty()) {
    // The directory went away (or was never made for a reused name).
    MakeDirs(dir, sync);
    raw = open(path.c_str(), kFlags, 0666);
  }
  if (raw < 0) {
    // Saved first, because logging and building strings can change errno.
    int err = errno;
    ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
           ErrnoText("open", path, err).c_str());
    return common::PosixError("open", path, err);
  }
  common::UniqueFd fd(raw);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    int err = errno;
    ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
           ErrnoText("stat", path, err).c_str());
    return common::PosixError("stat", path, err);
  }
  // The size before the batch is the point to cut back to on failure, and 0 marks the file's first
  // batch.
  const off_t before = st.st_size;

  std::string buf;
  buf.reserve(2 * kIoBuffer);
  // A torn last line gets a newline put before the new batch, so the fragment stands as a line of
  // its own and does not swallow the first new value.
  if (before > 0) {
    char last = '\n';
    if (pread(fd.get(), &last, 1, before - 1) == 1 && last != '\n') buf.push_back('\n');
  }
  off_t written = 0;
  // Writes the buffer; errno on failure, else 0.
  auto flush = [&]() -> int {
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again. A result of 0 becomes
    // EIO, as repeating it could loop forever.
    while (off < buf.size()) {
      ssize_t n = write(fd.get(), buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      off += static_cast<size_t>(n);
    }
    written += static_cast<off_t>(buf.size());
    buf.clear();
    return 0;
  };
  // Logs the failed batch once and cuts the file back to where it was.
  auto fail = [&](const MetricValue* at, int err, const char* op = "write") {
    std::string what = at ? message::ToText(*at) : std::string();
    ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", what.c_str(),
           ErrnoText(op, path, err).c_str());
    // Without the cut, replay would send the part already written of a batch the caller was told
    // had failed. If the cut fails too, that is only logged.
    if (ftruncate(fd.get(), before) != 0) {
      ERRORF("[cache][storeThroughBuff] truncate %s back to %lld bytes: %s\n", path.c_str(),
             static_cast<long long>(before), std::strerror(errno));
    }
    return common::PosixError(op, path, err);
  };
  for (const auto& v : values) {
    AppendResendLine(v, &buf, session_id);
    // Lines gather until 4096 bytes are reached, then go out together. The value named on failure
    // is the one that filled the buffer, not necessarily the one whose bytes failed.
    if (buf.size() >= kIoBuffer) {
      if (int err = flush()) return fail(&v, err);
    }
  }
  if (!buf.empty()) {
    // An empty batch can still leave a byte here, the newline closing a torn line, so there may be
    // no last value to name.
    if (int err = flush()) return fail(values.empty() ? nullptr : &values[values.size() - 1], err);
  }
  if (sync) {
    // The batch, then the file's name on its first batch: a file made
    // empty by getDataFileName or by this open gets its first lines here.
    batch_syncs_.fetch_add(1);
    // A failed sync fails the batch like a failed write: the lines are cut off again and the
    // caller gets the error.
    if (fdatasync(fd.get()) != 0) return fail(nullptr, errno, "fdatasync");
    // Once a batch is in the file its name is already durable, so later batches save the directory
    // sync.
    if (before == 0) {
      dir_syncs_.fetch_add(1);
      if (int err = SyncDir(dir)) return fail(nullptr, err, "fsync directory of");
    }
  }
  int64_t number = 0;
  // Lines in a file whose name is not a resend number count as stored but get no entry among the
  // files.
  const bool resend_name = ParseResendFileName(name, &number);
  noteStored(dir, path, resend_name ? std::optional<int64_t>(number) : std::nullopt,
             static_cast<int64_t>(before + written), values);
  return absl::OkStatus();
}

// Returns the files ready for replay, oldest first, so back() is the newest. It also deletes files
// past Retentiontime and brings the figures into line with the directory, so even a mere check
// through checkLatestFileChange has these effects.
std::vector<int64_t> ResendBuffer::getFileNameArr(int64_t now, const std::string& dir) {
  DiskCall call(this, dir);
  std::vector<int64_t> out;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    // Every file went with the directory.
    if (errno == ENOENT) reconcile(dir, now, {});
    return out;
  }
  std::vector<DirEntry> entries;
  std::string err;
  if (!ListDir(dir, &entries, &err)) {
    ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", err.c_str());
    // Returns before reconcile, because an unread directory would otherwise look empty and its
    // files be counted as lost.
    return out;
  }
  auto cfg = config::Config();
  std::vector<int64_t> present;  // resend files still in the directory
  for (const auto& e : entries) {
    int64_t n;
    if (!ParseFileName(e.name, &n, &err)) {
      ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %s\n", e.name.c_str(),
             err.c_str());
      continue;
    }
    // Links, directories, pipes and the like are never resend files.
    if (!e.regular) continue;
    // With now at 10000, Splittime 60 and Retentiontime 3600: file 9960 is present but too young,
    // 9000 is ready, and 6000 is deleted.
    int64_t age = now - n;
    if (age > cfg->Resender.Retentiontime) {
      std::string path = dir + "/" + e.name;
      if (unlink(path.c_str()) != 0) {
        ERRORF("[cache][getFileNameArr]  remove file err: %s\n",
               ErrnoText("remove", path, errno).c_str());
        // A file that could not be deleted is still there, so the figures must keep it.
        present.push_back(n);
      } else {
        {
          absl::MutexLock lock(&delivered_mu_);
          delivered_.erase(path);
        }
        // Its lines went without being delivered here, so they are added to the lost count.
        noteRemoved(dir, n, /*delivered=*/false);
      }
      continue;
    }
    present.push_back(n);
    if (!GetFileState(e.name) && age > cfg->Resender.Splittime) out.push_back(n);
  }
  reconcile(dir, now, present);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs one round of tries, logging each retry. persistentSend repeats such rounds with waits
// between them.
bool ResendBuffer::sendData(rpc::MetricBatch& values, bool gray, const std::string& session_id) {
  return SendWithRetry(env_, values, gray, session_id, stop_, [gray](int attempt) {
    ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
           gray ? "gray" : "");
  });
}

// Picks the next, longer window for waiting. A changed success count means something got through
// on this path since the last call, so the climb starts again from the first rung.
absl::Duration ResendBuffer::nextWindow(const std::string& dir, bool gray) {
  const int64_t successes = env_.paths->Successes(gray);
  absl::MutexLock lock(&dirs_mu_);
  DirState& s = dirs_[dir];
  if (s.rung_successes != successes) s.rung = 0;
  s.rung_successes = successes;
  // Windows of 30, 60, 120 and then 300 s for a window unit of 30.
  s.rung = NextSleepTime(s.rung);
  // Rungs are in seconds for a unit of 30 and scale with the unit: rung 60 with a unit of 3 gives
  // 60 * 3 / 30 = 6 s.
  return absl::Seconds(s.rung) * env_.window_unit / 30;
}

// Repeats wait and send without a limit on rounds. It returns false only on a stop or when the
// newest ready file has changed; the file then stays on disk and a later scan takes it up again.
// The session id is the same in each round.
bool ResendBuffer::persistentSend(rpc::MetricBatch& values, const std::string& dir, bool gray,
                                  const std::string& session_id) {
  for (;;) {
    if (stop_.HasBeenNotified()) return false;
    if (checkLatestFileChange(dir)) return false;
    // Full jitter: agents that lost the service together retry apart.
    const absl::Duration window = nextWindow(dir, gray);
    const absl::Duration wait = absl::Milliseconds(env_.jitter(absl::ToInt64Milliseconds(window)));
    setPhase(dir, ReplayPhase::kRetrying, wait);
    if (env_.paths->Wait(*env_.clock, wait, gray, stop_) == SendPaths::WaitEnd::kStopped) {
      return false;
    }
    // A newer file goes first, also after a wait.
    if (checkLatestFileChange(dir)) return false;
    setPhase(dir, ReplayPhase::kSending, absl::ZeroDuration());
    if (sendData(values, gray, session_id)) return true;
  }
}

// Compares with the newest file at the scan's start. A new file counts once it is older than
// Splittime. The test is for a difference, so it also fires when the newest file vanished and
// older ones remain; an empty list is no change.
bool ResendBuffer::checkLatestFileChange(const std::string& dir) {
  auto files = getFileNameArr(env_.clock->NowUnix(), dir);
  return !files.empty() && files.back() != LatestFileName(dir);
}

// Device, inode, size and modification time together tell whether a path still holds the same file
// unchanged. The time is in nanoseconds: 2 s and 5 ns become 2000000005.
ResendBuffer::FileId ResendBuffer::IdOf(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, st.st_size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Returns true when the path needs no replay because its content was delivered earlier and just
// the deletion had failed. The remembered identity is copied out so that delivered_mu_ is not held
// during disk calls.
bool ResendBuffer::retryDelivered(const std::string& path) {
  FileId delivered;
  {
    absl::MutexLock lock(&delivered_mu_);
    auto it = delivered_.find(path);
    if (it == delivered_.end()) return false;
    delivered = it->second;
  }
  struct stat info;
  bool gone, same;
  int unlink_err = 0;
  {
    DiskCall call(this, DirName(path));
    gone = lstat(path.c_str(), &info) != 0;
    same = !gone && IdOf(info) == delivered;
    if (same && unlink(path.c_str()) != 0 && errno != ENOENT) unlink_err = errno;
  }
  // The entry in delivered_ is kept, so the next scan tries the deletion again and does not resend
  // the lines.
  if (unlink_err != 0) {
    ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
           ErrnoText("remove", path, unlink_err).c_str());
    return true;
  }
  {
    absl::MutexLock lock(&delivered_mu_);
    // Dropped as well when a different file now has the name, since the remembered identity no
    // longer applies.
    delivered_.erase(path);
  }
  int64_t number;
  if ((gone || same) && ParseResendFileName(BaseName(path), &number)) {
    noteRemoved(DirName(path), number, /*delivered=*/true);
  }
  // Another file under the name is replayed as any other.
  return gone || same;
}

// Sends one file in batches and deletes it at the end. True means the file is finished; false ends
// the whole scan in ReplayOnce. No progress is kept on disk, so a file given up midway is later
// sent from its first line again, and the stable batch ids mark the repeats.
bool ResendBuffer::ReadThroughBuff(const std::string& path, bool gray) {
  if (retryDelivered(path)) return true;
  const std::string dir = DirName(path);
  common::UniqueFd fd;
  // Closing a file waits for its file system too.
  struct CloseAsCall {
    ResendBuffer* self;
    const std::string& dir;
    common::UniqueFd& fd;
    ~CloseAsCall() {
      if (!fd.valid()) return;
      DiskCall call(self, dir);
      fd.Reset();
    }
  } close_as_call{this, dir, fd};
  struct stat info;
  {
    DiskCall call(this, dir);
    // Read-only, so that a file on a read-only mount is still delivered; no
    // links; non-blocking so that a pipe cannot hold the loop at open.
    int raw = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) {
      ERRORF("[cache][ReadThroughBuff]  br err: %s\n", ErrnoText("open", path, errno).c_str());
      return false;
    }
    fd = common::UniqueFd(raw);
    if (fstat(fd.get(), &info) != 0) {
      ERRORF("[cache][ReadThroughBuff]  br err: %s\n", ErrnoText("stat", path, errno).c_str());
      return false;
    }
  }
  // Checked on the open descriptor, so the answer is about the very file that will be read.
  if (!S_ISREG(info.st_mode)) {
    ERRORF("[cache][ReadThroughBuff] skipped %s: not a regular file\n", path.c_str());
    return false;
  }
  // Non-blocking mode was needed just for the open; the reads go back to blocking.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  const std::string name = BaseName(path);
  const std::string ip = config::Config()->Ip;
  int64_t number = 0;
  // 0 stands for a name that is not a resend number, and such a file is not reported to
  // noteRemoved.
  if (!ParseResendFileName(name, &number)) number = 0;
  ReplayPosition pos;
  pos.phase = ReplayPhase::kSending;
  pos.file = number;
  pos.next_attempt = env_.clock->NowUnix();
  setReplay(dir, pos);
  rpc::MetricBatch batch;
  batch.Reserve(kReplayBatch);
  LineReader reader(fd.get());
  // Offset of the batch's first line, which goes into its id when the lines carry none.
  uint64_t batch_start = 0;
  // The id the batch's lines were first sent with; empty: none, the batch
  // gets the id of its place in the file.
  std::string batch_id;
  // A run of one id longer than kMaxSessionRun: its rest has no id.
  std::string overflow_id;
  int read_errors = 0;
  int64_t lines_read = 0;
  int64_t undecodable = 0;
  auto id_of_batch = [&] {
    return batch_id.empty() ? ReplaySessionId(dir, name, batch_start, ip) : batch_id;
  };
  // The batch went through: the position moves past its lines, which end
  // `offset` bytes and `lines` lines into the file.
  auto delivered = [&](uint64_t offset, int64_t lines) {
    pos.offset = static_cast<int64_t>(offset);
    pos.lines = lines;
    noteDelivered(dir, batch.size(), pos.offset, pos.lines);
  };
  // Sends a batch that is not the file's last, then paces; false gives the
  // file up for this scan.
  auto send_batch = [&](uint64_t end_offset, int64_t end_lines) {
    if (stop_.HasBeenNotified()) return false;
    const std::string id = id_of_batch();
    setPhase(dir, ReplayPhase::kSending, absl::ZeroDuration());
    // The pause follows a batch that got through in the first round; after persistentSend the next
    // batch goes on without one.
    if (sendData(batch, gray, id)) {
      delivered(end_offset, end_lines);
      const absl::Duration pause = absl::Seconds(env_.rand_int(kReplayPacing));
      setPhase(dir, ReplayPhase::kPausing, pause);
      // A stop during the pause gives the file up although this batch got through; the next replay
      // sends it again under the same id.
      if (!env_.clock->SleepUnless(pause, stop_)) return false;
    } else if (persistentSend(batch, dir, gray, id)) {
      delivered(end_offset, end_lines);
    } else {
      return false;
    }
    batch.Clear();
    batch_id.clear();
    return true;
  };
  std::string line_id;
  for (;;) {
    // Taken before the read, as it becomes the end of the current batch if this line turns out to
    // belong to the next.
    const uint64_t line_start = reader.offset();
    std::string_view line;
    int err = 0;
    LineReader::Result r;
    {
      // Covers each read separately, so the time spent sending or pausing does not count as a
      // silent directory.
      DiskCall call(this, dir);
      r = reader.Next(&line, &err);
    }
    if (r == LineReader::kEof) break;
    if (r == LineReader::kError) {
      ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", ErrnoText("read", path, err).c_str());
      // The file stays on disk, and a later scan starts it from the beginning.
      if (++read_errors >= kMaxReadErrors) return false;
      continue;
    }
    read_errors = 0;
    ++lines_read;
    // The line is decoded straight into a new slot of the batch, which is taken out again if
    // decoding fails. Such a line still counts in lines_read.
    MetricValue* v = batch.Add();
    absl::Status st = ParseResendLine(line, v, &line_id);
    if (!st.ok()) {
      counters::UnmarshalFailedNum.fetch_add(1);
      ++undecodable;
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
             LoggedLine(line).c_str(), std::string(st.message()).c_str());
      batch.RemoveLast();
      continue;
    }
    // The first kMaxSessionRun lines of this id were already sent under it. The rest go out with
    // ids of their place in the file, so one id does not stand for two different batches.
    if (!line_id.empty() && line_id == overflow_id) line_id.clear();
    // The new line is already in the batch, hence the size above 1. For ids A, A, B the third line
    // is taken out, the two A lines are sent up to line_start, and B goes back in as the first
    // line of the next batch.
    if (batch.size() > 1 && line_id != batch_id) {
      // The batch ends before this line: the lines of one sent batch go
      // together, and no others with them.
      std::unique_ptr<MetricValue> next(batch.ReleaseLast());
      // The counts stop short of the line taken out. If sending fails, the unique_ptr frees that
      // line.
      if (!send_batch(line_start, lines_read - 1)) return false;
      batch.AddAllocated(next.release());
      batch_start = line_start;
    }
    batch_id = line_id;
    // Lines without an id are grouped up to kReplayBatch, a run of one id up to kMaxSessionRun.
    if (batch.size() == (batch_id.empty() ? kReplayBatch : kMaxSessionRun)) {
      if (!batch_id.empty()) overflow_id = batch_id;
      if (!send_batch(reader.offset(), lines_read)) return false;
      batch_start = reader.offset();
    }
  }
  if (stop_.HasBeenNotified()) return false;
  const std::string id = id_of_batch();
  setPhase(dir, ReplayPhase::kSending, absl::ZeroDuration());
  // Also reached with an empty batch, when the file has no decodable lines or its last line
  // completed a batch.
  if (!sendData(batch, gray, id) && !persistentSend(batch, dir, gray, id)) return false;
  delivered(reader.offset(), lines_read);
  // The lines that did not decode are given up with the file.
  CountLost(dir, undecodable);
  int unlink_err = 0;
  {
    DiskCall call(this, dir);
    // A file already gone counts as deleted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) unlink_err = errno;
  }
  if (unlink_err != 0) {
    ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
           ErrnoText("remove", path, unlink_err).c_str());
    // Delivered: later scans only retry the deletion.
    absl::MutexLock lock(&delivered_mu_);
    // The identity comes from when the file was opened, so if it has changed since, retryDelivered
    // sees another file and lets it be replayed.
    delivered_[path] = IdOf(info);
  } else if (number != 0) {
    noteRemoved(dir, number, /*delivered=*/true);
  }
  const absl::Duration pause = absl::Seconds(env_.rand_int(kReplayPacing));
  setPhase(dir, ReplayPhase::kPausing, pause);
  // The result does not matter, as the file is done either way; ReplayOnce checks for a stop
  // before it takes the next one.
  if (env_.clock->SleepUnless(pause, stop_)) {
    env_.clock->SleepUnless(absl::Milliseconds(env_.rand_int(1000)), stop_);
  }
  return true;
}

// One scan of the directory: replays the ready files from newest to oldest and stops at the first
// that is not finished. The list is taken once, and files that become ready later are found
// through checkLatestFileChange or by the next scan.
void ResendBuffer::ReplayOnce(const std::string& dir, bool gray) {
  TrackDir(dir);
  {
    absl::MutexLock lock(&dirs_mu_);
    dirs_[dir].replay_ran = true;
  }
  // However the scan ends, the loop then waits for the next one.
  struct Idle {
    ResendBuffer* self;
    const std::string& dir;
    ~Idle() {
      ReplayPosition idle;
      idle.next_attempt = self->fromNow(self->scan_period_);
      self->setReplay(dir, idle);
    }
  } idle{this, dir};
  auto files = getFileNameArr(env_.clock->NowUnix(), dir);
  if (files.empty()) return;
  // Must be set before the first file is read, because persistentSend compares against it.
  setLatestFileName(dir, files.back());
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stop_.HasBeenNotified()) return;
    if (!ReadThroughBuff(dir + "/" + std::to_string(*it), gray)) return;
  }
}

// Sets up two tasks for the directory: a scan that runs only when told to, and a look each
// scan_period_ that starts it when ReplayDue finds work. Holding loops_mu_ over the stop check and
// the push_back means Stop either prevents the loop or finds it in loops_.
void ResendBuffer::FillPointTimmer(const std::string& dir, bool gray) {
  absl::MutexLock lock(&loops_mu_);
  if (stop_.HasBeenNotified()) return;
  auto loop = std::make_unique<ReplayLoop>();
  // The tasks keep this raw pointer. It stays valid because the loop is owned by loops_ and Stop
  // ends both tasks before destroying it.
  ReplayLoop* l = loop.get();
  l->scan = std::make_unique<PeriodicTask>(
      timer_, gray ? "FillPointGray" : "FillPointTimmer", PeriodicTask::RunOn::kOwnThread,
      [this, l, dir, gray] {
        if (l->tracked) {
          ReplayOnce(dir, gray);
        } else {
          // The first run reads the directory, which can take a while.
          l->tracked = true;
          // The first run just gathers the figures; replay waits for a later look.
          TrackDir(dir);
          const int64_t first_scan = fromNow(scan_period_);
          absl::MutexLock lock(&dirs_mu_);
          DirState& s = dirs_[dir];
          s.replay_ran = true;
          s.replay.next_attempt = first_scan;
        }
        l->busy.store(false);
      },
      [] { return PeriodicTask::kNever; });
  l->look = std::make_unique<PeriodicTask>(
      timer_, "resend-look", PeriodicTask::RunOn::kOwnThread,
      [this, l, dir] {
        // A replay can outlast several periods. Looks in that time return at once and leave its
        // position alone.
        if (l->busy.load() || stop_.HasBeenNotified()) return;
        if (!ReplayDue(dir)) {
          ReplayPosition idle;
          idle.next_attempt = fromNow(scan_period_);
          setReplay(dir, idle);
          return;
        }
        // Set before RunNow. Set after it, a short scan could clear the flag first and leave the
        // loop marked busy for good.
        l->busy.store(true);
        l->scan->RunNow();
      },
      [this]() -> std::chrono::nanoseconds { return absl::ToChronoNanoseconds(scan_period_); });
  l->scan->RunNow();
  l->look->Start(absl::ToChronoNanoseconds(scan_period_));
  loops_.push_back(std::move(loop));
}

// Tells whether a scan would find anything to send, delete, log or mend, without doing any of it.
// A missing directory counts as empty, so files still in the figures make a scan due; other stat
// errors give false.
bool ResendBuffer::ReplayDue(const std::string& dir) {
  DiskCall call(this, dir);
  const int64_t now = env_.clock->NowUnix();
  auto cfg = config::Config();
  const int64_t split = cfg->Resender.Splittime;
  std::set<int64_t> present;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
  } else {
    std::vector<DirEntry> entries;
    std::string err;
    if (!ListDir(dir, &entries, &err)) return true;  // the scan logs it
    for (const auto& e : entries) {
      int64_t n;
      if (!ParseFileName(e.name, &n, &err)) return true;  // the scan logs it
      if (!e.regular) continue;
      const int64_t age = now - n;
      if (age > cfg->Resender.Retentiontime) return true;
      if (age > split && !GetFileState(e.name)) return true;
      present.insert(n);
    }
  }
  // What the scan's reconcile would mend: files the figures hold that went,
  // files the figures lack.
  absl::MutexLock lock(&dirs_mu_);
  auto it = dirs_.find(dir);
  // Without a first read there are no figures to compare with the directory.
  if (it == dirs_.end() || !it->second.scanned) return false;
  for (const auto& [n, file] : it->second.files) {
    // The listing was made before this lock, so a file stored in between may be in the figures but
    // not in present. Judging only files older than Splittime leaves such new ones out.
    if (!present.contains(n) && now - n > split) return true;
  }
  for (int64_t n : present) {
    if (!it->second.files.contains(n) && now - n > split) return true;
  }
  return false;
}

// The first check spares callers the wait for io.mu once the directory has been read. scanLocked
// checks again under that lock, so two callers at once still read it once.
void ResendBuffer::TrackDir(const std::string& dir) {
  {
    absl::MutexLock lock(&dirs_mu_);
    auto it = dirs_.find(dir);
    if (it != dirs_.end() && it->second.scanned) return;
  }
  DirIo& io = ioFor(dir);
  absl::MutexLock lock(&io.mu);
  DiskCall call(this, dir);
  scanLocked(dir, io);
}

// Starts the first read on a thread of its own, so that View does not itself touch a directory
// that may hang. The task is made once per directory and reused; a repeated run returns early from
// TrackDir.
void ResendBuffer::requestFirstRead(const std::string& dir) {
  absl::MutexLock lock(&io_mu_);
  // Stop takes the tasks under this lock, after the stop was notified.
  if (stop_.HasBeenNotified()) return;
  std::unique_ptr<DirIo>& io = io_[dir];
  if (io == nullptr) io = std::make_unique<DirIo>();
  if (io->first_read == nullptr) {
    io->first_read = std::make_unique<PeriodicTask>(
        timer_, "resend-read", PeriodicTask::RunOn::kOwnThread, [this, dir] { TrackDir(dir); },
        [] { return PeriodicTask::kNever; });
  }
  io->first_read->RunNow();
}

// Reads the directory into the figures once; the caller holds io.mu. dirs_mu_ is released for the
// reading, so views and the watch go on meanwhile.
void ResendBuffer::scanLocked(const std::string& dir, DirIo& /*io*/) {
  {
    absl::MutexLock lock(&dirs_mu_);
    if (dirs_[dir].scanned) return;
  }
  // Stores of the directory wait meanwhile (io.mu), and its replay starts
  // only after its scan, so no file changes under the reading.
  absl::StatusOr<std::vector<ResendFile>> files = ReadResendDir(dir);
  if (!files.ok()) {
    ERRORF("[cache][scan] read resend directory %s: %s\n", dir.c_str(),
           std::string(files.status().message()).c_str());
  }
  absl::MutexLock lock(&dirs_mu_);
  DirState& s = dirs_[dir];
  // Set on failure too, so a directory that cannot be read is not tried again by every store. Its
  // files then enter the figures through noteStored and reconcile.
  s.scanned = true;
  if (!files.ok()) {
    s.scan_error = std::string(files.status().message());
    return;
  }
  s.scan_error.clear();
  for (const ResendFile& f : *files) s.files[f.number] = f;
}

// Reads one file and puts its figures in the map. Before the first scan it does nothing, as that
// scan will read the file. An unreadable file gets no entry, and reconcile tries it again later.
void ResendBuffer::noteFile(const std::string& dir, const std::string& path, int64_t number) {
  {
    absl::MutexLock lock(&dirs_mu_);
    if (!dirs_[dir].scanned) return;
  }
  absl::StatusOr<ResendFile> f = ReadResendFile(path, number);
  if (!f.ok()) return;
  absl::MutexLock lock(&dirs_mu_);
  dirs_[dir].files[number] = *f;
}

// Adds a stored batch to the figures. A known file is updated from the batch without reading it;
// an unknown one is read whole by noteFile, which already includes the batch.
void ResendBuffer::noteStored(const std::string& dir, const std::string& path,
                              std::optional<int64_t> number, int64_t bytes,
                              const rpc::MetricBatch& values) {
  {
    absl::MutexLock lock(&dirs_mu_);
    DirState& s = dirs_[dir];
    s.stored += values.size();
    if (!number.has_value() || !s.scanned) return;
    auto it = s.files.find(*number);
    if (it != s.files.end()) {
      ResendFile& f = it->second;
      // bytes is the file's full new size and replaces the old figure, while lines are added to
      // it.
      f.bytes = bytes;
      f.lines += values.size();
      // A value without a finite number is stored as an empty line.
      for (const auto& v : values) {
        if (std::isfinite(v.value())) f.AddTimestamp(v.timestamp());
      }
      return;
    }
  }
  noteFile(dir, path, *number);
}

// Drops a file from the figures, counting its lines as lost unless it was delivered. An unknown
// number changes nothing, so reporting a removal twice does not count it twice.
void ResendBuffer::noteRemoved(const std::string& dir, int64_t number, bool delivered) {
  absl::MutexLock lock(&dirs_mu_);
  DirState& s = dirs_[dir];
  auto it = s.files.find(number);
  if (it == s.files.end()) return;
  if (!delivered) s.lost += it->second.lines;
  s.files.erase(it);
}

// Mends the figures after changes made outside this class: files that disappeared count as lost,
// and files that turned up are read in. With now at 10000 and Splittime 60, a missing 9000 is
// dropped while a missing 9960 is left for a later pass.
void ResendBuffer::reconcile(const std::string& dir, int64_t now,
                             const std::vector<int64_t>& listed) {
  const int64_t split = config::Config()->Resender.Splittime;
  const std::set<int64_t> present(listed.begin(), listed.end());
  std::vector<int64_t> unknown;
  {
    absl::MutexLock lock(&dirs_mu_);
    DirState& s = dirs_[dir];
    if (!s.scanned) return;
    for (auto it = s.files.begin(); it != s.files.end();) {
      if (!present.contains(it->first) && now - it->first > split) {
        s.lost += it->second.lines;
        it = s.files.erase(it);
      } else {
        ++it;
      }
    }
    for (int64_t n : present) {
      if (!s.files.contains(n) && now - n > split) unknown.push_back(n);
    }
  }
  // Done after the lock is released, because noteFile takes dirs_mu_ itself and reads the disk.
  for (int64_t n : unknown) noteFile(dir, dir + "/" + std::to_string(n), n);
}

void ResendBuffer::noteDelivered(const std::string& dir, int64_t values, int64_t offset,
                                 int64_t lines) {
  absl::MutexLock lock(&dirs_mu_);
  DirState& s = dirs_[dir];
  s.replayed += values;
  s.replay.offset = offset;
  s.replay.lines = lines;
}

void ResendBuffer::CountLost(const std::string& dir, int64_t n) {
  if (n <= 0) return;
  absl::MutexLock lock(&dirs_mu_);
  dirs_[dir].lost += n;
}

void ResendBuffer::setReplay(const std::string& dir, const ReplayPosition& pos) {
  absl::MutexLock lock(&dirs_mu_);
  dirs_[dir].replay = pos;
}

// Rounds up, so the shown time is not earlier than the real one: 1.2 s from 1000 gives 1002.
int64_t ResendBuffer::fromNow(absl::Duration d) {
  return env_.clock->NowUnix() + static_cast<int64_t>(std::ceil(absl::ToDoubleSeconds(d)));
}

// Changes just the phase and the time of the next step; the file, offset and line count stay as
// they were.
void ResendBuffer::setPhase(const std::string& dir, ReplayPhase phase, absl::Duration d) {
  const int64_t next = fromNow(d);
  absl::MutexLock lock(&dirs_mu_);
  ReplayPosition& r = dirs_[dir].replay;
  r.phase = phase;
  r.next_attempt = next;
}

// Gives nothing until the first scan has ended, so that an unread directory does not pass for an
// empty one. It uses memory only.
std::optional<ResendTotals> ResendBuffer::Totals(const std::string& dir) {
  const int64_t now = env_.clock->NowUnix();
  absl::MutexLock lock(&dirs_mu_);
  auto it = dirs_.find(dir);
  if (it == dirs_.end() || !it->second.scanned) return std::nullopt;
  const DirState& s = it->second;
  ResendTotals t;
  t.files = static_cast<int64_t>(s.files.size());
  int64_t oldest = 0;
  for (const auto& [n, f] : s.files) {
    t.bytes += f.bytes;
    oldest = oldest == 0 ? f.Oldest() : std::min(oldest, f.Oldest());
  }
  // A value stamped ahead of the clock gives age 0 rather than a negative one: with now at 1000,
  // 940 gives 60 and 1010 gives 0.
  if (!s.files.empty()) t.oldest_age = std::max<int64_t>(0, now - oldest);
  t.stored = s.stored;
  t.replayed = s.replayed;
  t.lost = s.lost;
  t.replaying = s.replay.phase != ReplayPhase::kIdle;
  return t;
}

// Describes the directory from memory. If it has not been read yet, the read is started in the
// background and waited for at most kFirstReadWait.
ResendDirView ResendBuffer::View(const std::string& label, const std::string& dir) {
  bool scanned;
  {
    absl::MutexLock lock(&dirs_mu_);
    scanned = dirs_[dir].scanned;
  }
  if (!scanned) requestFirstRead(dir);
  ResendDirView v;
  v.label = label;
  v.path = dir;
  absl::MutexLock lock(&dirs_mu_);
  const DirState& s = dirs_[dir];
  if (!scanned) {
    // The wait releases dirs_mu_, which scanLocked needs in order to set scanned.
    dirs_mu_.AwaitWithTimeout(absl::Condition(&s.scanned), kFirstReadWait);
  }
  v.files.reserve(s.files.size());
  for (const auto& [n, f] : s.files) v.files.push_back(f);
  if (s.replay_ran) v.replay = s.replay;
  v.error = s.scan_error;
  // A hanging call takes precedence over the other messages, since it also explains why a first
  // read has not finished.
  if (s.silent && !s.calls.empty()) {
    v.error = "does not answer: a call on the directory has not returned for " +
              std::to_string(absl::ToInt64Seconds(absl::Now() - s.calls.begin()->second)) + " s";
  } else if (!s.scanned) {
    v.error = "the first read of the directory has not finished";
  }
  return v;
}

// Built once, by the first caller, even if several threads come together. The object is not
// deleted, so its destructor does not run at exit. A failed registration is logged and the buffer
// works without its collector.
ResendBuffer& GResendBuffer() {
  static ResendBuffer* buffer = [] {
    auto cfg = config::Config();
    auto* b = new ResendBuffer(ProcessEnv(cfg != nullptr && cfg->Transfer.Nopause));
    // Lives as long as the process, as the buffer.
    absl::Status st = prom::DefaultRegistry().Register(new ResendCollector(b));
    if (!st.ok()) ERRORF("[cache][GResendBuffer] %s\n", st.ToString().c_str());
    return b;
  }();
  return *buffer;
}

std::string ResendDocument() {
  std::vector<ResendDirView> views;
  // The views are made one after another, so each unread directory can add its own wait of up to
  // kFirstReadWait.
  for (const auto& [label, path] : ResendDirs(*config::Config())) {
    views.push_back(GResendBuffer().View(label, path));
  }
  return RenderResendDocument(views);
}

void StartFillPointTimmer(const std::string& dir, bool gray) {
  GResendBuffer().FillPointTimmer(dir, gray);
}

}  // namespace agent::cache
