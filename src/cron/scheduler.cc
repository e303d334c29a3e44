/*
 * Decides when each collector group runs, runs its collectors and hands their stamped values on. A
 * timer task per group calls OnTick, which asks the group's GroupTicker whether a cycle may start
 * and submits Cycle to the pool. Cycle calls RunCycle, records the figures and repeats at once
 * when a tick was kept meanwhile. Ticker, figures and the count of running cycles are shared
 * between timer, pool and callers under mu_, which is not held while collectors run. BuildMappers
 * has to come before Collect, because the scheduler works on pointers into that table.
 */
#include "cron/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "absl/base/const_init.h"
#include "cache/receive_data.h"
#include "common/atomic_max.h"
#include "common/json.h"
#include "common/rand.h"
#include "define/counters.h"
#include "funcs/collectors.h"
#include "zorvik/log/logger.h"

namespace agent::cron {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kFallbackPeriod = 60;

std::vector<FuncsAndInterval>& MappersStore() {
  static std::vector<FuncsAndInterval> mappers;
  return mappers;
}

// The schedule Collect started; StopCollect ends it.
ABSL_CONST_INIT absl::Mutex collect_mu(absl::kConstInit);
CollectorScheduler* collecting ABSL_GUARDED_BY(collect_mu) = nullptr;

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The timer's clock, in nanoseconds.
int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Timer::Clock::now().time_since_epoch())
      .count();
}

// Keeps a group's period usable as a divisor in the tick arithmetic: 0 and negative values become
// 60.
int64_t Positive(int64_t v) { return v > 0 ? v : kFallbackPeriod; }

NamedFunc F(const char* name, CollectorFunc fn) { return NamedFunc{name, fn}; }

// Calls one collector; a collector that throws counts as absent, its
// failure in `error`.
CollectorResult CallCollector(const NamedFunc& f, std::string* error) {
  try {
    return f.fn();
  } catch (const std::exception& e) {
    ERRORF("[cron][collect] func %s failed: %s\n", f.name.c_str(), e.what());
    *error = f.name + ": " + e.what();
  } catch (...) {
    ERRORF("[cron][collect] func %s failed\n", f.name.c_str());
    *error = f.name + ": failed";
  }
  return std::nullopt;
}

}  // namespace

void updateBuildInLatency(int64_t start_ns, int64_t now_ns) {
  int64_t ms = (now_ns - start_ns) / 1000000;
  counters::BuiltInCurrentLatency.store(ms);
  RaiseMax(counters::BuiltInMaxLatency, ms);
}

std::vector<FuncsAndInterval> BuildGroups(const config::GlobalConfig& cfg) {
  int64_t transfer = cfg.Transfer.Interval;
  if (transfer <= 0) {
    // A ticker needs a positive period; the nine groups that follow
    // transfer.interval take the common fallback instead.
    WARNF("[cron][BuildMappers] transfer.interval is %lld, use %lld\n",
          static_cast<long long>(transfer), static_cast<long long>(kFallbackPeriod));
    transfer = kFallbackPeriod;
  }
  const auto& iv = cfg.Interval;
  using namespace agent::funcs;
  return {
      {{F("PortMetrics", PortMetrics), F("ProcessMetricsSafe", ProcessMetricsSafe),
        F("ProcessStatus", ProcessStatus)},
       transfer},
      {{F("IOStatsMetrics", IOStatsMetrics)}, Positive(iv.DiskIo)},
      {{F("Top", Top), F("SocketStatSummaryMetrics", SocketStatSummaryMetrics)}, transfer},
      {{F("LoadAvgMetrics", LoadAvgMetrics)}, Positive(iv.Load)},
      {{F("MemMetrics", MemMetrics)}, Positive(iv.Mem)},
      {{F("CpuMetrics", CpuMetrics)}, Positive(iv.Cpu)},
      {{F("NetMetrics", NetMetrics)}, Positive(iv.Net)},
      {{F("DfMetrics", DfMetrics)}, transfer},
      {{F("AgentMetrics", AgentMetrics)}, Positive(iv.Agent)},
      {{F("ProcessPercent", ProcessPercent)}, transfer},
      {{F("AgentAddrResolution", AgentAddrResolution)}, transfer},
      {{F("AgentRetry", AgentRetry)}, transfer},
      {{F("FilledDataMetrics", FilledDataMetrics)}, transfer},
      {{F("KernelLog", KernelLog)}, transfer},
      {{F("OpenFileNum", OpenFileNum)}, transfer},
  };
}

