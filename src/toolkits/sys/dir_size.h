// The apparent sizes "du -b" prints for a folder: one total per folder of
// the tree, in the order du prints them (each folder after everything
// below it, entries in directory order). Blocks for as long as the file
// system answers; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent::sys {

// The totals in bytes: a folder's total is its own size plus those of its
// entries (files, symbolic links as links, the totals of subfolders), a
// file with several hard links counted once. A folder that cannot be
// listed counts its own size; nothing when `dir` itself cannot be read.
std::vector<uint64_t> DirectoryTotals(const std::string& dir);

}  // namespace agent::sys
