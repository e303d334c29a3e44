#include "cache/resend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "cache/resend_codec.h"
#include "cache/send_retry.h"
#include "config/config.h"
#include "message/render.h"
#include "zorvik/log/logger.h"

namespace agent::cache {

std::atomic<int64_t> UnmarshalFailedNum{0};
std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};

namespace {

constexpr size_t kIoBuffer = 4096;

std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// A resend file name: decimal digits only, fitting an int64.
bool ParseFileName(std::string_view name, int64_t* n, std::string* err) {
  bool digits = !name.empty();
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  auto r = std::from_chars(name.data(), name.data() + name.size(), *n);
  if (digits && r.ec == std::errc() && r.ptr == name.data() + name.size()) return true;
  *err = std::string("strconv.ParseInt: parsing \"") + std::string(name) + "\": " +
         (digits ? "value out of range" : "invalid syntax");
  return false;
}

struct DirEntry {
  std::string name;
  bool regular;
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
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      regular = stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// Line-by-line reader over a 4096-byte buffer: a line longer than the buffer
// arrives in pieces of at most 4096 bytes, each handled as a line.
class LineReader {
 public:
  enum Result { kLine, kEof, kError };
  explicit LineReader(int fd) : fd_(fd) {}

  Result Next(std::string_view* line, int* err) {
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf_ + start_, '\n', end_ - start_));
      if (nl != nullptr) {
        size_t len = nl - (buf_ + start_);
        *line = std::string_view(buf_ + start_, len);
        if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
        start_ += len + 1;
        return kLine;
      }
      if (end_ - start_ == kIoBuffer) {
        *line = std::string_view(buf_, kIoBuffer);
        start_ = end_ = 0;
        return kLine;
      }
      if (eof_) {
        if (end_ == start_) return kEof;
        *line = std::string_view(buf_ + start_, end_ - start_);
        start_ = end_;
        return kLine;
      }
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

 private:
  int fd_;
  char buf_[kIoBuffer];
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Consecutive read errors after which a replay gives the file up for this
// scan instead of reading on.
constexpr int kMaxReadErrors = 3;

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

ResendBuffer::ResendBuffer(Env env, absl::Duration scan_period)
    : env_(std::move(env)),
      scan_period_(scan_period),
      FileStateMap_(absl::Hours(1), absl::Hours(10)) {}

ResendBuffer::~ResendBuffer() { Stop(); }

void ResendBuffer::Stop() {
  if (!stop_.HasBeenNotified()) stop_.Notify();
  std::lock_guard<std::mutex> lock(loops_mu_);
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
}

void ResendBuffer::ModifyFileState(const std::string& name, bool flag) {
  auto entry = FileStateMap_.Get(name);
  std::shared_ptr<FileStateLock> state;
  if (entry.has_value()) {
    state = *entry;
    std::lock_guard<std::mutex> lock(state->mu);
    state->IsWriting = flag;
  } else {
    state = std::make_shared<FileStateLock>();
    state->IsWriting = flag;
    state->FileName = name;
  }
  FileStateMap_.Set(name, state);
}

bool ResendBuffer::GetFileState(const std::string& name) {
  auto entry = FileStateMap_.Get(name);
  if (!entry.has_value()) return false;
  std::lock_guard<std::mutex> lock((*entry)->mu);
  return (*entry)->IsWriting;
}

void ResendBuffer::startToStore(const std::string& dir, const rpc::MetricBatch& batch) {
  int64_t ts = storeTimeStamp_.load();
  std::string name = std::to_string(ts);
  int64_t now = env_.clock->NowUnix();
  if (ts == 0 || now - ts > config::Config()->Resender.Splittime) {
    std::string fresh = getDataFileName(dir);
    // Without a usable answer the batch goes to a file of the current second:
    // "0" would be deleted unread, and an old file may be under replay.
    name = fresh.empty() ? std::to_string(now) : fresh;
  }
  StoreThroughBuff(dir + "/" + name, batch);
}

std::string ResendBuffer::getDataFileName(const std::string& dir) {
  int64_t now = env_.clock->NowUnix();
  std::string candidate = std::to_string(now);
  if (!PathExists(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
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
    if (!any || n > latest) latest = n;
    any = true;
  }
  if (any && now - latest <= config::Config()->Resender.Splittime) return std::to_string(latest);
  std::string path = dir + "/" + candidate;
  // No O_TRUNC: should the candidate exist already, its lines are kept.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path.c_str(),
           ErrnoText("open", path, errno).c_str());
    return "";
  }
  close(fd);
  storeTimeStamp_.store(now);
  return candidate;
}

void ResendBuffer::StoreThroughBuff(const std::string& path, const rpc::MetricBatch& values) {
  std::string name = BaseName(path);
  if (!name.empty()) ModifyFileState(name, true);
  struct ClearFlag {
    ResendBuffer* self;
    const std::string& name;
    ~ClearFlag() {
      if (!name.empty()) self->ModifyFileState(name, false);
    }
  } clear_flag{this, name};

  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
           ErrnoText("open", path, errno).c_str());
    return;
  }
  std::string buf;
  buf.reserve(2 * kIoBuffer);
  auto flush = [&](const MetricValue* last) {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = write(fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string what = last ? message::ToText(*last) : std::string();
        ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", what.c_str(),
               ErrnoText("write", path, errno).c_str());
        break;
      }
      off += static_cast<size_t>(n);
    }
    buf.clear();
  };
  for (const auto& v : values) {
    AppendResendLine(v, &buf);
    if (buf.size() >= kIoBuffer) flush(&v);
  }
  if (!buf.empty()) flush(values.empty() ? nullptr : &values[values.size() - 1]);
  close(fd);
}

