// Small file helpers shared by the configuration loader and the collectors.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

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
