// RotateLogger: the rotating file log behind the process-wide logger. Names
// files "<dir>/<prefix><yyyymmdd><idx><suffix>", starts the next index when
// the current file reached its size limit (checked at every hundredth line)
// and a new file when the one for the line's date and index is missing (a new
// day, or the file was deleted or renamed). All methods are safe to call from
// any thread. A log call only formats and queues its line: the checks, the
// file switches and the writes run on the writer thread, so a log directory
// that stops answering holds up that thread alone.
//
// The check for a missing file costs one non-blocking read of an inotify
// descriptor per run of lines (see LineWriter::Run): the file's name is
// looked up again only when the day has changed or the kernel reported a
// change to the file or to its directory. Without inotify every run looks the
// name up.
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
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "common/clock.h"
#include "common/posix.h"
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

class RotateLogger final : private LineWriter::Output {
 public:
  // Continues the most recently modified file of today in `dir` (or starts
  // the next index when it is larger than `size_bytes`), opens it and starts
  // the writer. The logger drops nothing until SetLevel. With `watch_files`
  // false the name of the current file is looked up for every run of lines
  // instead of being watched through inotify.
  static absl::StatusOr<std::unique_ptr<RotateLogger>> New(std::string dir, std::string prefix,
                                                           std::string suffix, int64_t size_bytes,
                                                           Clock clock, bool watch_files = true);
  // As New, but the writer thread chooses and opens the first file, so the
  // caller makes no file-system call. Batches that find no file open (the
  // open failed) are lost and reported as failed writes; the next batch
  // tries again.
  static std::unique_ptr<RotateLogger> NewDeferred(std::string dir, std::string prefix,
                                                   std::string suffix, int64_t size_bytes,
                                                   Clock clock);
  ~RotateLogger();

  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Formats the line and queues it (see LineWriter::Push: dropped when its
  // level is below the logger's, or when the queue is full while the writer
  // is stuck). Returns false, and does nothing, once Close() has begun: the
  // caller then hands the line to the logger that replaced it.
  bool Append(int level, std::string_view msg);

  // Level of the logger and of every file it writes.
  void SetLevel(int level);
  int level() const { return writer_->level(); }

  // Returns once every line queued so far has been written.
  void Flush();

  // Writes the queued lines, closes the file; later Appends return false.
  // Waits for the writer, and so for a log directory that does not answer.
  void Close();

  // Path of the file currently written ("" before the first open and once
  // closed) and its index, as the writer last switched.
  std::string CurrentFile();
  int64_t idx();

  // Lines dropped because the queue was full while the writer was stuck.
  uint64_t DroppedLines() { return writer_->dropped(); }

 private:
  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size_bytes,
               Clock clock, bool watch_files);

  // Everything below runs on the writer thread (OpenFirst also in New,
  // before the writer starts).
  void WriteBatch(std::string_view batch, const std::vector<LineWriter::Run>& runs) override;
  void Finish() override;
  // Chooses today's file (the date of `second`), opens it and watches it.
  absl::Status OpenFirst(int64_t second);
  // A hundredth line: starts the next index when the file reached size_.
  void CheckSize(int64_t second);
  // Any other run: starts the file of its date and idx_ when that is
  // missing, unless the watches show nothing changed on the same day.
  void CheckName(int64_t second);
  // Watches `name` and dir_, drops the watches of earlier names and empties
  // the event queue. False when a watch could not be set.
  bool ArmWatches(const std::string& name);
  // True when the inotify queue holds an event (or cannot be read); takes
  // what it holds.
  bool EventsQueued();
  // Records the device and inode of the newly opened file `fd`.
  void RememberFile(int fd);
  // Opens the file of `idx` on the date of `second` and moves to it, after
  // the lines before the check are written to the old file; on failure
  // nothing changes.
  bool SwitchTo(int64_t idx, int64_t second);
  // Writes unwritten_ to the current file.
  void WriteUnwritten();
  // Name of the file for idx_ on the date of `second`, cached for the day.
  const std::string& NameFor(int64_t second);

  // Constant after construction.
  const std::string dir_;
  const std::string prefix_;
  const std::string suffix_;
  const int64_t size_;
  const Clock clock_;
  const bool watch_files_;

  // Owned by the writer thread.
  common::UniqueFd fd_;  // the current file
  int64_t idx_ = 0;
  std::string file_;  // path fd_ was opened under
  // Device and inode of fd_'s file, to tell when another file has taken its
  // name.
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
  // inotify descriptor (non-blocking; -1 without inotify) and its watches on
  // name_ and on dir_ (-1 when not set).
  int inotify_fd_ = -1;
  int file_wd_ = -1;
  int dir_wd_ = -1;
  // name_ was found to exist after its watches were set, so it exists for as
  // long as no event is queued. Cleared whenever name_ or the file changes.
  bool watched_ = false;
  // The watches for name_ could not be set: it is looked up for every run.
  bool arm_failed_ = false;
  // Cache of NameFor: the local day [day_begin_, day_end_) and idx it names.
  int64_t day_begin_ = 0;
  int64_t day_end_ = 0;
  int64_t name_idx_ = -1;
  std::string name_;
  // The lines of the batch checked but not yet written.
  std::string_view unwritten_;

  // What other threads see of the writer's state.
  absl::Mutex shown_mu_;
  std::string shown_file_ ABSL_GUARDED_BY(shown_mu_);
  int64_t shown_idx_ ABSL_GUARDED_BY(shown_mu_) = 0;

  // Set before the writer starts; last, so that it stops first.
  std::unique_ptr<LineWriter> writer_;
};

}  // namespace agent::log
