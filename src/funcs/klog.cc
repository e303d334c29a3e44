/*
 * Follows a system log on one thread and turns the kernel lines that match a keyword into metrics.
 * The follower waits for a keyword list, opens the log and, each time line number 1 arrives, works
 * out from the record file how many lines to skip. Later lines are parsed and matched; a match
 * goes to the shared match list, and the text of the kernel line becomes the new record, so that a
 * restart can resume after it. The collector empties the match list from another side, with the
 * list's own mutex between the two.
 */
#include "funcs/klog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/posix.h"
#include "config/log_dir.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

constexpr char kKernelLogMetric[] = "sys.host.kernel.log";

std::string StatusText(const absl::Status& st) { return std::string(st.message()); }

using common::PosixError;
using common::UniqueFd;

// Calls `fn` with every line of `path` (without "\n" and a "\r" before it)
// until it returns false. A line of more than kScanLineMax bytes ends the
// scan with an error.
template <typename Fn>
absl::Status ScanLines(const std::string& path, Fn fn) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PosixError("open", path, errno);
  std::string buf;
  size_t head = 0;
  constexpr size_t kChunk = 1 << 20;
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n', head)) != std::string::npos) {
      size_t end = nl;
      if (end > head && buf[end - 1] == '\r') --end;
      // The length includes a "\r": 65534 characters plus "\r" pass, 65535 plus "\r" end the scan.
      if (nl - head > kScanLineMax) {
        return absl::ResourceExhaustedError("bufio.Scanner: token too long");
      }
      if (!fn(std::string_view(buf).substr(head, end - head))) return absl::OkStatus();
      head = nl + 1;
    }
    // Only the unfinished last line is kept and moved to the front, so the buffer does not grow
    // with the size of the file.
    buf.erase(0, head);
    head = 0;
    // What is left holds no "\n", so beyond the limit the line is already too long, wherever it
    // ends.
    if (buf.size() > kScanLineMax)
      return absl::ResourceExhaustedError("bufio.Scanner: token too long");
    const size_t old = buf.size();
    buf.resize(old + kChunk);
    ssize_t n;
    do {
      n = ::read(fd.get(), buf.data() + old, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return PosixError("read", path, errno);
    // Cuts the unread part of the chunk off again. At end of file n is 0 and the buffer returns to
    // its old size, so no filler bytes reach the last line.
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  // A last line without "\n" counts as a line: "a\nb" and "a\nb\n" both give two.
  if (!buf.empty()) {
    std::string_view last(buf);
    if (last.back() == '\r') last.remove_suffix(1);
    (void)fn(last);
  }
  return absl::OkStatus();
}

// filescanline applies this to both sides of its comparison; other characters, such as trailing
// spaces, still have to agree.
std::string_view TrimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- match list and collector ----

kernelLogAlarm::kernelLogAlarm(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

void kernelLogAlarm::appendData(const std::string& keyword) {
  absl::MutexLock lock(&mu_);
  if (Items.size() >= capacity_) {
    Items.pop_front();
    // fetch_add returns the count before the addition, hence the + 1.
    const int64_t total = dropped_.fetch_add(1) + 1;
    // Without this flag a full list would log an error for each further match; Drain clears it.
    if (!dropping_) {
      dropping_ = true;
      ERRORF(
          "[sys][CollectKernelLog] match list full (%zu), oldest matches dropped until the "
          "next collection, %lld dropped since start",
          capacity_, static_cast<long long>(total));
    }
  }
  Items.push_back(keyword);
}

std::vector<std::string> kernelLogAlarm::Drain() {
  absl::MutexLock lock(&mu_);
  std::vector<std::string> out(std::make_move_iterator(Items.begin()),
                               std::make_move_iterator(Items.end()));
  // Moving the strings out leaves the emptied elements in the deque, so they still have to be
  // removed.
  Items.clear();
  dropping_ = false;
  return out;
}

// The object is never deleted, so threads still running while the process exits can go on using
// it.
kernelLogAlarm& KernelLogCollector() {
  static auto* alarm = new kernelLogAlarm;
  return *alarm;
}

// Compares every drained Name with every keyword. With keywords A and B and matches A, A, it
// returns 1, 1 for A and a single 0 for B. A match whose keyword has since left the list is
// drained without a value.
CollectorResult KernelLog() {
  std::vector<KlogConf> keywords = KlogConfPointer().items();
  std::vector<std::string> matched = KernelLogCollector().Drain();
  std::vector<MetricValue> out;
  for (const KlogConf& k : keywords) {
    const std::vector<std::string> tags{"type=" + k.ShortName};
    bool any = false;
    for (const std::string& m : matched) {
      if (m != k.Name) continue;
      out.push_back(NewMetricValue(kKernelLogMetric, "gauge", tags, 1));
      any = true;
    }
    if (!any) out.push_back(NewMetricValue(kKernelLogMetric, "gauge", tags, 0));
  }
  return out;
}

// ---- record file ----

absl::StatusOr<std::string> readOrWriteData(const std::string& text, int option,
                                            const std::string& path) {
  if (option == 0) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    absl::Status err;
    std::string data;
    if (fd.get() < 0) {
      err = PosixError("open", path, errno);
    } else {
      char buf[64 << 10];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = PosixError("read", path, errno);
          // A read that fails midway must not pass its first part off as the record.
          data.clear();
          break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
    // An empty record is logged like a failure but returned as an OK empty string, which
    // ComputeSkip treats differently from an error.
    if (!err.ok() || data.empty()) {
      ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %s\n",
             err.ok() ? "<nil>" : StatusText(err).c_str());
      if (!err.ok()) return err;
      return std::string();
    }
    return data;
  }
  if (option == 1) {
    // A temporary file renamed over the record: a crash leaves the old
    // record or the new one, never a torn one.
    const std::string tmp = path + ".tmp";
    absl::Status err;
    {
      // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link. The enclosing
      // block closes the descriptor before the rename.
      UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd.get() < 0) {
        // open applies its mode to new files only and reduces it by the umask; fchmod gives 0644
        // in both cases.
        err = PosixError("open", tmp, errno);
      } else if (::fchmod(fd.get(), 0644) != 0) {
        err = PosixError("chmod", tmp, errno);
      } else {
        size_t done = 0;
        // write may accept fewer bytes than asked for, so the loop goes on from the first
        // unwritten byte.
        while (done < text.size()) {
          ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            err = PosixError("write", tmp, errno);
            break;
          }
          done += static_cast<size_t>(n);
        }
      }
    }
    // Renamed only once the whole text is written; after any earlier error the old record stays in
    // place.
    if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
      err = PosixError("rename", path, errno);
    }
    if (!err.ok()) {
      ::unlink(tmp.c_str());
      ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %s\n",
             StatusText(err).c_str());
      return err;
    }
    return std::string();
  }
  return absl::InvalidArgumentError("bad option");
}

