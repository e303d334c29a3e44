// Kernel-log keyword alarms. The follower (CollectKernelLog, or a
// KernelLogFollower owned by its starter) reads the system log, keeps the
// kernel lines, matches their message against the keyword list and records
// every match in the match list; the collector KernelLog drains that list
// once per cycle. The keyword list (KlogConfPointer) is replaced whole under
// its lock by rpc::LoadKernelLogKeywords; every function here is safe from any
// thread, a KernelLogFollower's methods from its owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/file/follower.h"
#include "config/config.h"
#include "funcs/klog_keywords.h"
#include "funcs/klog_parse.h"
#include "message/metric_value.h"

namespace agent::funcs {

// The followed file when klog.path is empty.
inline constexpr char kDefaultMessagesPath[] = "/var/log/messages";
// Longest line content the record scans accept (a longer one ends them).
inline constexpr size_t kScanLineMax = 65535;

// Matches the list holds between two collections. Nothing drains it while
// collection is off (transfer.enabled false) or stuck; beyond this the
// oldest entries are dropped and counted.
inline constexpr size_t kMaxKernelLogMatches = 10000;

// The match list: the Name of every keyword matched since the last
// collection, one entry per matching line, at most `capacity` of them.
class kernelLogAlarm {
 public:
  explicit kernelLogAlarm(size_t capacity = kMaxKernelLogMatches);
  // Appends one entry; a full list drops its oldest entry first, counts it
  // and logs the first drop since the last Drain.
  void appendData(const std::string& keyword);
  // The entries, oldest first, emptying the list.
  std::vector<std::string> Drain();
  // Entries dropped since start.
  int64_t dropped() const { return dropped_.load(); }

 private:
  const size_t capacity_;
  std::atomic<int64_t> dropped_{0};
  absl::Mutex mu_;
  std::deque<std::string> Items ABSL_GUARDED_BY(mu_);
  bool dropping_ ABSL_GUARDED_BY(mu_) = false;
};

kernelLogAlarm& KernelLogCollector();

// The collector: per keyword, one "sys.host.kernel.log" = 1 per matching
// line since the last call, or a single 0; tag "type=<ShortName>".
CollectorResult KernelLog();

// Option 0 reads the record at `path`, option 1 writes `text` as the record
// (a temporary file renamed over it, mode 0644); any other option fails with
// "bad option".
absl::StatusOr<std::string> readOrWriteData(const std::string& text, int option,
                                            const std::string& path);
// 1-based number of the first line of `path` equal to `line`, or 0.
int64_t filescanline(const std::string& path, const std::string& line);
// Number of lines in `path` (those read before a too-long line).
int64_t filescaneof(const std::string& path);

// The record file kept in the log directory `log_dir` (log.logdir; "log"
// when empty, as the logger has it).
std::string KernelRecordPath(const std::string& log_dir);

// The follower of one system log file with its record file, on a thread of
// its own.
class KernelLogFollower {
 public:
  struct Options {
    std::string log_dir;        // log.logdir; the record is KernelRecordPath(log_dir)
    std::string messages_path;  // the followed file
    std::chrono::milliseconds init_poll{3000};
  };

  explicit KernelLogFollower(Options options);
  ~KernelLogFollower();  // Stop()
  KernelLogFollower(const KernelLogFollower&) = delete;
  KernelLogFollower& operator=(const KernelLogFollower&) = delete;

  void Start();
  // Ends the thread and joins it.
  void Stop();
  // Runs on the calling thread until Stop() or a failure to follow.
  void Run();

  // Waits until `n` lines in all were delivered (examined or skipped);
  // false after `timeout` or when the follower ended.
  bool WaitForLinesForTest(int64_t n, absl::Duration timeout);

 private:
  // Skip count for a file just (re)opened.
  int64_t ComputeSkip(const std::string& record_path);
  bool WaitInited();

  const Options options_;
  std::thread thread_;
  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  int64_t delivered_ ABSL_GUARDED_BY(mu_) = 0;
  file::Follower* follower_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// Follows klog.path (default "/var/log/messages") with its record in
// `log_dir` for as long as the process runs.
void CollectKernelLog(const std::string& log_dir);

}  // namespace agent::funcs
