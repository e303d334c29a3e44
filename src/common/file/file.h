// Small file helpers shared by the configuration loader and the collectors.
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "common/posix.h"

namespace agent::file {

// The whole file as text, or the read error (kNotFound when absent).
absl::StatusOr<std::string> ToString(const std::string& path);

// ToString with leading and trailing white space removed.
absl::StatusOr<std::string> ToTrimString(const std::string& path);

// True when the path's status can be read.
bool IsExist(const std::string& path);

// Lexically shortest path equal to `path`: repeated "/" merged, "." and
// "x/.." removed; "" gives ".".
std::string CleanPath(std::string_view path);

// All of `path` but its last element, cleaned; "agent" gives ".".
std::string DirName(std::string_view path);

// `path` made absolute against the working directory, cleaned; an error when
// the working directory cannot be read.
absl::StatusOr<std::string> AbsPath(std::string_view path);

// One file read whole again and again, for the kernel's files the samplers
// read every second. A file of the proc file system is read through one
// descriptor kept open, from its start each time (the kernel writes the
// text anew for every read from offset 0), which spares an open and a close
// per read; a proc file cannot be replaced, so the descriptor never goes
// stale. Any other file (a test's copy, a view mounted over /proc by a
// container) is opened for every read, so a replaced file is always read
// anew. A read of another path than the last opens that path.
class RereadFile {
 public:
  // The whole file as text, or the error of ToString.
  absl::StatusOr<std::string> Read(const std::string& path);

 private:
  absl::Mutex mu_;
  std::string path_ ABSL_GUARDED_BY(mu_);
  common::UniqueFd kept_ ABSL_GUARDED_BY(mu_);  // only for a proc file
};

// Walks text line by line without copying. A line ends at "\n"; a "\r"
// before it is dropped. Lines may be of any length.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  // The next line, or nullopt at the end of the input.
  std::optional<std::string_view> ReadLine();

 private:
  std::string_view rest_;
};

}  // namespace agent::file