int64_t filescanline(const std::string& path, const std::string& line) {
  const std::string_view want = TrimLineFeeds(line);
  int64_t n = 0;
  int64_t found = 0;
  absl::Status st = ScanLines(path, [&](std::string_view got) {
    ++n;
    if (TrimLineFeeds(got) == want) {
      found = n;
      return false;
    }
    return true;
  });
  if (!st.ok()) {
    if (absl::IsResourceExhausted(st)) {
      ERRORF("[sys][klog][filescaneof] scanner err: %s", StatusText(st).c_str());
    }
    // A failed scan looks like "not found" to the caller; only a too-long line is logged here.
    return 0;
  }
  return found;
}

// Returns the count reached so far even when the scan fails, so a file that cannot be opened gives
// 0.
int64_t filescaneof(const std::string& path) {
  int64_t n = 0;
  absl::Status st = ScanLines(path, [&n](std::string_view) {
    ++n;
    return true;
  });
  if (!st.ok() && absl::IsResourceExhausted(st)) {
    ERRORF("[sys][klog][filescaneof] scanner err: %s", StatusText(st).c_str());
  }
  return n;
}

// ---- follower ----

std::string KernelRecordPath(const std::string& log_dir) {
  return config::EffectiveLogDir(log_dir) + "/kernel.record";
}

KernelLogFollower::KernelLogFollower(Options options) : options_(std::move(options)) {}

KernelLogFollower::~KernelLogFollower() { Stop(); }

void KernelLogFollower::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "klog");
    Run();
  });
}

// The flag is set and follower_ read under one lock, and Run checks the flag under that lock
// before it publishes follower_. So either Run sees the stop or this call reaches the follower.
void KernelLogFollower::Stop() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    if (follower_ != nullptr) follower_->Stop();
  }
  // Joined without mu_, because the ending thread takes mu_ in finish. The id check keeps the
  // thread from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool KernelLogFollower::WaitForLinesForTest(int64_t n, absl::Duration timeout) {
  absl::MutexLock lock(&mu_);
  // ended_ also ends the wait, since no more lines will come; the result still depends on the
  // count alone.
  auto done = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return delivered_ >= n || ended_; };
  mu_.AwaitWithTimeout(absl::Condition(&done), timeout);
  return delivered_ >= n;
}

