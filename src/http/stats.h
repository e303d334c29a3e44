// The runtime statistics document served on "/api/stats": the transport,
// scheduler and push counters, the pool addresses, the plug-in tables and the
// agent's own process figures read from /proc/self. Every function may be
// called from any thread; each call of setStatsuntime builds a document of
// its own under the statistics lock.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::http {

// The plug-in statistics tables (plug-in name -> value), each read under its
// own lock. Nothing writes them, so they are always empty.
std::map<std::string, int64_t> GetCurrentLatencyMap();
std::map<std::string, int64_t> GetMaxLantencyMap();
std::map<std::string, int64_t> GetFailedNumMap();

// Suffix of every key of the document.
inline constexpr char kStatsLabel[] = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Every figure of the document, read once.
struct StatsInput {
  int64_t transfer_create = 0;
  std::map<std::string, int64_t> transfer_nums;
  std::map<std::string, std::vector<std::string>> transfer_times;
  int64_t hbs_create = 0;
  std::map<std::string, int64_t> hbs_nums;
  std::map<std::string, std::vector<std::string>> hbs_times;
  int64_t buildin_data = 0;
  int64_t buildin_current_latency = 0;
  int64_t buildin_max_latency = 0;
  std::map<std::string, int64_t> plugin_current_latency;
  std::map<std::string, int64_t> plugin_max_latency;
  std::map<std::string, int64_t> plugin_failed;
  int64_t plugin_data = 0;
  int64_t transfer_success = 0;
  int64_t retry = 0;
  int64_t gray_retry = 0;
  int64_t unmarshal_failed = 0;
  int64_t thirdpart_success = 0;
  int64_t thirdpart_failed = 0;
  int64_t thirdpart_invalid = 0;
  int64_t thirdpart_current_latency = 0;
  int64_t thirdpart_max_latency = 0;
  int64_t thirdpart_gray_success = 0;
  int64_t thirdpart_gray_current_latency = 0;
  int64_t thirdpart_gray_max_latency = 0;
  int64_t thirdpart_gray_failed = 0;
  int64_t thirdpart_gray_invalid = 0;
  int64_t transfer_current_latency = 0;
  int64_t transfer_max_latency = 0;
  int64_t lost_values = 0;
  int64_t last_upload_time = 0;
  std::optional<int64_t> mem_mib;
  std::optional<double> cpu_percent;
  int64_t tasks = 1;
  std::optional<std::string> start_time;  // already rendered
};

// The eight sections from `in`, in their fixed order. Pure.
nlohmann::ordered_json BuildStats(const StatsInput& in);

// The agent's own process, read from `proc_self` (normally "/proc/self")
// and `proc_stat` ("/proc/stat", for the boot time).
struct SelfFigures {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // since boot
  int64_t rss_pages = 0;
  int64_t threads = 0;
};

// Fields of /proc/<pid>/stat (utime, stime, starttime, num_threads) and
// statm (resident pages); the command name may hold blanks and parentheses.
absl::StatusOr<SelfFigures> ParseSelfStat(std::string_view stat, std::string_view statm);
// "btime" of /proc/stat.
absl::StatusOr<int64_t> ParseBootTime(std::string_view proc_stat);

// Creation time in Unix milliseconds, CPU percentage of one CPU since the
// start at `now_ms`, resident memory in MiB. `ticks`: clock ticks per second.
int64_t CreateTimeMs(const SelfFigures& f, int64_t btime, int64_t ticks);
double CpuPercent(const SelfFigures& f, int64_t btime, int64_t ticks, int64_t now_ms);
int64_t MemMib(const SelfFigures& f, int64_t page_size);

// A time in Unix seconds as a JSON time value in the local zone:
// "2026-12-15T13:30:04+08:00" ("Z" for a zero offset).
std::string RenderTimeValue(int64_t unix_s);

// The agent's own figures; errors when /proc cannot be read.
absl::StatusOr<double> GetCPUPercent();
absl::StatusOr<int64_t> GetMemUsage();
absl::StatusOr<int64_t> GetCreateTime();  // Unix milliseconds

// Builds the document from the live counters (under the statistics lock).
nlohmann::ordered_json setStatsuntime();

// setStatsuntime rendered as compact JSON.
std::string StatsJson();

}  // namespace agent::http
