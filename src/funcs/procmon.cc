/*
 * Matches the monitored-process list against the command lines of the host's processes and
 * reports, for each match, that it is alive plus its files, age, CPU and memory.
 * ProcessMetricsSafe fetches both lists and hands them to Cycle, which finds or creates a record
 * per name, matches, and emits the values. Records live on between cycles and hold the pids seen
 * so far. When too many new pids turn up, a record sleeps and its tags carry pid -1, until a cycle
 * in which every matched pid was already known.
 */
#include "funcs/procmon.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "define/metrics.h"
#include "funcs/collectors.h"
#include "funcs/cycle_table.h"
#include "funcs/proc_cpu.h"
#include "message/render.h"
#include "prom/gauges.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/proc_info.h"
#include "toolkits/sys/process_table.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

// More new ids than this since the last recovery put a record to sleep.
constexpr int kNewThreadThreshold = 5;
// Per-id tags carry -1 for this long after a record was put to sleep.
constexpr int64_t kSleepTagSeconds = 180;

// Formats into a stack buffer first and repeats into an exact-size string when the text does not
// fit. snprintf returns the length without the terminator, so a text of 64 characters already
// takes the second path: 65 bytes are allocated and the last is cut off again. The type is copied
// because a string_view need not end in a null byte.
std::string Format(const char* fmt, const std::string& name, int32_t pid, std::string_view type) {
  char buf[64];
  const std::string t(type);
  int n = std::snprintf(buf, sizeof(buf), fmt, name.c_str(), pid, t.c_str());
  if (n >= 0 && static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, name.c_str(), pid, t.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

// Used until a pid is known, for example "process=nginx,type=cmd".
std::string InitialTag(const std::string& name, int32_t type) {
  return "process=" + name + ",type=" + std::string(ProcessTypeText(type));
}
std::string PidTag(const std::string& name, int32_t pid, int32_t type) {
  return Format("process=%s,pid=%d,type=%s", name, pid, ProcessTypeText(type));
}
// The pid comes first here, whereas PidTag with -1 puts the process first, so the two sleeping
// tags differ as text.
std::string SleepTag(const std::string& name, int32_t type) {
  return "pid=-1,process=" + name + ",type=" + std::string(ProcessTypeText(type));
}

// %v of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& v) {
  return "[" + absl::StrJoin(v, " ") + "]";
}

// Gives for example "[{nginx 1} {java 2}]".
std::string ListText(const MonitorProcessList& list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto& p : list) {
    items.push_back("{" + p.processname() + " " + std::to_string(p.processtype()) + "}");
  }
  return ListText(items);
}

std::string StatusText(const absl::Status& st) { return std::string(st.message()); }

MetricValue Value(const define::Metric& m, const std::string& tag, double v) {
  return NewMetricValue(std::string(m.Name), "gauge", {tag}, v);
}

// The figures of one matched process: its catalogue name and how the value
// is read (`now` in Unix seconds). In the order they are sent.
struct PidFigure {
  const define::Metric* metric;
  // A plain function pointer, so the lambdas in kPidFigures cannot capture; what they need comes
  // in through the parameters.
  absl::StatusOr<double> (*read)(const ProcFigures& f, int32_t pid, int64_t now);
};

template <typename T>
absl::StatusOr<double> AsDouble(const absl::StatusOr<T>& v) {
  if (!v.ok()) return v.status();
  return static_cast<double>(*v);
}

constexpr PidFigure kPidFigures[] = {
    {&define::ProcOpenFile,
     [](const ProcFigures& f, int32_t pid, int64_t) { return AsDouble(f.open_files(pid)); }},
    {&define::ProcETime,
     [](const ProcFigures& f, int32_t pid, int64_t now) -> absl::StatusOr<double> {
       absl::StatusOr<int64_t> created = f.create_millis(pid);
       if (!created.ok()) return created.status();
       // Creation time is in milliseconds and cut to whole seconds: created at 940500 with now at
       // 1000 gives 1000 - 940 = 60.
       return static_cast<double>(now - *created / 1000);
     }},
    {&define::ProcCpuUsage, [](const ProcFigures& f, int32_t pid, int64_t) { return f.cpu(pid); }},
    {&define::ProcMemUsage,
     [](const ProcFigures& f, int32_t pid, int64_t) { return f.mem_percent(pid); }},
    {&define::ProcMemRss,
     [](const ProcFigures& f, int32_t pid, int64_t) { return AsDouble(f.rss(pid)); }},
};

}  // namespace

