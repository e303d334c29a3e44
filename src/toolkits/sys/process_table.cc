#include "toolkits/sys/process_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

absl::StatusOr<PidStat> ParseStatAt(const std::string& path, std::string_view text) {
  auto s = ParsePidStat(text);
  if (!s.ok()) return absl::InvalidArgumentError(path + ": " + std::string(s.status().message()));
  return s;
}

// Reads `rel` of every process of `pids` under `root` through `parse`.
template <typename T, typename Parse>
void ReadAll(const std::string& root, const std::vector<int32_t>& pids, std::string_view rel,
             Parse parse, std::vector<absl::StatusOr<T>>* out) {
  out->reserve(pids.size());
  for (int32_t pid : pids) {
    const std::string path = PidPath(root, pid, rel);
    auto text = file::ToString(path);
    if (!text.ok()) {
      out->push_back(text.status());
      continue;
    }
    out->push_back(parse(path, std::move(*text)));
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

ProcessTable::ProcessTable(std::string root, std::vector<int32_t> pids, absl::Time read_at)
    : root_(std::move(root)), pids_(std::move(pids)), read_at_(read_at) {}

absl::StatusOr<std::shared_ptr<ProcessTable>> ProcessTable::Read() {
  std::string root = ProcPath("");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const absl::Time now = absl::Now();
  std::vector<int32_t> pids;
  absl::Status listed = ForEachEntry(root, [&](const char* name) {
    if (auto v = common::ParseU64(name); v && *v <= INT32_MAX)
      pids.push_back(static_cast<int32_t>(*v));
  });
  if (!listed.ok()) return listed;
  return std::make_shared<ProcessTable>(std::move(root), std::move(pids), now);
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

const std::vector<absl::StatusOr<ProcessTable::Tasks>>& ProcessTable::TaskEntries() {
  wanted_ |= kTaskColumn;
  return LoadTasks();
}

void ProcessTable::ReadColumns(unsigned columns) {
  if (columns & kStatColumn) LoadStats();
  if (columns & kStatusColumn) LoadStatuses();
  if (columns & kCmdlineColumn) LoadCmdlines();
  if (columns & kTaskColumn) LoadTasks();
}

const std::vector<absl::StatusOr<PidStat>>& ProcessTable::LoadStats() {
  std::call_once(stats_once_, [this] {
    const absl::Time start = absl::Now();
    ReadAll(
        root_, pids_, "stat",
        [](const std::string& path, std::string text) { return ParseStatAt(path, text); }, &stats_);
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
  const std::string path = PidPath(root_, pids_[index], "stat");
  auto text = file::ToString(path);
  if (!text.ok()) return text.status();
  return ParseStatAt(path, *text);
}

const std::vector<absl::StatusOr<PidStatus>>& ProcessTable::LoadStatuses() {
  std::call_once(statuses_once_, [this] {
    ReadAll(
        root_, pids_, "status",
        [](const std::string&, std::string text) { return ParsePidStatus(text); }, &statuses_);
    statuses_read_ = true;
  });
  return statuses_;
}

absl::StatusOr<PidStatus> ProcessTable::StatusOf(size_t index) {
  if (statuses_read_) return statuses_[index];
  auto text = file::ToString(PidPath(root_, pids_[index], "status"));
  if (!text.ok()) return text.status();
  return ParsePidStatus(*text);
}

const std::vector<absl::StatusOr<std::string>>& ProcessTable::LoadCmdlines() {
  std::call_once(cmdlines_once_, [this] {
    ReadAll(
        root_, pids_, "cmdline",
        [](const std::string&, std::string text) -> absl::StatusOr<std::string> { return text; },
        &cmdlines_);
  });
  return cmdlines_;
}

const std::vector<absl::StatusOr<ProcessTable::Tasks>>& ProcessTable::LoadTasks() {
  std::call_once(tasks_once_, [this] {
    tasks_.reserve(pids_.size());
    for (int32_t pid : pids_) {
      Tasks t;
      absl::Status st = ForEachEntry(PidPath(root_, pid, "task/"), [&](const char* name) {
        if (name[0] == '\0') t.Unnamed = true;
        if (name[0] >= '0' && name[0] <= '9') t.Names.emplace_back(name);
      });
      if (st.ok()) {
        tasks_.push_back(std::move(t));
      } else {
        tasks_.push_back(st);
      }
    }
  });
  return tasks_;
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
  const auto& tasks = table.TaskEntries();
  std::vector<std::string_view> threads;
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string task = PidPath(table.Root(), table.Pids()[i], "task/");
    if (!tasks[i].ok()) {
      // The process ended after the proc root was listed: no threads now.
      struct stat sb;
      const std::string dir = PidPath(table.Root(), table.Pids()[i], "");
      if (absl::IsNotFound(tasks[i].status()) && ::stat(dir.c_str(), &sb) != 0 && errno == ENOENT) {
        continue;
      }
      ERRORF("[sys][ProcessPercentThread] read file %s error", task.c_str());
      return tasks[i].status();
    }
    if (tasks[i]->Unnamed) {
      ERRORF("[sys][ProcessPercentThread] fileList error in %s", task.c_str());
      return absl::InvalidArgumentError("task entry without a name in " + task);
    }
    for (const std::string& name : tasks[i]->Names) threads.push_back(name);
  }
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
  Process p;
  p.Count = static_cast<double>(threads.size());
  p.UsedPercent = p.Count * 100 / *pid_max;
  return p;
}

}  // namespace agent::sys
