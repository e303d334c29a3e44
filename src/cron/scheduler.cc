#include "cron/scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "cache/receive_data.h"
#include "common/atomic_max.h"
#include "common/json.h"
#include "common/rand.h"
#include "common/steady_cond_var.h"
#include "funcs/collectors.h"
#include "zorvik/log/logger.h"

namespace agent::cron {

std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kFallbackPeriod = 60;

std::vector<FuncsAndInterval>& MappersStore() {
  static std::vector<FuncsAndInterval> mappers;
  return mappers;
}

// Group threads started by Collect and the signal that ends them.
struct Groups {
  absl::Mutex mu;
  SteadyCondVar cv;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  int running ABSL_GUARDED_BY(mu) = 0;  // group threads that have not returned yet
  std::vector<std::thread> threads ABSL_GUARDED_BY(mu);
};
Groups& groups() {
  static Groups g;
  return g;
}

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps unless StopCollectForTest was called.
bool InterruptibleSleep(int64_t ns) {
  Groups& g = groups();
  absl::MutexLock lock(&g.mu);
  return !g.cv.WaitFor(&g.mu, std::chrono::nanoseconds(ns),
                       [&g]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g.mu) { return g.stopping; });
}

int64_t Positive(int64_t v) { return v > 0 ? v : kFallbackPeriod; }

NamedFunc F(const char* name, CollectorFunc fn) { return NamedFunc{name, fn}; }

// Calls one collector; a collector that throws counts as absent.
CollectorResult CallCollector(const NamedFunc& f) {
  try {
    return f.fn();
  } catch (const std::exception& e) {
    ERRORF("[cron][collect] func %s failed: %s\n", f.name.c_str(), e.what());
  } catch (...) {
    ERRORF("[cron][collect] func %s failed\n", f.name.c_str());
  }
  return std::nullopt;
}

}  // namespace

void updateBuildInLatency(int64_t start_ns, int64_t now_ns) {
  int64_t ms = (now_ns - start_ns) / 1000000;
  BuiltInCurrentLatency.store(ms);
  RaiseMax(BuiltInMaxLatency, ms);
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

void BuildMappers() { MappersStore() = BuildGroups(*config::Config()); }

const std::vector<FuncsAndInterval>& Mappers() { return MappersStore(); }

CollectEnv DefaultCollectEnv() {
  CollectEnv env;
  env.now_ns = WallNanos;
  env.mono_ns = MonoNanos;
  env.sleep_ns = InterruptibleSleep;
  env.put = [](std::unique_ptr<MetricValue> v) { cache::PutMetricValue(std::move(v)); };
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

void collect(int64_t period_s, const std::vector<NamedFunc>& fs, const CollectEnv& env) {
  // The loader refuses periods above a day; the clamp keeps the tick
  // arithmetic in range whatever a caller passes.
  period_s = std::clamp<int64_t>(period_s, 1, config::kMaxPeriodSeconds);
  const int64_t period_ns = period_s * kNanosPerSecond;
  SeedRandom(static_cast<uint64_t>(env.now_ns()));
  if (!env.sleep_ns(RandInt(period_s) * kNanosPerSecond)) return;

  // Ticks fall on start + k * period. A tick that comes while a cycle runs is
  // kept (the next cycle starts at once); any further ones are dropped.
  const int64_t start = env.mono_ns();
  int64_t next_tick = start + period_ns;
  for (;;) {
    int64_t now = env.mono_ns();
    while (now < next_tick) {
      if (!env.sleep_ns(next_tick - now)) return;
      now = env.mono_ns();
    }
    next_tick += period_ns * ((now - next_tick) / period_ns + 1);

    const int64_t cycle_ns = env.now_ns();
    std::vector<MetricValue> items;
    for (const NamedFunc& f : fs) {
      CollectorResult result = CallCollector(f);
      if (!result) {
        ERRORF("[cron][collect] items is nil, func name: %s\n", f.name.c_str());
      } else if (result->empty()) {
        INFOF("[cron][collect] items length is 0, func name: %s\n", f.name.c_str());
      } else {
        for (MetricValue& v : *result) items.push_back(std::move(v));
      }
    }
    BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
    updateBuildInLatency(cycle_ns, env.now_ns());

    if (items.empty()) continue;
    const int64_t timestamp = cycle_ns / kNanosPerSecond;
    const bool trace = log::Enabled(log::kDebug);
    for (MetricValue& v : items) {
      v.set_endpoint(env.endpoint());
      v.set_timestamp(timestamp);
      v.set_frequency(period_s);
      if (trace) TraceValue(v);
      env.put(std::make_unique<MetricValue>(std::move(v)));
    }
    LastUploadTime.store(env.now_ns() / kNanosPerSecond);
  }
}

void Collect() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!config::Config()->Transfer.Enabled) {
    WARN("[cron][Collect] transfer is disable");
    return;
  }
  Groups& g = groups();
  absl::MutexLock lock(&g.mu);
  int index = 0;
  for (const FuncsAndInterval& group : Mappers()) {
    ++index;
    // Thread names are at most 15 characters: "collect-" + the first name.
    std::string name = "c" + std::to_string(index) + "-" + group.Fs.front().name;
    ++g.running;
    g.threads.emplace_back([name, &group, &g] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      collect(group.Interval, group.Fs, DefaultCollectEnv());
      absl::MutexLock lock(&g.mu);
      --g.running;
      g.cv.SignalAll();
    });
  }
}

bool StopCollect(std::chrono::milliseconds budget) {
  Groups& g = groups();
  std::vector<std::thread> threads;
  bool all;
  {
    absl::MutexLock lock(&g.mu);
    g.stopping = true;
    g.cv.SignalAll();
    // A cycle under way finishes and puts its values; the group then ends at
    // its next sleep.
    all = g.cv.WaitFor(&g.mu, budget,
                       [&g]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g.mu) { return g.running == 0; });
    threads.swap(g.threads);
  }
  for (auto& t : threads) {
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  return all;
}

void StopCollectForTest() { StopCollect(std::chrono::hours(1)); }

}  // namespace agent::cron