// A running scheduler holds pointers to this vector and its elements, so assigning the table again
// after Collect would leave them dangling.
void BuildMappers() { MappersStore() = BuildGroups(*config::Config()); }

const std::vector<FuncsAndInterval>& Mappers() { return MappersStore(); }

CollectEnv DefaultCollectEnv() {
  CollectEnv env;
  env.now_ns = WallNanos;
  env.put = [](std::vector<std::unique_ptr<MetricValue>> values) {
    cache::PutMetricValues(std::move(values));
  };
  // Reads the configuration at each call, so an address changed by a reload shows from the next
  // value stamped.
  env.endpoint = [] { return config::Config()->Ip; };
  return env;
}

namespace {

// One DEBUG line per value handed to the receive queue, so that a run can be
// accounted value by value: {"Metric":..,"Tags":..,"Timestamp":..,"Value":..},
// a value that is not a finite number as the string "NaN", "+Inf" or "-Inf".
void TraceValue(const MetricValue& v) {
  std::string line = "{\"Metric\":";
  json::AppendString(v.metric(), &line);
  line += ",\"Tags\":";
  json::AppendString(v.tags(), &line);
  line += ",\"Timestamp\":" + std::to_string(v.timestamp()) + ",\"Value\":";
  if (!json::AppendNumber(v.value(), &line)) {
    line += std::isnan(v.value()) ? "\"NaN\"" : v.value() > 0 ? "\"+Inf\"" : "\"-Inf\"";
  }
  line += "}";
  DEBUGF("[cron][trace] value %s", line.c_str());
}

}  // namespace

CycleReport RunCycle(int64_t period_s, const std::vector<NamedFunc>& fs, const CollectEnv& env) {
  // Taken before the collectors run: all values of a cycle carry its start time, however long a
  // collector takes.
  const int64_t cycle_ns = env.now_ns();
  CycleReport report;
  std::vector<MetricValue> items;
  for (const NamedFunc& f : fs) {
    std::string thrown;
    CollectorResult result = CallCollector(f, &thrown);
    if (!result) {
      // A later failure in the same cycle overwrites this one, and values of the collectors that
      // did measure are still sent.
      report.error = thrown.empty() ? f.name + ": could not measure" : thrown;
      ERRORF("[cron][collect] items is nil, func name: %s\n", f.name.c_str());
    } else if (result->empty()) {
      INFOF("[cron][collect] items length is 0, func name: %s\n", f.name.c_str());
    } else {
      for (MetricValue& v : *result) items.push_back(std::move(v));
    }
  }
  counters::BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
  // Recorded before the values are queued, so time spent blocked in put on a full queue does not
  // count as latency here.
  updateBuildInLatency(cycle_ns, env.now_ns());
  report.values = static_cast<int64_t>(items.size());

  // Without values nothing is queued and LastUploadTime keeps its earlier value.
  if (items.empty()) return report;
  const int64_t timestamp = cycle_ns / kNanosPerSecond;
  // Asked once per cycle, so either all of its values are traced or none, and no JSON is built
  // when DEBUG is off.
  const bool trace = log::Enabled(log::kDebug);
  std::vector<std::unique_ptr<MetricValue>> stamped;
  stamped.reserve(items.size());
  for (MetricValue& v : items) {
    v.set_endpoint(env.endpoint());
    v.set_timestamp(timestamp);
    v.set_frequency(period_s);
    if (trace) TraceValue(v);
    stamped.push_back(std::make_unique<MetricValue>(std::move(v)));
  }
  env.put(std::move(stamped));
  counters::LastUploadTime.store(env.now_ns() / kNanosPerSecond);
  return report;
}

GroupTicker::GroupTicker(int64_t first_tick_ns, int64_t period_ns)
    : next_tick_(first_tick_ns), period_(period_ns) {}

bool GroupTicker::Tick(int64_t now_ns) {
  if (now_ns < next_tick_) return false;
  // On to the first tick after now: ticks missed meanwhile never burst.
  next_tick_ += period_ * ((now_ns - next_tick_) / period_ + 1);
  if (!running_) {
    running_ = true;
    return true;
  }
  // One flag, not a count: three ticks during a long cycle still lead to a single follow-up cycle.
  kept_ = true;
  return false;
}

bool GroupTicker::CycleEnded() {
  // running_ stays true here because the next cycle follows directly; clearing it would let a tick
  // start a second cycle of the group alongside.
  if (kept_) {
    kept_ = false;
    return true;
  }
  running_ = false;
  return false;
}

