// Follows a text file by name, as `tail -F` does: reads it from the start,
// then waits on inotify for more; when the name comes to denote another file
// (rotation by rename and re-creation, deletion then re-creation) or the
// file shrinks, the rest of the old file is read and the new one is opened.
// Lines are numbered from 1 at every opening. The file need not exist.
// Between changes the follower sleeps on its watches of the file and of its
// directory; only while a watch cannot be set (the directory does not exist,
// the watch limit is reached) does it look again every `recheck`.
// Next() is called by one thread (the owner); Stop() may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "common/posix.h"

namespace agent::file {

class Follower {
 public:
  struct Line {
    std::string text;  // without its "\n"
    int64_t number = 0;
  };

  static constexpr std::chrono::milliseconds kRecheck{1000};

  explicit Follower(std::string path, std::chrono::milliseconds recheck = kRecheck);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Sets up the change notification. An error when inotify is unavailable.
  absl::Status Start();

  // The next whole line, waiting for it; nullopt once Stop() was called.
  // A last line without "\n" is delivered when its file is left behind.
  std::optional<Line> Next();

  // Makes Next() return nullopt from now on; safe from any thread.
  void Stop();

  // How many times a file was opened (tests).
  int64_t OpensForTest() const { return opens_; }
  // How many waits ended by the re-check period rather than by a change
  // notification or Stop() (tests).
  int64_t RechecksForTest() const { return rechecks_.load(); }

 private:
  // Reads what the open file has now into buffer_; false at its end.
  bool Fill();
  // The next complete line of buffer_, if any.
  std::optional<Line> TakeLine();
  // Opens path_ when it exists (closing the current file first).
  void Open();
  // True when path_ no longer denotes the open file, or the file shrank.
  bool Replaced();
  // Adds the directory watch if it is missing.
  void Watch();
  // Closes the open file and its watch.
  void Close();
  // Blocks until a change notification, Stop() or, while a watch is
  // missing, the re-check period.
  void Wait();

  const std::string path_;
  const std::string dir_;
  const std::string base_;
  const std::chrono::milliseconds recheck_;
  common::UniqueFd inotify_fd_;
  common::UniqueFd wake_fd_;  // eventfd written by Stop()
  int watch_ = -1;
  common::UniqueFd fd_;  // the followed file, none when it is not open
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t offset_ = 0;  // bytes read from fd_
  int64_t next_number_ = 1;
  int64_t opens_ = 0;
  std::atomic<int64_t> rechecks_{0};
  int file_watch_ = -1;
  std::string buffer_;  // bytes read; delivered up to head_
  size_t head_ = 0;
  size_t scan_from_ = 0;  // buffer_[head_, scan_from_) holds no "\n"
  std::atomic<bool> stopped_{false};
};

}  // namespace agent::file
