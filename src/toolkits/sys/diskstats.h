// Reader of /proc/diskstats (under the proc root of paths.h) with the check
// of each line's word count against the running kernel's release. Safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::sys {

// A moment with both a wall-clock and a monotonic reading: the wall clock
// names the second, the monotonic clock measures intervals.
struct Stamp {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;

  static Stamp Now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
  // The moment `mono` (a sampler's beat, just passed) with its wall-clock
  // reading.
  static Stamp At(std::chrono::steady_clock::time_point mono) {
    const auto ago = std::chrono::steady_clock::now() - mono;
    return {std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(ago),
            mono};
  }
};

// One device line of /proc/diskstats (words 1 to 14; later words are not
// kept).
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  Stamp TS;  // when the listing began; the same for every line of one listing
};

// Major and minor version of the running kernel.
struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;

  // True when a diskstats line of `words` words fits this kernel: 14 before
  // 4.18, 18 from 4.18 up to 5.4, 20 from 5.5 on. Logs the mismatch.
  bool Compare(size_t words) const;
};

// Parses "<major>.<minor>[...]" of a kernel release. A release without a
// dot is logged.
absl::StatusOr<KernelVersion> GeneKernelVersion(std::string_view release);

// GeneKernelVersion(release) then Compare(words); false when the release
// does not parse.
bool CheckKernelRelease(std::string_view release, size_t words);

// The device lines of `text` that completed a read and whose word count
// fits `release`, each stamped with `ts`. A number that does not parse
// fails the whole listing.
absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                                      std::string_view release, Stamp ts);

// Reads <proc>/diskstats (through a descriptor kept open, see
// file::RereadFile) and parses it against `release`, stamping the lines
// with `ts`.
absl::StatusOr<std::vector<DiskStats>> ListDiskStats(std::string_view release,
                                                     Stamp ts = Stamp::Now());

}  // namespace agent::sys
