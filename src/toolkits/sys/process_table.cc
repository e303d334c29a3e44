#include "toolkits/sys/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/file/file.h"
#include "common/text_fields.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::sys {
namespace {

std::string PidPath(const std::string& root, int32_t pid, std::string_view rel) {
  std::string path = root;
  path += '/';
  path += std::to_string(pid);
  path += '/';
  path += rel;
  return path;
}

absl::StatusOr<PidStat> ParseStatOf(const std::string& root, int32_t pid, std::string_view text) {
  auto s = ParsePidStat(text);
  if (!s.ok()) {
    return absl::InvalidArgumentError(PidPath(root, pid, "stat") + ": " +
                                      std::string(s.status().message()));
  }
  return s;
}

// Reads the file `rel` of process `pid` through `root_fd`, the proc root
// `root` open as a folder. The files of a process are produced whole by the
// first read (stat and status) or read up to the size asked for (cmdline):
// a read that does not fill the buffer is the end of the file.
absl::StatusOr<std::string> ReadPidFile(int root_fd, const std::string& root, int32_t pid,
                                        const char* rel) {
  char name[48];
  std::snprintf(name, sizeof(name), "%d/%s", pid, rel);
  common::UniqueFd fd(::openat(root_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return common::PosixError("open", PidPath(root, pid, rel), errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::PosixError("read", PidPath(root, pid, rel), errno);
    }
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof(buf)) return out;
  }
}

struct Current {
  absl::Mutex mu;
  std::shared_ptr<ProcessTable> table ABSL_GUARDED_BY(mu);
};

Current& TheCurrent(int slot) {
  static auto* c = new Current[kTableSlots];
  return c[slot >= 0 && slot < kTableSlots ? slot : 0];
}

}  // namespace

ProcessTable::ProcessTable(std::string root, common::UniqueFd root_fd, std::vector<int32_t> pids,
                           absl::Time read_at)
    : root_(std::move(root)),
      root_fd_(std::move(root_fd)),
      pids_(std::move(pids)),
      read_at_(read_at) {}

absl::StatusOr<std::string> ProcessTable::ReadOf(size_t index, const char* rel) const {
  return ReadPidFile(root_fd_.get(), root_, pids_[index], rel);
}

absl::StatusOr<std::shared_ptr<ProcessTable>> ProcessTable::Read() {
  std::string root = ProcPath("");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const absl::Time now = absl::Now();
  common::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return common::PosixError("open", root, errno);
  std::vector<int32_t> pids;
  absl::Status listed = ForEachEntry(root, [&](const char* name) {
    if (auto v = common::ParseU64(name); v && *v <= INT32_MAX)
      pids.push_back(static_cast<int32_t>(*v));
  });
  if (!listed.ok()) return listed;
  return std::make_shared<ProcessTable>(std::move(root), std::move(root_fd), std::move(pids), now);
}

const std::vector<absl::StatusOr<PidStat>>& ProcessTable::Stats() {
  wanted_ |= kStatColumn;
  return LoadStats();
}

const std::vector<absl::StatusOr<PidStatus>>& ProcessTable::Statuses() {
  wanted_ |= kStatusColumn;
  return LoadStatuses();
}

const std::vector<absl::StatusOr<std::string>>& ProcessTable::CmdlineTexts() {
  wanted_ |= kCmdlineColumn;
  return LoadCmdlines();
}

void ProcessTable::ReadColumns(unsigned columns) {
  if (columns & kStatColumn) LoadStats();
  if (columns & kStatusColumn) LoadStatuses();
  if (columns & kCmdlineColumn) LoadCmdlines();
}

const std::vector<absl::StatusOr<PidStat>>& ProcessTable::LoadStats() {
  std::call_once(stats_once_, [this] {
    const absl::Time start = absl::Now();
    stats_.reserve(pids_.size());
    // StatOf reads the file while stats_read_ is unset.
    for (size_t i = 0; i < pids_.size(); ++i) stats_.push_back(StatOf(i));
    stats_at_ = start + (absl::Now() - start) / 2;
    stats_read_ = true;
  });
  return stats_;
}

absl::Time ProcessTable::StatsReadAt() {
  Stats();
  return stats_at_;
}

absl::StatusOr<PidStat> ProcessTable::StatOf(size_t index) {
  if (stats_read_) return stats_[index];
  auto text = ReadOf(index, "stat");
  if (!text.ok()) return text.status();
  return ParseStatOf(root_, pids_[index], *text);
}

