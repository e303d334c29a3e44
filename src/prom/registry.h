// Prometheus exposition registry: gauges, counters, labelled vectors of them,
// a process-wide default registry and rendering in the text format 0.0.4.
// Set/Add/WithLabelValues and Render may be called from any thread at the
// same time; a series, once created, lives as long as its vector.
#pragma once

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace agent::prom {

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// How a metric is named and described; the exposed name is Namespace,
// Subsystem and Name joined with "_" (empty parts left out).
struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  LabelPairs ConstLabels;
};

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Appends `v` as the Go client writes sample values (strconv's 'g' with
// precision -1): shortest round-trip digits, exponent form when the decimal
// exponent is below -4 or at least 6 (1e+06, 1.5e-05, 0.1, 100, NaN, +Inf).
void AppendValue(double v, std::string* out);

// One series in a rendered family. The views point into storage owned by the
// collector that produced it, which outlives the render.
struct Series {
  std::string_view labels;                // "{a=\"x\",b=\"y\"}" or empty
  std::span<const std::string> sort_key;  // label values, labels by name
  double value = 0;
};

struct Family {
  std::string_view name;
  std::string_view help;
  std::string_view type;  // "gauge" or "counter"
  std::vector<Series> series;
};

// Something the registry asks for families at every render.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of every family this collector may produce.
  virtual void Describe(std::vector<std::string>* names) const = 0;
  // Appends the current families; a family without series is left out.
  virtual void Collect(std::vector<Family>* out) const = 0;
};

namespace internal {

// Shared description of a metric or a vector of metrics. Constant after
// construction.
struct Desc {
  std::string fq_name;
  std::string help;
  std::string_view type;
  std::vector<std::string> label_names;  // variable labels, declared order
  LabelPairs const_labels;
};

// The value cell of one series with its rendered label text.
class Cell {
 public:
  Cell(std::shared_ptr<const Desc> desc, std::span<const std::string_view> label_values);
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  double Value() const { return value_.load(std::memory_order_relaxed); }
  Series AsSeries() const { return Series{labels_, sort_key_, Value()}; }
  const Desc& desc() const { return *desc_; }

 protected:
  std::atomic<double> value_{0};

 private:
  std::shared_ptr<const Desc> desc_;
  std::string labels_;
  std::vector<std::string> sort_key_;
};

std::shared_ptr<const Desc> MakeDesc(const Opts& opts, std::string_view type,
                                     std::vector<std::string> label_names);

// Appends one family holding exactly one cell.
void CollectCell(const Cell& cell, std::vector<Family>* out);

}  // namespace internal

// A value that can go up and down.
class Gauge : public internal::Cell, public Collector {
 public:
  // A standalone gauge without variable labels.
  explicit Gauge(const Opts& opts);
  Gauge(std::shared_ptr<const internal::Desc> desc, std::span<const std::string_view> values)
      : Cell(std::move(desc), values) {}

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { value_.fetch_sub(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }

  void Describe(std::vector<std::string>* names) const override;
  void Collect(std::vector<Family>* out) const override;
};

// A value that only goes up.
class Counter : public internal::Cell, public Collector {
 public:
  explicit Counter(const Opts& opts);
  Counter(std::shared_ptr<const internal::Desc> desc, std::span<const std::string_view> values)
      : Cell(std::move(desc), values) {}

  void Inc() { Add(1); }
  // Negative amounts are ignored: a counter never goes down.
  void Add(double v) {
    if (v > 0) value_.fetch_add(v, std::memory_order_relaxed);
  }

  void Describe(std::vector<std::string>* names) const override;
  void Collect(std::vector<Family>* out) const override;
};

namespace internal {

struct LabelValuesLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

bool ValidUtf8(std::string_view s);

}  // namespace internal

// A family of series of T (Gauge or Counter), one per distinct list of label
// values ever asked for; series are never removed.
template <typename T>
class MetricVec : public Collector {
 public:
  MetricVec(const Opts& opts, std::vector<std::string> label_names);
  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  // The series for `values` (one per label name, in the declared order),
  // created on first use. kInvalidArgument for a wrong number of values or
  // a value that is not UTF-8.
  absl::StatusOr<T*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  // As above; on a bad argument returns a detached series that is never
  // exposed, so a caller's mistake cannot end the process. An existing
  // series is found without allocating.
  T& WithLabelValues(std::span<const std::string_view> values);
  T& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  const std::string& Name() const { return desc_->fq_name; }
  // Number of series created so far.
  size_t Size() const;

