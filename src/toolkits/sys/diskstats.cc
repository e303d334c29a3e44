/*
 * Turns the kernel's disk counter listing into records, using the kernel release to decide which
 * line layout to accept. ListDiskStats fetches the text and hands it to ParseDiskStats, which
 * parses the release once and then filters and converts line by line. Lines whose layout does not
 * fit are dropped and the rest go on, whereas a malformed number in an accepted line discards the
 * whole result. GeneKernelVersion and CheckKernelRelease offer the same release check on its own.
 */
#include "toolkits/sys/diskstats.h"

#include <string>

#include "absl/status/status.h"
#include "common/file/file.h"
#include "common/text_fields.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::sys {
namespace {

// A split failure of the release is reported apart from a number that does
// not parse: only the former is logged, once per line checked.
absl::StatusOr<KernelVersion> ParseRelease(std::string_view release, bool* split_failed) {
  *split_failed = false;
  size_t dot = release.find('.');
  if (dot == std::string_view::npos) {
    *split_failed = true;
    return absl::InvalidArgumentError("InValid kernel version: " + std::string(release));
  }
  std::string_view major = release.substr(0, dot);
  // For "5.15.0-91-generic" rest is "15.0-91-generic" and minor "15". Without a second dot, as in
  // "6.1", find gives npos and substr keeps all of rest.
  std::string_view rest = release.substr(dot + 1);
  std::string_view minor = rest.substr(0, rest.find('.'));
  KernelVersion kv;
  auto ma = common::ParseI64(major);
  if (!ma) {
    return absl::InvalidArgumentError("parse major version: " + std::string(release) +
                                      " failed, err: invalid syntax \"" + std::string(major) +
                                      "\"");
  }
  auto mi = common::ParseI64(minor);
  if (!mi) {
    return absl::InvalidArgumentError("parse minor version: " + std::string(release) +
                                      " failed, err: invalid syntax \"" + std::string(minor) +
                                      "\"");
  }
  kv.Major = *ma;
  kv.Minor = *mi;
  return kv;
}

void LogSplitFailure(std::string_view release) {
  // A string_view need not end in a null byte, so its length is passed along with the pointer.
  ERRORF("[sys][CheckKernelRelease] InValid kernel version: %.*s, Parse failed when split\n",
         static_cast<int>(release.size()), release.data());
}

}  // namespace

bool KernelVersion::Compare(size_t words) const {
  // The two flags split releases into three ranges: 4.17 sets the first, 5.5 the second, and 4.18
  // or 5.4 neither, so exactly one word count can match.
  bool before_4_18 = Major < 4 || (Major == 4 && Minor < 18);
  bool from_5_5 = Major > 5 || (Major == 5 && Minor >= 5);
  if (before_4_18 && words == 14) return true;
  if (!before_4_18 && !from_5_5 && words == 18) return true;
  if (from_5_5 && words == 20) return true;
  ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d",
         (std::to_string(Major) + "." + std::to_string(Minor)).c_str(), static_cast<int>(words));
  return false;
}

absl::StatusOr<KernelVersion> GeneKernelVersion(std::string_view release) {
  bool split_failed = false;
  auto kv = ParseRelease(release, &split_failed);
  if (split_failed) LogSplitFailure(release);
  return kv;
}

bool CheckKernelRelease(std::string_view release, size_t words) {
  auto kv = GeneKernelVersion(release);
  return kv.ok() && kv->Compare(words);
}

absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                                      std::string_view release, Stamp ts) {
  // The release is parsed once per listing; a release without a dot is
  // still logged for every line it rejects.
  bool split_failed = false;
  // A failure here is not returned: the loop then skips every line, and the caller gets an empty
  // list with an OK status.
  auto kv = ParseRelease(release, &split_failed);

  std::vector<DiskStats> out;
  std::vector<std::string_view> words;
  words.reserve(24);
  file::LineReader lines(text);
  while (auto line = lines.ReadLine()) {
    common::SplitFields(*line, words);
    // Tested before the release and the word count, so devices that have completed no read cause
    // no log lines.
    if (words.size() >= 4 && words[3] == "0") continue;
    if (!kv.ok()) {
      if (split_failed) LogSplitFailure(release);
      continue;
    }
    // Also guards the indexing below: an accepted line has at least 14 words, so words[0] to
    // words[13] exist, and empty or short lines end here.
    if (!kv->Compare(words.size())) continue;

    DiskStats d;
    auto major = common::ParseI64(words[0]);
    auto minor = common::ParseI64(words[1]);
    if (!major || !minor) {
      return absl::InvalidArgumentError("parse device number of line \"" + std::string(*line) +
                                        "\" failed");
    }
    d.Major = *major;
    d.Minor = *minor;
    // Copied because words only holds views into text, which the records may outlive.
    d.Device = std::string(words[2]);
    // Listed in column order: entry i receives words[3 + i], from words[3] for ReadRequests to
    // words[13] for MsecWeightedTotal. Reordering the entries would silently swap counters.
    uint64_t* counters[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                            &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                            &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    for (size_t i = 0; i < 11; ++i) {
      auto v = common::ParseU64(words[3 + i]);
      if (!v) {
        return absl::InvalidArgumentError("parse counter \"" + std::string(words[3 + i]) +
                                          "\" of device " + d.Device + " failed");
      }
      *counters[i] = *v;
    }
    d.TS = ts;
    out.push_back(std::move(d));
  }
  return out;
}

absl::StatusOr<std::vector<DiskStats>> ListDiskStats(std::string_view release, Stamp ts) {
  std::string path = ProcPath("diskstats");
  // Static so that the reader survives between calls, which is what lets its descriptor be reused;
  // it is never deleted.
  static auto* const diskstats_file = new file::RereadFile;  // read every second
  auto text = diskstats_file->Read(path);
  // A missing file gets a message naming the path; other read errors pass through unchanged.
  if (absl::IsNotFound(text.status())) return absl::NotFoundError(path + " not exists");
  if (!text.ok()) return text.status();
  return ParseDiskStats(*text, release, ts);
}

}  // namespace agent::sys