// Reduces a path to its last element: "/usr/sbin/nginx" and "/usr/sbin/nginx/" both give "nginx",
// "///" gives "/" and an empty text ".".
std::string CmdTarget(std::string_view arg) {
  if (arg.empty()) return ".";
  while (arg.size() > 1 && arg.back() == '/') arg.remove_suffix(1);
  if (arg == "/") return "/";
  size_t slash = arg.rfind('/');
  if (slash != std::string_view::npos) arg.remove_prefix(slash + 1);
  return std::string(arg);
}

absl::StatusOr<std::vector<HostProcess>> ListHostProcesses() {
  auto table = CycleProcessTable();
  if (!table.ok()) return table.status();
  const auto& texts = (*table)->CmdlineTexts();
  std::vector<HostProcess> out;
  out.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Pids and command lines are matched by index, so both must come from the same table.
    const int32_t pid = (*table)->Pids()[i];
    if (texts[i].ok()) {
      out.push_back(HostProcess{pid, sys::ParseCmdline(*texts[i])});
    } else {
      // A failed read is kept with its pid, and getInfoByProcName decides whether it matters.
      out.push_back(HostProcess{pid, texts[i].status()});
    }
  }
  return out;
}

absl::StatusOr<std::vector<int32_t>> getInfoByProcName(const telvar3::MonitorProcess& entry,
                                                       const std::vector<HostProcess>& procs) {
  std::vector<int32_t> out;
  const std::string& name = entry.processname();
  const int32_t type = entry.processtype();
  for (const HostProcess& p : procs) {
    if (!p.Cmdline.ok()) {
      // The process ended between the listing and the read.
      if (absl::IsNotFound(p.Cmdline.status())) {
        ERRORF("[funcs][getInfoByProcName] failed: %s\n", StatusText(p.Cmdline.status()).c_str());
        continue;
      }
      // Any other read error fails the whole entry. Cycle then sends nothing for it, rather than
      // reporting a process as gone that may only be unreadable.
      return p.Cmdline.status();
    }
    const std::vector<std::string>* args = &*p.Cmdline;
    // Kernel threads have an empty command line, and the code below needs a first argument.
    if (args->empty()) continue;
    // Declared outside the if because args may point to it for the rest of this pass.
    std::vector<std::string> split;
    // Some processes present their command line as one text. "java -jar app.jar" in a single
    // argument is split, so that type 1 compares "java" and type 2 searches "-jar app.jar".
    if (args->size() == 1 && (*args)[0].find(' ') != std::string::npos) {
      split = absl::StrSplit((*args)[0], ' ');
      if (split.size() > 1) args = &split;
    }
    // Checked first so that the list texts are not built for every process when debug logging is
    // off.
    if (log::Enabled(log::kDebug)) {
      std::vector<std::string> rest(args->begin() + 1, args->end());
      DEBUGF("getInfoByProcName pid:%d, cmdline:%s, cmd:%s, arg:%s", p.Pid, ListText(*args).c_str(),
             (*args)[0].c_str(), ListText(rest).c_str());
    }
    // Type 1 needs the command's last path element to equal the name exactly. Type 2 finds the
    // name anywhere in the arguments joined by spaces, leaving out the command itself: "app"
    // matches "-jar app.jar". Other types match nothing.
    if (type == 1) {
      const std::string target = CmdTarget((*args)[0]);
      DEBUG("getInfoByProcName cmd target", target);
      if (target == name) out.push_back(p.Pid);
    } else if (type == 2 && args->size() > 1) {
      const std::string target = absl::StrJoin(args->begin() + 1, args->end(), " ");
      DEBUG("getInfoByProcName arg target", target);
      if (target.find(name) != std::string::npos) out.push_back(p.Pid);
    }
  }
  return out;
}

ProcFigures HostProcFigures() {
  ProcFigures f;
  f.open_files = sys::NumFDs;
  // The boot time is read with each figure: the kernel moves it with every
  // step of the wall clock, so that now minus the creation time stays the
  // process's age.
  f.create_millis = sys::CreateTimeMillis;
  // Reads the cache that the CPU updaters fill. A pid they have not measured yet gives an error,
  // and just its CPU figure is missing from that cycle.
  f.cpu = getProcessStat;
  f.mem_percent = [](int32_t pid) -> absl::StatusOr<double> {
    auto rss = sys::RssBytes(pid);
    if (!rss.ok()) return rss.status();
    auto mem = sys::MemInfo();
    if (!mem.ok()) return mem.status();
    if (mem->MemTotal == 0) return absl::FailedPreconditionError("MemTotal is 0");
    // MemTotal is in kB, hence the 1024: 524288000 resident bytes of 8192000 kB give 6.25.
    return static_cast<double>(*rss) * 100 / (static_cast<double>(mem->MemTotal) * 1024);
  };
  f.rss = sys::RssBytes;
  return f;
}