const std::vector<absl::StatusOr<std::string>>& ProcessTable::BareNames() {
  const auto& cmdlines = LoadCmdlines();
  std::call_once(names_once_, [this, &cmdlines] {
    const bool from_stats = stats_read_;
    names_.reserve(pids_.size());
    for (size_t i = 0; i < pids_.size(); ++i) {
      if (!cmdlines[i].ok()) {
        names_.push_back(cmdlines[i].status());
      } else if (cmdlines[i]->find_first_not_of('\0') != std::string::npos) {
        names_.emplace_back(std::string());
      } else if (from_stats) {
        if (stats_[i].ok()) {
          names_.emplace_back(stats_[i]->Comm);
        } else {
          names_.push_back(stats_[i].status());
        }
      } else {
        auto text = ReadOf(i, "comm");
        if (text.ok() && !text->empty() && text->back() == '\n') text->pop_back();
        names_.push_back(std::move(text));
      }
    }
  });
  return names_;
}

const std::vector<absl::StatusOr<PidStatus>>& ProcessTable::LoadStatuses() {
  std::call_once(statuses_once_, [this] {
    statuses_.reserve(pids_.size());
    // StatusOf reads the file while statuses_read_ is unset.
    for (size_t i = 0; i < pids_.size(); ++i) statuses_.push_back(StatusOf(i));
    statuses_read_ = true;
  });
  return statuses_;
}

absl::StatusOr<PidStatus> ProcessTable::StatusOf(size_t index) {
  if (statuses_read_) return statuses_[index];
  auto text = ReadOf(index, "status");
  if (!text.ok()) return text.status();
  return ParsePidStatus(*text);
}

const std::vector<absl::StatusOr<std::string>>& ProcessTable::LoadCmdlines() {
  std::call_once(cmdlines_once_, [this] {
    // Stat records read already tell the kernel threads, whose command line
    // is empty: most of the processes of an idle host.
    const bool kinds = stats_read_;
    cmdlines_.reserve(pids_.size());
    for (size_t i = 0; i < pids_.size(); ++i) {
      if (kinds && stats_[i].ok() && (stats_[i]->Flags & common::kKernelThreadFlag) != 0) {
        cmdlines_.emplace_back(std::string());
        continue;
      }
      cmdlines_.push_back(ReadOf(i, "cmdline"));
    }
  });
  return cmdlines_;
}

absl::StatusOr<std::shared_ptr<ProcessTable>> CurrentProcessTable(absl::Duration max_age,
                                                                  int slot) {
  Current& c = TheCurrent(slot);
  absl::MutexLock lock(&c.mu);
  std::string root = ProcPath("");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (c.table != nullptr && c.table->Root() == root) {
    const absl::Duration age = absl::Now() - c.table->ReadAt();
    if (age >= absl::ZeroDuration() && age < max_age) return c.table;
  }
  auto fresh = ProcessTable::Read();
  if (!fresh.ok()) return fresh.status();
  // What the last table's users asked for is read with the listing, so a
  // user late in the cycle sees the processes as they were listed.
  if (c.table != nullptr && c.table->Root() == root) (*fresh)->ReadColumns(c.table->Wanted());
  c.table = *fresh;
  return c.table;
}

absl::StatusOr<Process> ProcessPercentThread(ProcessTable& table) {
  auto pid_max_text = file::ToTrimString(ProcPath("sys/kernel/pid_max"));
  if (!pid_max_text.ok()) return pid_max_text.status();
  auto pid_max = common::ParseDouble(*pid_max_text);
  if (!pid_max || !(*pid_max > 0)) {
    return absl::InvalidArgumentError("pid_max \"" + *pid_max_text + "\" is not a positive number");
  }
  const auto& stats = table.Stats();
  double count = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!stats[i].ok()) {
      // The process ended after the proc root was listed: no threads now.
      struct stat sb;
      const std::string dir = PidPath(table.Root(), table.Pids()[i], "");
      if (absl::IsNotFound(stats[i].status()) && ::stat(dir.c_str(), &sb) != 0 && errno == ENOENT) {
        continue;
      }
      ERRORF("[sys][ProcessPercentThread] read file %s error",
             PidPath(table.Root(), table.Pids()[i], "stat").c_str());
      return stats[i].status();
    }
    count += static_cast<double>(std::max<int64_t>(stats[i]->NumThreads, 0));
  }
  Process p;
  p.Count = count;
  p.UsedPercent = p.Count * 100 / *pid_max;
  return p;
}

}  // namespace agent::sys