std::vector<int64_t> ResendBuffer::getFileNameArr(int64_t now, const std::string& dir) {
  std::vector<int64_t> out;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return out;
  std::vector<DirEntry> entries;
  std::string err;
  if (!ListDir(dir, &entries, &err)) {
    ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", err.c_str());
    return out;
  }
  auto cfg = config::Config();
  for (const auto& e : entries) {
    int64_t n;
    if (!ParseFileName(e.name, &n, &err)) {
      ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %s\n", e.name.c_str(),
             err.c_str());
      continue;
    }
    if (!e.regular) continue;
    int64_t age = now - n;
    if (age > cfg->Resender.Retentiontime) {
      std::string path = dir + "/" + e.name;
      if (unlink(path.c_str()) != 0) {
        ERRORF("[cache][getFileNameArr]  remove file err: %s\n",
               ErrnoText("remove", path, errno).c_str());
      }
    } else if (!GetFileState(e.name) && age > cfg->Resender.Splittime) {
      out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool ResendBuffer::sendData(rpc::MetricBatch& values, bool gray) {
  return SendWithRetry(env_, values, gray, [gray](int attempt) {
    ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
           gray ? "gray" : "");
  });
}

bool ResendBuffer::persistentSend(rpc::MetricBatch& values, bool gray, int64_t w) {
  for (;;) {
    if (stop_.HasBeenNotified()) return false;
    if (checkLatestFileChange()) return false;
    env_.clock->Sleep(absl::Seconds(env_.rand_int(w)));
    if (sendData(values, gray)) return true;
  }
}

bool ResendBuffer::checkLatestFileChange() {
  auto files = getFileNameArr(env_.clock->NowUnix(), config::Config()->Resender.Datadir);
  return !files.empty() && files.back() != LatestFileName_.load();
}

bool ResendBuffer::ReadThroughBuff(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ERRORF("[cache][ReadThroughBuff]  br err: %s\n", ErrnoText("open", path, errno).c_str());
    return false;
  }
  const bool gray = path.find("gray") != std::string::npos;
  rpc::MetricBatch batch;
  batch.Reserve(kReplayBatch);
  LineReader reader(fd);
  int read_errors = 0;
  for (;;) {
    std::string_view line;
    int err = 0;
    auto r = reader.Next(&line, &err);
    if (r == LineReader::kEof) break;
    if (r == LineReader::kError) {
      ERRORF("[cache][ReadThroughBuff]  read file err: %s\n",
             ErrnoText("read", path, err).c_str());
      if (++read_errors >= kMaxReadErrors) {
        close(fd);
        return false;
      }
      continue;
    }
    read_errors = 0;
    MetricValue* v = batch.Add();
    absl::Status st = ParseResendLine(line, v);
    if (!st.ok()) {
      UnmarshalFailedNum.fetch_add(1);
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
             std::string(line).c_str(), std::string(st.message()).c_str());
      batch.RemoveLast();
      continue;
    }
    if (batch.size() == kReplayBatch) {
      if (sendData(batch, gray)) {
        env_.clock->Sleep(absl::Seconds(env_.rand_int(kReplayPacing)));
        batch.Clear();
      } else if (persistentSend(batch, gray, kReplayPacing)) {
        batch.Clear();
      } else {
        close(fd);
        return false;
      }
    }
  }
  if (sendData(batch, gray) || persistentSend(batch, gray, kReplayPacing)) {
    if (unlink(path.c_str()) != 0) {
      ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
             ErrnoText("remove", path, errno).c_str());
    }
    env_.clock->Sleep(absl::Seconds(env_.rand_int(kReplayPacing)));
    env_.clock->Sleep(absl::Milliseconds(env_.rand_int(1000)));
    close(fd);
    return true;
  }
  close(fd);
  return false;
}

void ResendBuffer::ReplayOnce(const std::string& dir) {
  auto files = getFileNameArr(env_.clock->NowUnix(), dir);
  if (files.empty()) return;
  LatestFileName_.store(files.back());
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stop_.HasBeenNotified()) return;
    if (!ReadThroughBuff(dir + "/" + std::to_string(*it))) return;
  }
}

void ResendBuffer::FillPointTimmer(const std::string& dir) {
  std::lock_guard<std::mutex> lock(loops_mu_);
  loops_.emplace_back([this, dir] {
    pthread_setname_np(pthread_self(), "FillPointTimmer");
    while (!stop_.WaitForNotificationWithTimeout(scan_period_)) ReplayOnce(dir);
  });
}

ResendBuffer& GResendBuffer() {
  static ResendBuffer* buffer = new ResendBuffer(ProcessEnv());
  return *buffer;
}

void StartFillPointTimmer(const std::string& dir, bool gray) {
  (void)gray;  // the destination follows from the directory name
  GResendBuffer().FillPointTimmer(dir);
}

}  // namespace agent::cache
