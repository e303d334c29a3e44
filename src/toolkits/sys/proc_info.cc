#include "toolkits/sys/proc_info.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/status/status.h"
#include "common/file/file.h"
#include "common/posix.h"
#include "common/status_macros.h"
#include "common/text_fields.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::sys {
namespace {

using common::PosixError;

std::string PidPath(int32_t pid, std::string_view rel) {
  return ProcPath(std::to_string(pid) + "/" + std::string(rel));
}

// The numbers of one "key: value" line of the status file.
template <typename T>
void SetIfParsed(std::string_view value, T* out) {
  if constexpr (std::is_signed_v<T>) {
    if (auto v = common::ParseI64(value)) *out = static_cast<T>(*v);
  } else {
    if (auto v = common::ParseU64(value)) *out = static_cast<T>(*v);
  }
}

}  // namespace

absl::Status ForEachEntry(const std::string& path, absl::FunctionRef<void(const char*)> f) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return PosixError("open", path, errno);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    f(static_cast<const char*>(e->d_name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return PosixError("readdirent", path, err);
  return absl::OkStatus();
}

absl::StatusOr<PidStat> ReadPidStat(int32_t pid) {
  const std::string path = PidPath(pid, "stat");
  ASSIGN_OR_RETURN(std::string text, file::ToString(path));
  auto s = ParsePidStat(text);
  if (!s.ok()) return absl::InvalidArgumentError(path + ": " + std::string(s.status().message()));
  return s;
}

absl::StatusOr<uint64_t> BootTimeSeconds() { return common::ReadBootTime(ProcPath("stat")); }

absl::StatusOr<PidStatus> ParsePidStatus(std::string_view text) {
  PidStatus s;
  file::LineReader lines(text);
  while (auto line = lines.ReadLine()) {
    size_t colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line->substr(0, colon);
    std::string_view value = common::TrimSpace(line->substr(colon + 1));
    if (key == "Name") {
      s.HasName = true;
      s.Name = std::string(value);
    } else if (key == "State") {
      s.State = std::string(value);
    } else if (key == "PPid") {
      SetIfParsed(value, &s.PPid);
    } else if (key == "Uid") {
      std::vector<std::string_view> words;
      common::SplitFields(value, words);
      if (words.size() >= 2) {
        s.HasUid = true;
        SetIfParsed(words[1], &s.Uid);
      }
    } else if (key == "Threads") {
      SetIfParsed(value, &s.Threads);
    } else if (key == "VmRSS") {
      std::vector<std::string_view> words;
      common::SplitFields(value, words);
      if (!words.empty()) SetIfParsed(words[0], &s.VmRSSKiB);
    }
  }
  return s;
}

absl::StatusOr<PidStatus> ReadPidStatus(int32_t pid) {
  ASSIGN_OR_RETURN(std::string text, file::ToString(PidPath(pid, "status")));
  return ParsePidStatus(text);
}

absl::StatusOr<std::vector<int32_t>> Pids() {
  std::vector<int32_t> out;
  RETURN_IF_ERROR(ForEachEntry(ProcPath(""), [&](const char* name) {
    // Names such as "self" do not parse and are dropped; the bound is checked before the cast so
    // that no id is narrowed to a wrong one.
    if (auto v = common::ParseU64(name); v && *v <= INT32_MAX)
      out.push_back(static_cast<int32_t>(*v));
  }));
  return out;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> out;
  // The arguments end with a NUL each; a process that rewrote its command
  // line may leave the last one unterminated.
  while (!text.empty()) {
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) nul = text.size();
    out.emplace_back(text.substr(0, nul));
    // The minimum matters for an unterminated last argument: for "-l" nul is 2, and removing 3 of
    // 2 bytes would be undefined.
    text.remove_prefix(std::min(nul + 1, text.size()));
  }
  return out;
}

absl::StatusOr<std::vector<std::string>> Cmdline(int32_t pid) {
  ASSIGN_OR_RETURN(std::string text, file::ToString(PidPath(pid, "cmdline")));
  return ParseCmdline(text);
}

absl::StatusOr<int64_t> NumFDs(int32_t pid) {
  int64_t n = 0;
  RETURN_IF_ERROR(ForEachEntry(PidPath(pid, "fd"), [&](const char*) { ++n; }));
  return n;
}

absl::StatusOr<int64_t> CreateTimeMillis(int32_t pid) {
  ASSIGN_OR_RETURN(PidStat s, ReadPidStat(pid));
  ASSIGN_OR_RETURN(uint64_t btime, BootTimeSeconds());
  const int64_t ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps the milliseconds: with btime 1700000000, StartTime 12345 and
  // 100 ticks a second the result is 1700000123450.
  return static_cast<int64_t>(btime) * 1000 + static_cast<int64_t>(s.StartTime) * 1000 / ticks;
}

absl::StatusOr<uint64_t> RssBytes(int32_t pid) {
  ASSIGN_OR_RETURN(PidStat s, ReadPidStat(pid));
  // A negative page count is raised to 0 first, since the unsigned cast would turn it into a huge
  // size.
  return static_cast<uint64_t>(std::max<int64_t>(s.Rss, 0)) *
         static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

absl::StatusOr<double> CpuSeconds(int32_t pid) {
  ASSIGN_OR_RETURN(PidStat s, ReadPidStat(pid));
  return static_cast<double>(s.Utime + s.Stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace agent::sys