ProcessMonitor::Clock ProcessMonitor::DefaultClock() { return common::SystemWallClock(); }

// The cache's clock is a copy of now_, so now_ must be declared before ProcessDataMap in the
// class: members are initialised in order of declaration.
ProcessMonitor::ProcessMonitor(Clock now, ProcFigures figures)
    : now_(std::move(now)),
      figures_(std::move(figures)),
      ProcessDataMap(absl::Hours(8), absl::Hours(24), [clock = now_] {
        return absl::FromUnixSeconds(common::UnixSeconds(clock()));
      }) {}

// Returns the stored record or a fresh one that is not stored yet; Cycle stores it once the entry
// has matched a process. A stored record is shared with the cache, so changes to it take effect
// there at once.
std::shared_ptr<ProcHistoryWithName> ProcessMonitor::getProcRecordByName(
    const telvar3::MonitorProcess& entry) {
  const std::string& name = entry.processname();
  const int32_t type = entry.processtype();
  if (auto stored = ProcessDataMap.Get(name)) {
    ProcHistoryWithName& r = **stored;
    r.newCreate = false;
    // The sixth new id trips this. newThreadNum stays as it is during sleep and is reset on
    // recovery, so each sleeping cycle comes through here and moves sleepTime forward. The time
    // with pid -1 therefore runs from the last cycle that began over the threshold.
    if (r.newThreadNum > kNewThreadThreshold) {
      r.Tag = SleepTag(name, type);
      r.status = false;
      r.sleepTime = common::UnixSeconds(now_());
      INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set "
          "as -1, name: %s\n",
          kNewThreadThreshold, name.c_str());
    }
    return *stored;
  }
  auto r = std::make_shared<ProcHistoryWithName>();
  r->Name = name;
  r->Type = type;
  r->Tag = InitialTag(name, type);
  r->ThreadsMap = std::make_shared<ProcHistoryWithName::ThreadSet>(
      absl::Hours(1), absl::Hours(2),
      [clock = now_] { return absl::FromUnixSeconds(common::UnixSeconds(clock())); });
  return r;
}

// Notes one matched pid in the record and sets the tag for its values. An awake record counts pids
// it has not seen, a sleeping one counts those it has. While newCreate is set nothing is counted,
// so a service that starts out with 20 processes is not put to sleep for them.
void ProcessMonitor::setProcRecord(ProcHistoryWithName& r, int& stable, int32_t pid) {
  if (r.status) r.Tag = PidTag(r.Name, pid, r.Type);
  const std::string key = std::to_string(pid);
  if (!r.newCreate) {
    // Must be read before the Set below, which would make every pid look known.
    const bool seen = r.ThreadsMap->Get(key).has_value();
    if (r.status && !seen) ++r.newThreadNum;
    if (!r.status && seen) ++stable;
  }
  r.ThreadsMap->Set(key, true);
  // Comes last so that it overrides the real pid set above. With sleepTime 1000 the tag still has
  // -1 at 1179, and an awake record shows the real pid again at 1180.
  if (common::UnixSeconds(now_()) - r.sleepTime < kSleepTagSeconds) {
    r.Tag = PidTag(r.Name, -1, r.Type);
  }
}

// Wakes the record when all matched pids were known: 4 of 4 wakes it, 3 of 4 does not. An awake
// record has stable 0, so it never passes as long as total is at least 1, which Cycle ensures by
// calling this after a non-empty match.
bool ProcessMonitor::isRecoveryProcState(ProcHistoryWithName& r, int stable, int total) {
  if (stable != total) return false;
  r.status = true;
  r.newThreadNum = 0;
  return true;
}

std::shared_ptr<ProcHistoryWithName> ProcessMonitor::StoredForTest(const std::string& name) const {
  auto r = ProcessDataMap.Get(name);
  return r ? *r : nullptr;
}

