/*
 * Gathers the figures of resend files from disk and renders them, or figures handed in by a
 * caller, as JSON. For the offline document, ResendDirs names the directories, ReadResendDir lists
 * and orders the numbered files, and ReadResendFile scans each of them in turn.
 * RenderResendDocument then works on the collected views alone and does no reading. A directory
 * that fails to read keeps its message in its own view, so the others are still shown.
 */
#include "cache/resend_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "cache/resend_codec.h"
#include "common/json.h"
#include "common/posix.h"
#include "message/metric_value.h"

namespace agent::cache {
namespace {

using Json = nlohmann::ordered_json;

// Adds one line (without its line feed) to `f`.
void AddLine(std::string_view line, MetricValue* scratch, ResendFile* f) {
  // Counted before any check, so an empty or undecodable line adds to the count but not to the
  // time-stamp range.
  ++f->lines;
  if (line.empty()) return;
  // The same message is reused for each line; clearing it keeps fields of the previous line from
  // showing through.
  scratch->Clear();
  if (ParseResendLine(line, scratch).ok()) f->AddTimestamp(scratch->timestamp());
}

Json FileJson(const ResendFile& f) {
  return Json{{"name", std::to_string(f.number)},
              {"bytes", f.bytes},
              {"lines", f.lines},
              {"first_timestamp", f.first_timestamp},
              {"last_timestamp", f.last_timestamp}};
}

Json ReplayJson(const ReplayPosition& r) {
  // File 0 becomes an empty string; another number is written as a string, in the same form as
  // "name" in the file list, so the two can be matched.
  return Json{{"phase", ReplayPhaseName(r.phase)},
              {"file", r.file == 0 ? std::string() : std::to_string(r.file)},
              {"offset", r.offset},
              {"lines", r.lines},
              {"next_attempt", r.next_attempt}};
}

}  // namespace

void ResendFile::AddTimestamp(int64_t ts) {
  if (ts == 0) return;
  // Zero doubles as "not set yet", so the first time stamp sets both ends. Stamps 50, 20, 70 give
  // first 50, 20, 20 and last 50, 50, 70.
  if (first_timestamp == 0 || ts < first_timestamp) first_timestamp = ts;
  if (last_timestamp == 0 || ts > last_timestamp) last_timestamp = ts;
}

std::string_view ReplayPhaseName(ReplayPhase phase) {
  switch (phase) {
    case ReplayPhase::kIdle:
      return "idle";
    case ReplayPhase::kSending:
      return "sending";
    case ReplayPhase::kPausing:
      return "pausing";
    case ReplayPhase::kRetrying:
      return "retrying";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new phase is not handled.
  return "idle";
}

std::vector<std::pair<std::string, std::string>> ResendDirs(const config::GlobalConfig& cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("main", cfg.Resender.Datadir);
  if (!cfg.Transfer.Gray.empty()) out.emplace_back("gray", cfg.Resender.Datadirgray);
  return out;
}

bool ParseResendFileName(std::string_view name, int64_t* n) {
  if (name.empty()) return false;
  // Checked up front because from_chars would accept a leading minus: "-5" is refused here.
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  // Twenty nines do not fit an int64; from_chars then reports out of range and leaves `n`
  // unwritten, so `n` counts only when the result is true.
  auto r = std::from_chars(name.data(), name.data() + name.size(), *n);
  return r.ec == std::errc() && r.ptr == name.data() + name.size();
}

absl::StatusOr<ResendFile> ReadResendFile(const std::string& path, int64_t number) {
  // Non-blocking, so that a pipe under a resend name cannot hold the caller.
  common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // Saved first, because building the message strings below may change errno.
    const int err = errno;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. It gets the same status as other
    // non-regular files, which ReadResendDir skips.
    if (err == ELOOP) return absl::FailedPreconditionError(path + ": not a regular file");
    return common::PosixError("open", path, err);
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the file checked is the file read even if the name
  // is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) return common::PosixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return absl::FailedPreconditionError(path + ": not a regular file");

  ResendFile f;
  f.number = number;
  MetricValue scratch;
  std::string pending;  // the start of a line not yet ended
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::PosixError("read", path, errno);
    if (n == 0) break;
    // Summed from the reads and not taken from st_size, so bytes and lines describe the same
    // content even if the file grows.
    f.bytes += n;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      // A line that lies within one chunk is parsed in place; only a split one is copied. Chunks
      // "ab\ncd" and "e\nf" give "ab" directly, "cde" through `pending`, and "f" after the loop.
      if (pending.empty()) {
        AddLine(chunk.substr(0, nl), &scratch, &f);
      } else {
        pending.append(chunk.substr(0, nl));
        AddLine(pending, &scratch, &f);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
  }
  if (!pending.empty()) AddLine(pending, &scratch, &f);
  return f;
}

absl::StatusOr<std::vector<ResendFile>> ReadResendDir(const std::string& dir) {
  std::vector<ResendFile> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return common::PosixError("open", dir, errno);
  }
  std::vector<int64_t> numbers;
  while (struct dirent* e = readdir(d)) {
    int64_t n;
    if (!ParseResendFileName(e->d_name, &n)) continue;
    // Some file systems do not report a type; those entries are kept, and the fstat in
    // ReadResendFile decides.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    numbers.push_back(n);
  }
  closedir(d);
  // readdir gives no useful order, and sorting numbers instead of names puts 9 before 10.
  std::sort(numbers.begin(), numbers.end());
  for (int64_t n : numbers) {
    absl::StatusOr<ResendFile> f = ReadResendFile(dir + "/" + std::to_string(n), n);
    // Gone since the listing (replayed), or not a regular file: not shown.
    if (absl::IsNotFound(f.status()) || absl::IsFailedPrecondition(f.status())) continue;
    // Any other failure gives up the whole directory instead of returning a partial list.
    if (!f.ok()) return f.status();
    out.push_back(*f);
  }
  return out;
}

std::string RenderResendDocument(const std::vector<ResendDirView>& dirs) {
  // The ordered JSON type keeps keys as inserted, so directories appear in the order of `dirs`.
  // Labels must differ, since a repeated one would replace the earlier entry.
  Json doc = Json::object();
  for (const ResendDirView& d : dirs) {
    Json files = Json::array();
    int64_t bytes = 0, lines = 0;
    for (const ResendFile& f : d.files) {
      files.push_back(FileJson(f));
      bytes += f.bytes;
      lines += f.lines;
    }
    Json dir = Json::object();
    dir["path"] = d.path;
    dir["files"] = std::move(files);
    dir["total_files"] = static_cast<int64_t>(d.files.size());
    dir["total_bytes"] = bytes;
    dir["total_lines"] = lines;
    dir["replay"] = d.replay ? ReplayJson(*d.replay) : Json(nullptr);
    if (!d.error.empty()) dir["error"] = d.error;
    doc[d.label] = std::move(dir);
  }
  return json::Dump(doc);
}

std::string OfflineResendDocument(const config::GlobalConfig& cfg) {
  std::vector<ResendDirView> views;
  for (const auto& [label, path] : ResendDirs(cfg)) {
    ResendDirView v;
    v.label = label;
    v.path = path;
    absl::StatusOr<std::vector<ResendFile>> files = ReadResendDir(path);
    if (files.ok()) {
      v.files = *std::move(files);
    } else {
      v.error = std::string(files.status().message());
    }
    views.push_back(std::move(v));
  }
  return RenderResendDocument(views);
}

}  // namespace agent::cache
