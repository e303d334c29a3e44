// What a resend directory holds, for operators: the figures of each file,
// the state of the directory's replay, and the one JSON document that shows
// them, rendered from the running buffer's memory (the /api/resend route) or
// from the files of a stopped agent (`agent -resend`). Plain records and pure
// functions, except ReadResendFile and ReadResendDir, which read the disk;
// all are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "config/config.h"

namespace agent::cache {

// One resend file. Each line feed ends a line, and a last line without its
// line feed counts as one too.
struct ResendFile {
  int64_t number = 0;  // the name: the Unix second the file was started
  int64_t bytes = 0;
  int64_t lines = 0;
  // Earliest and latest value time stamp (Unix seconds) among the lines
  // that decode; 0 when none carries one.
  int64_t first_timestamp = 0;
  int64_t last_timestamp = 0;

  // Widens the time-stamp range by `ts`; 0 (no time stamp) is ignored.
  void AddTimestamp(int64_t ts);
  // The oldest time stamp, or the file's start when no line has one.
  int64_t Oldest() const { return first_timestamp != 0 ? first_timestamp : number; }

  bool operator==(const ResendFile&) const = default;
};

// Where a directory's replay loop is.
enum class ReplayPhase {
  kIdle,      // no replayable file at the last scan; next_attempt is the next scan
  kSending,   // a batch is being sent (with its quick retries)
  kPausing,   // the paced pause after a delivered batch or file
  kRetrying,  // a batch failed; next_attempt is its next try
};

struct ReplayPosition {
  ReplayPhase phase = ReplayPhase::kIdle;
  int64_t file = 0;          // number of the file under replay; 0 for none
  int64_t offset = 0;        // bytes of that file delivered in this pass
  int64_t lines = 0;         // lines of that file delivered in this pass
  int64_t next_attempt = 0;  // Unix second of the next send or scan; 0 unknown

  bool operator==(const ReplayPosition&) const = default;
};

std::string_view ReplayPhaseName(ReplayPhase phase);

// One directory as the document shows it.
struct ResendDirView {
  std::string label;  // "main" or "gray"
  std::string path;
  std::vector<ResendFile> files;  // ascending by number
  // Absent when no replay loop runs for the directory (a stopped agent).
  std::optional<ReplayPosition> replay;
  std::string error;  // why the directory could not be read; empty when it could
};

// The resend directories the agent works on, as (label, path): "main"
// (resend.datadir) always, "gray" (resend.datadirgray) when a gray transfer
// service is configured (transfer.gray).
std::vector<std::pair<std::string, std::string>> ResendDirs(const config::GlobalConfig& cfg);

// Whether `name` is a resend file name (decimal digits fitting an int64);
// its number goes to `n`.
bool ParseResendFileName(std::string_view name, int64_t* n);

// The figures of one file, read whole.
absl::StatusOr<ResendFile> ReadResendFile(const std::string& path, int64_t number);

// Every resend file directly in `dir` (regular files with a resend name),
// ascending. A missing directory holds none.
absl::StatusOr<std::vector<ResendFile>> ReadResendDir(const std::string& dir);

// The document: one object keyed by label, each holding "path", "files"
// (name, bytes, lines, first_timestamp, last_timestamp), their totals and
// "replay" (null when absent), plus "error" when set.
std::string RenderResendDocument(const std::vector<ResendDirView>& dirs);

// The document of a stopped agent: the directories of `cfg` read from disk.
std::string OfflineResendDocument(const config::GlobalConfig& cfg);

}  // namespace agent::cache
