/*
 * Gathers counters, connection tables, plug-in tables and the process's own figures from /proc
 * into one JSON document and renders it as text. StatsJson calls setStatsuntime, which fills a
 * StatsInput under a lock and hands it to BuildStats; BuildStats works from its argument alone, so
 * the shape of the document is kept apart from where the values come from. The process figures
 * come from ReadSelf as raw ticks and pages, and small arithmetic helpers turn them into percent,
 * MiB and times. When /proc can't be read, the members that depend on it are left out and the rest
 * of the document is still built.
 */
#include "http/stats.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/file/file.h"
#include "common/json.h"
#include "common/text_fields.h"
#include "define/counters.h"
#include "rpc/grpc_cache.h"
#include "toolkits/sys/proc_info.h"

namespace agent::http {

namespace {

using Json = nlohmann::ordered_json;

// One plug-in table with its lock.
struct PluginTable {
  absl::Mutex mu;
  std::map<std::string, int64_t> values ABSL_GUARDED_BY(mu);

  // Returns the map by value, so the caller can walk it after the lock is released.
  std::map<std::string, int64_t> Copy() {
    absl::ReaderMutexLock lock(&mu);
    return values;
  }
};

// The table is allocated once on first use and never freed, so a thread still running at process
// exit can't touch a destroyed mutex or map. The two tables below do the same.
PluginTable& PluginLatencyMap() {
  static auto* t = new PluginTable;
  return *t;
}
PluginTable& PluginMaxLatencyMap() {
  static auto* t = new PluginTable;
  return *t;
}
PluginTable& PluginFailedLatencyMap() {
  static auto* t = new PluginTable;
  return *t;
}

// Held while a document is built.
ABSL_CONST_INIT absl::Mutex stats_mu(absl::kConstInit);

// Appends the shared label to a member name. The group names in BuildStats, such as "data", go
// without it.
std::string Key(const char* name) { return std::string(name) + kStatsLabel; }

// Starting from Json::object() makes an empty map come out as {} rather than null. The map is
// walked in key order and ordered_json keeps insertion order, so the names come out sorted.
Json AsObject(const std::map<std::string, int64_t>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

Json AsObject(const std::map<std::string, std::vector<std::string>>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// The words of `s` between runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  common::SplitFields(s, out);
  return out;
}

// True only when the whole of `s` is one number in range: "12kB", "" and " 12" all fail. `*out`
// can be written even on failure, as "12kB" stores 12, so use it only after a true result.
template <typename T>
bool ParseNumber(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Wall-clock time since the epoch, because CpuPercent subtracts a start time that is also counted
// from the epoch. A steady clock has another origin and would not fit.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One reading of the process: start_ticks in `figures` counts from boot, and `btime` is the boot
// time in epoch seconds, so both are needed to place the start on the calendar.
struct SelfRead {
  SelfFigures figures;
  int64_t btime = 0;
};

// All or nothing: the first file that can't be read or parsed ends the call with its error, so
// callers never see a half-filled reading.
absl::StatusOr<SelfRead> ReadSelf() {
  auto stat = file::ToString("/proc/self/stat");
  if (!stat.ok()) return stat.status();
  auto statm = file::ToString("/proc/self/statm");
  if (!statm.ok()) return statm.status();
  auto figures = ParseSelfStat(*stat, *statm);
  if (!figures.ok()) return figures.status();
  auto proc_stat = file::ToString("/proc/stat");
  if (!proc_stat.ok()) return proc_stat.status();
  auto btime = ParseBootTime(*proc_stat);
  if (!btime.ok()) return btime.status();
  return SelfRead{*figures, *btime};
}

// Clock ticks per second. The fallback keeps the result above zero, which matters because
// CreateTimeMs does an integer division by it.
int64_t Ticks() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

// Counts the threads of this process, one directory entry each. The error_code overloads keep the
// iterator from throwing; if the directory can't be opened the loop doesn't run and the answer is
// 1, since the calling thread exists.
int64_t CountTasks() {
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n > 0 ? n : 1;
}

}  // namespace

std::map<std::string, int64_t> GetCurrentLatencyMap() { return PluginLatencyMap().Copy(); }
std::map<std::string, int64_t> GetMaxLantencyMap() { return PluginMaxLatencyMap().Copy(); }
std::map<std::string, int64_t> GetFailedNumMap() { return PluginFailedLatencyMap().Copy(); }

// ordered_json keeps its members in a vector, so adding a group to `doc` can move the earlier ones
// and leave references to them dangling. Finish with each group's reference before the next
// doc[...] line. The order of the statements is also the order of the output.
Json BuildStats(const StatsInput& in) {
  Json doc = Json::object();
  Json& t = doc["transferconninfo"] = Json::object();
  t[Key("telvar3.create.grpc.transfer.connections")] = in.transfer_create;
  t[Key("telvar3.current.grpc.transfer.connections.num")] = AsObject(in.transfer_nums);
  t[Key("telvar3.current.grpc.transfer.connections.time")] = AsObject(in.transfer_times);

  Json& h = doc["hbsconninfo"] = Json::object();
  h[Key("telvar3.create.grpc.hbs.connections")] = in.hbs_create;
  h[Key("telvar3.current.grpc.hbs.connections.num")] = AsObject(in.hbs_nums);
  h[Key("telvar3.current.grpc.hbs.connections.time")] = AsObject(in.hbs_times);

  Json& b = doc["buildin"] = Json::object();
  b[Key("telvar3.collect.build.in.data")] = in.buildin_data;
  b[Key("telvar3.collect.build.current.latency")] = in.buildin_current_latency;
  b[Key("telvar3.collect.build.max.latency")] = in.buildin_max_latency;

  Json& p = doc["plugin"] = Json::object();
  p[Key("telvar3.collect.plugin.current.latency")] = AsObject(in.plugin_current_latency);
  p[Key("telvar3.collect.plugin.max.latency")] = AsObject(in.plugin_max_latency);
  p[Key("telvar3.collect.plugin.failed.num")] = AsObject(in.plugin_failed);

  Json& d = doc["data"] = Json::object();
  // With 100 built-in and 20 plug-in values the total is 120; 115 sent successfully then gives 5.0
  // as failed. The figure is an absolute difference, so it is never negative.
  const int64_t total = in.buildin_data + in.plugin_data;
  d[Key("telvar3.collect.total.data")] = total;
  d[Key("telvar3.collect.success.data")] = in.transfer_success;
  // A float, as the document has always carried it.
  d[Key("telvar3.collect.failed.data")] =
      std::abs(static_cast<double>(total) - static_cast<double>(in.transfer_success));
  d[Key("telvar3.collect.plugin.data")] = in.plugin_data;
  d[Key("telvar3.retry.request")] = in.retry;
  d[Key("telvar3.gray.retry.request")] = in.gray_retry;
  d[Key("telvar3.fill.point.unmarshall.failed.nums")] = in.unmarshal_failed;

  Json& tp = doc["thirdpart"] = Json::object();
  tp[Key("telvar3.thirdpart.success.data")] = in.thirdpart_success;
  tp[Key("telvar3.thirdpart.failed.req")] = in.thirdpart_failed;
  tp[Key("telvar3.thirdpart.invalid.points")] = in.thirdpart_invalid;
  tp[Key("telvar3.thirdpart.transfer.current.latency")] = in.thirdpart_current_latency;
  tp[Key("telvar3.thirdpart.transfer.max.latency")] = in.thirdpart_max_latency;
  tp[Key("telvar3.thirdpart.gray.success.data")] = in.thirdpart_gray_success;
  tp[Key("telvar3.thirdpart.gray.transfer.current.latency")] = in.thirdpart_gray_current_latency;
  tp[Key("telvar3.thirdpart.gray.transfer.max.latency")] = in.thirdpart_gray_max_latency;
  tp[Key("telvar3.thirdpart.gray.failed.req")] = in.thirdpart_gray_failed;
  tp[Key("telvar3.thirdpart.gray.invalid.points")] = in.thirdpart_gray_invalid;

  Json& tr = doc["transfer"] = Json::object();
  tr[Key("telvar3.collect.transfer.current.latency")] = in.transfer_current_latency;
  tr[Key("telvar3.collect.transfer.max.latency")] = in.transfer_max_latency;
  // Values the agent could neither send nor keep (LostValueNum).
  tr[Key("telvar3.collect.transfer.lost.data")] = in.lost_values;

  Json& pr = doc["proc"] = Json::object();
  pr[Key("telvar3.collect.LastUploadTime")] = in.last_upload_time;
  // Memory, CPU and start time are optional: without a value the member is absent, not null or 0.
  if (in.mem_mib) pr[Key("telvar3.collect.memUsage(m)")] = *in.mem_mib;
  if (in.cpu_percent) {
    // Rounds to two decimals by way of text and back, so 12.3456 becomes the number 12.35 and not
    // a string.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2f", *in.cpu_percent);
    pr[Key("telvar3.collect.cpuPercent")] = std::strtod(buf, nullptr);
  }
  pr[Key("telvar3.collect.goroutines")] = in.tasks > 0 ? in.tasks : 1;
  if (in.start_time) pr[Key("telvar3.collect.startTime")] = *in.start_time;
  return doc;
}

// Times stay in clock ticks and memory in pages; the helpers below convert them. The resident size
// is the second field of statm, so "5000 1200 300" gives 1200 pages, and a line with fewer than
// two fields is an error.
absl::StatusOr<SelfFigures> ParseSelfStat(std::string_view stat, std::string_view statm) {
  auto pid_stat = sys::ParsePidStat(stat);
  if (!pid_stat.ok()) return pid_stat.status();
  SelfFigures out;
  out.utime_ticks = pid_stat->Utime;
  out.stime_ticks = pid_stat->Stime;
  out.threads = pid_stat->NumThreads;
  out.start_ticks = pid_stat->StartTime;
  std::vector<std::string_view> m = Fields(statm);
  if (m.size() < 2 || !ParseNumber(m[1], &out.rss_pages)) {
    return absl::InvalidArgumentError("statm: bad resident size");
  }
  return out;
}

absl::StatusOr<int64_t> ParseBootTime(std::string_view proc_stat) {
  auto btime = sys::ParseBootTime(proc_stat);
  if (!btime.ok()) return btime.status();
  return static_cast<int64_t>(*btime);
}

// Start of the process in epoch milliseconds. Multiplying before dividing keeps the fraction of a
// second: 250 ticks at 100 per second add 2500 ms, where dividing first would give 2000. `ticks`
// must not be zero.
int64_t CreateTimeMs(const SelfFigures& f, int64_t btime, int64_t ticks) {
  return btime * 1000 + static_cast<int64_t>(f.start_ticks) * 1000 / ticks;
}

// Average over the whole life of the process, not the load since the last call. 300 user and 100
// system ticks at 100 per second are 4 s of CPU; over 50 s that is 8. Several busy threads can
// take it above 100.
double CpuPercent(const SelfFigures& f, int64_t btime, int64_t ticks, int64_t now_ms) {
  const double cpu_s = static_cast<double>(f.utime_ticks + f.stime_ticks) / ticks;
  const double elapsed_s = static_cast<double>(now_ms - CreateTimeMs(f, btime, ticks)) / 1000;
  // Covers a start time equal to now or, after the wall clock was set back, later than now; the
  // division would otherwise give infinity or a negative percentage.
  if (elapsed_s <= 0) return 0;
  return 100 * cpu_s / elapsed_s;
}

// The shift divides by 1 MiB and rounds down: 1200 pages of 4096 bytes are 4915200 bytes, shown as
// 4. Less than 1 MiB shows as 0.
int64_t MemMib(const SelfFigures& f, int64_t page_size) { return (f.rss_pages * page_size) >> 20; }

// Formats the time in the process's local zone with its offset from UTC. At +05:30, 0 becomes
// "1970-01-01T05:30:00+05:30"; a zero offset is written "Z".
std::string RenderTimeValue(int64_t unix_s) {
  const time_t t = static_cast<time_t>(unix_s);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[48];
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken first and the offset made positive, so that hours and minutes don't carry a
  // minus of their own: -12600 s becomes "-03:30".
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

// This and the two getters below each read /proc afresh, so figures from separate calls belong to
// slightly different moments.
absl::StatusOr<double> GetCPUPercent() {
  auto self = ReadSelf();
  if (!self.ok()) return self.status();
  return CpuPercent(self->figures, self->btime, Ticks(), NowMs());
}

absl::StatusOr<int64_t> GetMemUsage() {
  auto self = ReadSelf();
  if (!self.ok()) return self.status();
  return MemMib(self->figures, ::sysconf(_SC_PAGESIZE));
}

absl::StatusOr<int64_t> GetCreateTime() {
  auto self = ReadSelf();
  if (!self.ok()) return self.status();
  return CreateTimeMs(self->figures, self->btime, Ticks());
}

// Collects the current values and returns the finished document. The lock lets one build run at a
// time but doesn't freeze the counters: each is loaded on its own, so the document is not a
// snapshot of a single instant. The plug-in table locks are taken while this one is held, so code
// holding a table lock must not call in here.
Json setStatsuntime() {
  absl::MutexLock lock(&stats_mu);
  StatsInput in;
  in.transfer_create = counters::TransferCreateGrpcConnections.load();
  in.transfer_nums = rpc::GGrpcCache().GetConnNums();
  in.transfer_times = rpc::GGrpcCache().GetConnInfo();
  in.hbs_create = counters::HbsCreateGrpcConnections.load();
  in.hbs_nums = rpc::HbsGrpcCache().GetConnNums();
  in.hbs_times = rpc::HbsGrpcCache().GetConnInfo();
  in.buildin_data = counters::BuiltInProcesNum.load();
  in.buildin_current_latency = counters::BuiltInCurrentLatency.load();
  in.buildin_max_latency = counters::BuiltInMaxLatency.load();
  in.plugin_current_latency = GetCurrentLatencyMap();
  in.plugin_max_latency = GetMaxLantencyMap();
  in.plugin_failed = GetFailedNumMap();
  in.plugin_data = counters::PluginProcesNum.load();
  in.transfer_success = counters::TransferSuccessNum.load();
  in.retry = counters::TransferRetryNum.load();
  in.gray_retry = counters::TransferGrayRetryNum.load();
  in.unmarshal_failed = counters::UnmarshalFailedNum.load();
  in.thirdpart_success = counters::ThirdPartSuccessNum.load();
  in.thirdpart_failed = counters::ThirdPartFailedNum.load();
  in.thirdpart_invalid = counters::ThirdPartInvalidPoints.load();
  in.thirdpart_current_latency = counters::ThirdPartCurrentLatency.load();
  in.thirdpart_max_latency = counters::ThirdPartMaxLatency.load();
  in.thirdpart_gray_success = counters::ThirdPartGraySuccessNum.load();
  in.thirdpart_gray_current_latency = counters::ThirdPartGrayCurrentLatency.load();
  in.thirdpart_gray_max_latency = counters::ThirdPartGrayMaxLatency.load();
  in.thirdpart_gray_failed = counters::ThirdPartGrayFailedNum.load();
  in.thirdpart_gray_invalid = counters::ThirdPartGrayInvalidPoints.load();
  in.transfer_current_latency = counters::TransferCurrentLatency.load();
  in.transfer_max_latency = counters::TransferMaxLatency.load();
  in.lost_values = counters::LostValueNum.load();
  in.last_upload_time = counters::LastUploadTime.load();
  // One reading serves all three figures, so they agree with each other. A failure isn't reported;
  // the three values stay unset and BuildStats leaves them out.
  if (auto self = ReadSelf(); self.ok()) {
    const int64_t ticks = Ticks();
    in.mem_mib = MemMib(self->figures, ::sysconf(_SC_PAGESIZE));
    in.cpu_percent = CpuPercent(self->figures, self->btime, ticks, NowMs());
    // RenderTimeValue takes seconds, so the milliseconds are cut off: 1700000002500 becomes
    // 1700000002.
    in.start_time = RenderTimeValue(CreateTimeMs(self->figures, self->btime, ticks) / 1000);
  }
  // Outside the block above, so the thread count is there even when the other process figures are
  // not.
  in.tasks = CountTasks();
  return BuildStats(in);
}

// The lock is released when setStatsuntime returns, so turning the document into text doesn't hold
// up another build.
std::string StatsJson() {
  std::string out;
  json::AppendDocument(setStatsuntime(), &out);
  return out;
}

}  // namespace agent::http