// Held by unique_ptr so that its address stays fixed: the timer callbacks and the pool jobs keep
// raw pointers to it.
struct CollectorScheduler::Group {
  const FuncsAndInterval* def = nullptr;
  int64_t period_s = 0;
  std::unique_ptr<GroupTicker> ticker;  // guarded by CollectorScheduler::mu_
  std::unique_ptr<PeriodicTask> tick;
  // The figures, guarded by CollectorScheduler::mu_ (see GroupFigures).
  GroupFigures figures;
  int64_t running_since_ns = 0;  // the timer's clock; 0 between cycles
  // The bounded-wait record of the thread running the cycle under way.
  const common::BoundedWait* wait = nullptr;
};

CollectorScheduler::CollectorScheduler(const std::vector<FuncsAndInterval>* groups, Options options)
    : groups_(groups),
      options_(std::move(options)),
      pool_("collector", options_.core_threads, options_.linger) {}

// A year stands in for no limit, as the wait takes a duration.
CollectorScheduler::~CollectorScheduler() { Stop(std::chrono::hours(24 * 365)); }

void CollectorScheduler::Start() {
  // A second call would schedule the groups twice, so it returns once any are scheduled.
  if (!schedule_.empty()) return;
  SeedRandom(static_cast<uint64_t>(WallNanos()));
  const int64_t second = options_.second.count();
  // Ticks fall on whole seconds of the timer's clock, where the timer's
  // other tasks of a second or more run too: they share its wake-ups.
  const int64_t start = MonoNanos();
  // The next whole second strictly after start: 12.3 s gives 13 s, and exactly 13 s gives 14 s.
  const int64_t whole = (start / second + 1) * second;
  int index = 0;
  for (const FuncsAndInterval& def : *groups_) {
    ++index;
    auto g = std::make_unique<Group>();
    g->def = &def;
    for (const NamedFunc& f : def.Fs) g->figures.collectors.push_back(f.name);
    // The loader refuses periods above a day; the clamp keeps the tick
    // arithmetic in range whatever a caller passes.
    g->period_s = std::clamp<int64_t>(def.Interval, 1, config::kMaxPeriodSeconds);
    g->figures.period_s = g->period_s;
    // Relative to start, as the timer task wants it. With start at 12.3 s, a period of 10 and a
    // random 4 it is 0.7 + 4 + 10 = 14.7 s, so the first tick falls on 27 s. The random part
    // spreads groups of equal period.
    const int64_t delay = whole - start + RandInt(g->period_s) * second + g->period_s * second;
    {
      absl::MutexLock lock(&mu_);
      g->ticker = std::make_unique<GroupTicker>(start + delay, g->period_s * second);
    }
    Group* raw = g.get();
    const std::string name =
        "c" + std::to_string(index) + "-" + (def.Fs.empty() ? std::string() : def.Fs.front().name);
    g->tick = std::make_unique<PeriodicTask>(
        options_.timer, name, PeriodicTask::RunOn::kTimer, [this, raw] { OnTick(raw); },
        [this, raw] { return UntilNextTick(raw); });
    // The tick may fire before the push_back below; that is harmless, since OnTick and
    // UntilNextTick use the group pointer and not schedule_.
    g->tick->Start(std::chrono::nanoseconds(delay));
    schedule_.push_back(std::move(g));
  }
}

void CollectorScheduler::OnTick(Group* g) {
  const int64_t now = MonoNanos();
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) return;
    // Read before Tick moves it on; the count of passed ticks needs the old value.
    const int64_t due = g->ticker->next_tick();
    // Ticks that fell since the last one seen, all but one passed unseen.
    const int64_t passed =
        now < due ? 0 : (now - due) / (g->period_s * options_.second.count()) + 1;
    const bool start = g->ticker->Tick(now);
    // With due 100, period 10 and now 125, three ticks passed (100, 110, 120). If a cycle starts,
    // one of them was served and 2 are overruns; if one is under way, all 3 are.
    g->figures.overruns += start ? passed - 1 : passed;
    if (!start) return;
    // Counted under the same lock as the stopping_ check and before Submit, so Stop cannot see
    // zero while a cycle is waiting for a pool thread.
    ++running_;
  }
  pool_.Submit([this, g] { Cycle(g); });
}

std::chrono::nanoseconds CollectorScheduler::UntilNextTick(Group* g) {
  absl::MutexLock lock(&mu_);
  // Zero when the next tick has already passed, so the timer runs the task again without a
  // negative delay.
  return std::chrono::nanoseconds(std::max<int64_t>(0, g->ticker->next_tick() - MonoNanos()));
}