// Polls until a list is loaded, reading the configuration afresh each round so that a reload is
// noticed. A loaded list wins over a pending stop, which Run checks later.
bool KernelLogFollower::WaitInited() {
  for (;;) {
    // Keywords of the configuration count as a loaded list.
    auto cfg = config::Config();
    KlogConfPointer().SetLocal(cfg->Klog.Keywords);
    if (!cfg->Klog.Keywords.empty()) KlogConfInited.store(true);
    if (KlogConfInited.load()) return true;
    absl::MutexLock lock(&mu_);
    auto stop = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_; };
    // True means the stop condition holds; a timeout gives false and starts the next round.
    if (mu_.AwaitWithTimeout(absl::Condition(&stop), absl::FromChrono(options_.init_poll))) {
      return false;
    }
  }
}

int64_t KernelLogFollower::ComputeSkip(const std::string& record_path) {
  const std::string& messages = options_.messages_path;
  absl::StatusOr<std::string> record = readOrWriteData("", 0, record_path);
  if (!record.ok()) {
    ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %s\n",
           StatusText(record.status()).c_str());
    int64_t skip = filescaneof(messages);
    INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
        "offset: %d\n",
        static_cast<int>(skip));
    return skip;
  }
  int64_t n = filescanline(messages, *record);
  if (n > 0) {
    INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages offset: "
        "%d\n",
        record->c_str(), static_cast<int>(n));
    return n;
  }
  int64_t m = filescaneof(messages);
  // When the record is not in the file, a file of exactly one line is examined from that line;
  // with 5 lines all 5 are skipped.
  int64_t skip = m == 1 ? 0 : m;
  INFOF(
      "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages "
      "offset: %d\n",
      record->c_str(), static_cast<int>(skip));
  return skip;
}

void KernelLogFollower::Run() {
  // follower_ points at a local of Run, so it must be cleared under the lock before that object is
  // destroyed.
  auto finish = [this] {
    absl::MutexLock lock(&mu_);
    ended_ = true;
    follower_ = nullptr;
  };
  if (!WaitInited()) return finish();
  INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string record_path = KernelRecordPath(options_.log_dir);

  file::Follower follower(options_.messages_path);
  absl::Status st = follower.Start();
  if (!st.ok()) {
    ERRORF("[sys][CollectKernelLog] Tail file, error: %s\n", StatusText(st).c_str());
    return finish();
  }
  {
    absl::MutexLock lock(&mu_);
    // A Stop that came before this point found no follower to stop, so its flag has to be honoured
    // here.
    if (stopping_) {
      ended_ = true;
      return;
    }
    follower_ = &follower;
  }
  // Holding the pointer keeps the last seen configuration alive, so a new one cannot reuse its
  // address and pass for unchanged.
  std::shared_ptr<const config::GlobalConfig> seen_cfg;
  int64_t skip = 0;
  while (std::optional<file::Follower::Line> line = follower.Next()) {
    // Numbering restarts with each opened file, so the skip count of the previous file no longer
    // applies.
    if (line->number == 1) {
      INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
      skip = ComputeSkip(record_path);
    }
    if (line->number > skip) {
      if (std::optional<std::string> message = analysisKlogString(line->text)) {
        // A reloaded configuration brings its keywords with it.
        auto cfg = config::Config();
        if (cfg != seen_cfg) {
          KlogConfPointer().SetLocal(cfg->Klog.Keywords);
          seen_cfg = std::move(cfg);
        }
        if (std::optional<std::string> name = errorKeywordMatch(*message)) {
          DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", line->text.c_str());
          KernelLogCollector().appendData(*name);
        }
        // Written for every parsed kernel line, matching or not. A failure is logged and following
        // goes on with the older record.
        absl::StatusOr<std::string> w = readOrWriteData(line->text, 1, record_path);
        if (!w.ok()) {
          ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n",
                 StatusText(w.status()).c_str());
        }
      }
    }
    // Counts skipped lines too. The lock is released at the end of each round, so it is not held
    // while Next waits.
    absl::MutexLock lock(&mu_);
    ++delivered_;
  }
  finish();
}

void CollectKernelLog(const std::string& log_dir) {
  // Read once, so a path changed by a reload does not affect a running follower.
  std::string path = config::Config()->Klog.Path;
  if (path.empty()) path = kDefaultMessagesPath;
  KernelLogFollower follower({log_dir, path});
  follower.Run();
}

}  // namespace agent::funcs