  void Describe(std::vector<std::string>* names) const override;
  void Collect(std::vector<Family>* out) const override;

 private:
  std::shared_ptr<const internal::Desc> desc_;
  T sink_;  // target of bad calls; never collected
  mutable absl::Mutex children_mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>, internal::LabelValuesLess> children_
      ABSL_GUARDED_BY(children_mu_);
};

using GaugeVec = MetricVec<Gauge>;
using CounterVec = MetricVec<Counter>;

// A set of collectors rendered together.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector, which must outlive the registry (or the process).
  // kAlreadyExists when one of its family names is taken; then nothing is
  // added.
  absl::Status Register(Collector* c);
  bool IsRegistered(std::string_view family_name) const;

  // The text exposition: families sorted by name, series by label values.
  std::string Render() const;

 private:
  mutable absl::Mutex mu_;
  std::vector<Collector*> collectors_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> names_ ABSL_GUARDED_BY(mu_);
};

// The process-wide registry the exposition serves. On first use it holds the
// standard process metrics (process_*) and the exposition handler's own
// request metrics under handler="prometheus". Never destroyed.
Registry& DefaultRegistry();

// Renders the default registry.
std::string Render();

// Request accounting of the exposition handler: call ScrapeStarted before
// rendering and ScrapeFinished with the HTTP status after, or use
// HandleScrape which does both around Render() and counts status 200.
void ScrapeStarted();
void ScrapeFinished(int http_status);
std::string HandleScrape();

// ---------------------------------------------------------------------------
// Implementation of the template.

template <typename T>
MetricVec<T>::MetricVec(const Opts& opts, std::vector<std::string> label_names)
    : desc_(internal::MakeDesc(
          opts,
          std::is_same_v<T, Counter> ? std::string_view("counter") : std::string_view("gauge"),
          std::move(label_names))),
      sink_(desc_, {}) {}

template <typename T>
absl::StatusOr<T*> MetricVec<T>::GetMetricWithLabelValues(
    std::span<const std::string_view> values) {
  if (values.size() != desc_->label_names.size()) {
    return absl::InvalidArgumentError(desc_->fq_name + ": expected " +
                                      std::to_string(desc_->label_names.size()) +
                                      " label values, got " + std::to_string(values.size()));
  }
  {
    absl::ReaderMutexLock lock(&children_mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second.get();
  }
  for (std::string_view v : values) {
    if (!internal::ValidUtf8(v)) {
      return absl::InvalidArgumentError(desc_->fq_name + ": label value is not valid UTF-8");
    }
  }
  absl::MutexLock lock(&children_mu_);
  auto it = children_.find(values);
  if (it != children_.end()) return it->second.get();
  std::vector<std::string> key(values.begin(), values.end());
  auto child = std::make_unique<T>(desc_, values);
  T* out = child.get();
  children_.emplace(std::move(key), std::move(child));
  return out;
}

template <typename T>
T& MetricVec<T>::WithLabelValues(std::span<const std::string_view> values) {
  auto m = GetMetricWithLabelValues(values);
  return m.ok() ? **m : sink_;
}

template <typename T>
size_t MetricVec<T>::Size() const {
  absl::ReaderMutexLock lock(&children_mu_);
  return children_.size();
}

template <typename T>
void MetricVec<T>::Describe(std::vector<std::string>* names) const {
  names->push_back(desc_->fq_name);
}

template <typename T>
void MetricVec<T>::Collect(std::vector<Family>* out) const {
  Family f{desc_->fq_name, desc_->help, desc_->type, {}};
  {
    absl::ReaderMutexLock lock(&children_mu_);
    f.series.reserve(children_.size());
    for (const auto& [key, child] : children_) f.series.push_back(child->AsSeries());
  }
  if (!f.series.empty()) out->push_back(std::move(f));
}

}  // namespace agent::prom
