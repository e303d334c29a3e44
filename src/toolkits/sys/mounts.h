// The mount table (/proc/mounts, /proc/self/mounts): one entry per line, in
// the kernel's order, fields as the kernel writes them (blanks inside a
// path stay escaped as \040). Shared by the file-system collector and the
// control-group join. Pure parser; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace agent::sys {

struct MountLine {
  std::string_view Device;
  std::string_view MountPoint;
  std::string_view FsType;
  std::string_view Options;  // empty when the line has no fourth field
};

// The entries of a mount table text; lines with fewer than three fields are
// skipped. The views point into `text`.
std::vector<MountLine> ParseMounts(std::string_view text);

}  // namespace agent::sys