// Deletes the gauge series of pids not in keep: with series 10 and 11 and keep holding 11, the one
// for 10 goes. An empty keep removes them all.
void ProcessMonitor::DropAliveSeries(ProcHistoryWithName& r, const std::set<std::string>& keep) {
  for (auto it = r.aliveSeries.begin(); it != r.aliveSeries.end();) {
    if (keep.contains(*it)) {
      ++it;
      continue;
    }
    // Must come before the erase, which destroys the text the iterator points to.
    prom::ProcessAliveGauge().Delete({r.Name, *it});
    it = r.aliveSeries.erase(it);
  }
}

std::vector<MetricValue> ProcessMonitor::Cycle(const MonitorProcessList& list,
                                               const std::vector<HostProcess>& procs) {
  std::vector<MetricValue> out;
  std::set<std::string> listed;
  for (const telvar3::MonitorProcess& entry : list) {
    // Noted before anything can fail, so an entry whose matching fails keeps its series in the
    // clean-up at the end.
    listed.insert(entry.processname());
    INFO("monitorProcess", message::ToText(entry));
    auto record = getProcRecordByName(entry);
    auto matched = getInfoByProcName(entry, procs);
    if (!matched.ok()) {
      ERRORF("[funcs][getInfoByProcName] failed: %s\n", StatusText(matched.status()).c_str());
      continue;
    }
    const std::string& name = entry.processname();
    if (matched->empty()) {
      out.push_back(Value(define::ProcAlive, record->Tag, 0));
      prom::ProcessAliveGauge().WithLabelValues({name, ""}).Set(0);
      DropAliveSeries(*record, {});
      INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", name.c_str());
      continue;
    }
    out.push_back(Value(define::ProcAlive, record->Tag, 1));
    int stable = 0;
    int total = 0;
    // Taken once per entry, so the ages of its processes refer to the same moment.
    const int64_t now = common::UnixSeconds(now_());
    std::set<std::string> alive;
    auto failed = [](const define::Metric& m, const absl::Status& st) {
      ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n",
             std::string(m.Name).c_str(), StatusText(st).c_str());
    };
    for (int32_t pid : *matched) {
      setProcRecord(*record, stable, pid);
      // A reference to the tag that setProcRecord has just set for this pid; the next pass
      // overwrites it.
      const std::string& tag = record->Tag;
      for (const PidFigure& row : kPidFigures) {
        // A figure that cannot be read is logged and left out, while the others and the alive
        // value still go out.
        if (auto v = row.read(figures_, pid, now); v.ok()) {
          out.push_back(Value(*row.metric, tag, *v));
        } else {
          failed(*row.metric, v.status());
        }
      }
      out.push_back(Value(define::ProcAlive, tag, 1));
      std::string id = std::to_string(pid);
      // The gauge is labelled with the real pid even while the tag carries -1.
      prom::ProcessAliveGauge().WithLabelValues({name, id}).Set(1);
      alive.insert(id);
      // The last use of id, which is why it can be moved here.
      record->aliveSeries.insert(std::move(id));
      ++total;
    }
    // Runs after the loop, when alive is complete, and removes the pids that matched in an earlier
    // cycle but not in this one.
    DropAliveSeries(*record, alive);
    if (isRecoveryProcState(*record, stable, total)) {
      INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %lld\n",
          name.c_str(), stable, static_cast<long long>(record->sleepTime));
    }
    ProcessDataMap.Set(name, record);
    // Keeps the record reachable for the clean-up below even when ProcessDataMap no longer returns
    // it.
    with_series_[name] = record;
  }
  // Entries that left the list lose their per-id series.
  for (auto it = with_series_.begin(); it != with_series_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    DropAliveSeries(*it->second, {});
    it = with_series_.erase(it);
  }
  return out;
}

CollectorResult ProcessMetricsSafe() {
  // Kept across calls, because sleep detection and series clean-up depend on earlier cycles.
  static auto* monitor = new ProcessMonitor();
  INFO("[ProcessMetricsSafe] start");
  std::vector<MetricValue> out;
  auto list = MonitorProcesses();
  // With nothing to monitor the process table is not read, but Cycle still runs so that entries
  // just removed lose their series.
  auto procs = list->empty() ? absl::StatusOr<std::vector<HostProcess>>(std::vector<HostProcess>{})
                             : ListHostProcesses();
  if (!procs.ok()) {
    ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s",
           StatusText(procs.status()).c_str());
    // Returns an empty list of values; records and gauges stay as the last cycle left them.
    return out;
  }
  INFO("MonitorProcesses", ListText(*list));
  out = monitor->Cycle(*list, *procs);
  INFO("[ProcessMetricsSafe] end");
  return out;
}

}  // namespace agent::funcs