// Runs on a pool thread and may perform several cycles in a row; running_ counts them as one.
void CollectorScheduler::Cycle(Group* g) {
  for (;;) {
    const int64_t start_wall = options_.env.now_ns();
    {
      absl::MutexLock lock(&mu_);
      g->running_since_ns = MonoNanos();
      // Belongs to the pool thread, which may end or serve another group later, so the pointer is
      // set for each cycle and cleared under the lock when it ends.
      g->wait = common::ThisThreadBoundedWait();
      g->figures.last_start = start_wall / kNanosPerSecond;
    }
    const CycleReport report = RunCycle(g->period_s, g->def->Fs, options_.env);
    const int64_t end_wall = options_.env.now_ns();
    absl::MutexLock lock(&mu_);
    GroupFigures& f = g->figures;
    ++f.cycles;
    // Measured around the whole of RunCycle, so unlike the latency counter it includes any wait
    // for room in the queue.
    f.last_duration_ms = (end_wall - start_wall) / 1000000;
    f.last_values = report.values;
    // A cycle without failure leaves the old error and its time in place: they describe the latest
    // failure, not the latest cycle.
    if (!report.error.empty()) {
      f.last_error = report.error;
      f.last_error_time = end_wall / kNanosPerSecond;
    }
    g->running_since_ns = 0;
    g->wait = nullptr;
    // A tick kept during the cycle starts the next one at once.
    if (g->ticker->CycleEnded() && !stopping_) continue;
    --running_;
    idle_.SignalAll();
    return;
  }
}

std::vector<GroupFigures> CollectorScheduler::Figures() {
  const int64_t now = MonoNanos();
  absl::MutexLock lock(&mu_);
  std::vector<GroupFigures> out;
  for (const auto& g : schedule_) {
    GroupFigures f = g->figures;
    f.running = g->running_since_ns != 0;
    if (f.running) {
      f.running_ms = (now - g->running_since_ns) / 1000000;
      // Progress: the cycle's start, or the end of a bounded wait since.
      int64_t progress = g->running_since_ns;
      bool waiting = false;
      if (g->wait != nullptr) {
        // A bounded wait that ended after the cycle's start counts as progress; an older one, left
        // from earlier work on this thread, loses to the start.
        progress = std::max(progress, g->wait->ended_ns.load());
        waiting = g->wait->until_ns.load() > now;
      }
      // Three periods or the floor, whichever is longer: with the defaults a 5 s group gets 30 s
      // rather than 15 s, a 60 s group 180 s.
      const int64_t limit = std::max<int64_t>(kStuckPeriods * g->period_s * options_.second.count(),
                                              options_.stuck_floor.count());
      f.stuck = !waiting && now - progress > limit;
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool CollectorScheduler::Stop(std::chrono::milliseconds budget) {
  {
    absl::MutexLock lock(&mu_);
    // Set before the ticks are stopped: a tick that fires meanwhile starts nothing, and running_
    // can only fall from here on.
    stopping_ = true;
  }
  // Called without mu_, which a tick under way needs in order to finish.
  for (auto& g : schedule_) g->tick->Stop();
  bool all;
  {
    absl::MutexLock lock(&mu_);
    all = idle_.WaitFor(&mu_, budget,
                        [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ == 0; });
  }
  // Left running when the budget ran out, because a cycle is still on one of its threads.
  if (all) pool_.Stop();
  return all;
}

void Collect() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!config::Config()->Transfer.Enabled) {
    WARN("[cron][Collect] transfer is disable");
    return;
  }
  absl::MutexLock lock(&collect_mu);
  // A schedule already running is kept, so a repeated call adds no second one.
  if (collecting != nullptr) return;
  collecting = new CollectorScheduler(&Mappers(), {});
  collecting->Start();
}

std::vector<GroupFigures> CollectFigures() {
  // Held for the whole call, so StopCollect cannot take the pointer and delete the scheduler while
  // its figures are being read.
  absl::MutexLock lock(&collect_mu);
  return collecting != nullptr ? collecting->Figures() : std::vector<GroupFigures>();
}

bool StopCollect(std::chrono::milliseconds budget) {
  CollectorScheduler* s;
  {
    absl::MutexLock lock(&collect_mu);
    s = collecting;
    // Taken out under the lock, but stopped after its release: CollectFigures then returns an
    // empty list at once instead of blocking for the budget, and a second StopCollect finds
    // nothing to stop.
    collecting = nullptr;
  }
  if (s == nullptr) return true;
  const bool all = s->Stop(budget);
  // A scheduler with a cycle still under way is left to the process's end.
  if (all) delete s;
  return all;
}

void StopCollectForTest() { StopCollect(std::chrono::hours(1)); }

}  // namespace agent::cron
