// RotateLogger: the rotating file log behind the process-wide logger. Names
// files "<dir>/<prefix><yyyymmdd><idx><suffix>", starts the next index when
// the current file reached its size limit (checked every hundredth line) and a
// new file when the one for the current date and index is missing (a new day,
// or the file was deleted or renamed). All methods are safe to call from any
// thread.
//
// The per-line check for a missing file costs one non-blocking read of an
// inotify descriptor: the file's name is looked up again only when the local
// day has changed or the kernel reported a change to the file or to its
// directory. Without inotify every line looks the name up.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "common/clock.h"
#include "zorvik/log/line_writer.h"

namespace agent::log {

// Source of the current time; tests substitute a controllable one.
using Clock = common::WallClock;

// "%s/%s%d%02d%02d%d%s" of dir, prefix, the local date, idx and suffix.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, const std::tm& date);
// "%s/%s%d%02d%02d": the start of every name of that date.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, const std::tm& date);

// Reads the index out of a log file path made by LogName.
absl::StatusOr<int> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                             std::string_view suffix);

// Creates the directory of `name` (with parents) and opens `name` for
// appending, creating it. Returns the file descriptor.
absl::StatusOr<int> OpenLogf(const std::string& name);

// Writes "[YYYY-MM-DD HH:MM:SS.<micros>] <label>" for `t` in local time into
// `out` (at least kHeaderMax bytes); returns its length.
inline constexpr size_t kHeaderMax = 64;
size_t FormatHeader2(std::chrono::system_clock::time_point t, int level, char* out);

// The label written for a level number ("[INFO]" ...); "" for unknown numbers.
std::string_view LevelLabel(int level);

class RotateLogger {
 public:
  // Continues the most recently modified file of today in `dir` (or starts
  // the next index when it is larger than `size_bytes`), opens it and starts
  // its writer. The first writer drops nothing until SetLevel. With
  // `watch_files` false the name of the current file is looked up on every
  // line instead of being watched through inotify.
  static absl::StatusOr<std::unique_ptr<RotateLogger>> New(std::string dir, std::string prefix,
                                                           std::string suffix, int64_t size_bytes,
                                                           Clock clock, bool watch_files = true);
  ~RotateLogger();

  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Runs the rotation check for this line, then queues it unless `level` is
  // below the writer's level. Returns false, and does nothing, once Close()
  // has run: the caller then hands the line to the logger that replaced it.
  bool Append(int level, std::string_view msg);

  // Level of the logger, of the files it opens next and of the current file.
  void SetLevel(int level);
  int level() const { return level_.load(std::memory_order_relaxed); }

  // Returns once every line queued so far has been written.
  void Flush();

  // Writes the queued lines, closes the file; later Appends return false.
  void Close();

  // Path of the file currently written ("" once closed).
  std::string CurrentFile();
  int64_t idx();

 private:
  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size_bytes,
               Clock clock);

  void CheckRotate(uint64_t c, std::chrono::system_clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The name check proper: looks up the file for idx_ on the date of `now`
  // and starts it when it is missing. Re-arms the watches first, so that the
  // following lines may skip the lookup until the kernel reports a change.
  void CheckName(std::chrono::system_clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Watches `name` and dir_, drops the watches of earlier names and empties
  // the event queue. False when a watch could not be set.
  bool ArmWatches(const std::string& name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // True when the inotify queue holds an event (or cannot be read); takes
  // what it holds.
  bool EventsQueued() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Opens the file of `idx` on the date of `now` and moves the writer to it;
  // on failure nothing changes.
  // Records the device and inode of the newly opened file `fd`.
  void RememberFile(int fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool SwitchTo(int64_t idx, std::chrono::system_clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Name of the file for idx_ on the date of `now`, cached for the day.
  const std::string& NameFor(std::chrono::system_clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const std::string dir_;
  const std::string prefix_;
  const std::string suffix_;
  const int64_t size_;
  const Clock clock_;

  std::atomic<int> level_{0};

  absl::Mutex mu_;  // serialises the rotation check, file switches and queueing
  uint64_t cnt_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t idx_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<LineWriter> writer_ ABSL_GUARDED_BY(mu_);
  std::string file_ ABSL_GUARDED_BY(mu_);  // path writer_ writes
  // Device and inode of the file writer_ writes, to tell when another file
  // has taken its name.
  dev_t file_dev_ ABSL_GUARDED_BY(mu_) = 0;
  ino_t file_ino_ ABSL_GUARDED_BY(mu_) = 0;
  // inotify descriptor (non-blocking; -1 without inotify) and its watches on
  // name_ and on dir_ (-1 when not set).
  int inotify_fd_ ABSL_GUARDED_BY(mu_) = -1;
  int file_wd_ ABSL_GUARDED_BY(mu_) = -1;
  int dir_wd_ ABSL_GUARDED_BY(mu_) = -1;
  // name_ was found to exist after its watches were set, so it exists for as
  // long as no event is queued. Cleared whenever name_ or the file changes.
  bool watched_ ABSL_GUARDED_BY(mu_) = false;
  // The watches for name_ could not be set: it is looked up on every line.
  bool arm_failed_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // Cache of NameFor: the local day [day_begin_, day_end_) and idx it names.
  int64_t day_begin_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t day_end_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t name_idx_ ABSL_GUARDED_BY(mu_) = -1;
  std::string name_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::log
