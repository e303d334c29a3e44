/*
 * Turns collectors into exposition text and keeps the process-wide default registry together with
 * the process and scrape metrics it starts with. A render copies the collector pointers under the
 * lock, lets each collector append families, sorts these and then writes them out. Families and
 * series are views into storage of the collectors, so a registered collector has to stay alive and
 * the views are used up before the render returns. A cell builds its label text once, at
 * construction, and a render reads just its value afresh.
 */
#include "prom/registry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "absl/status/statusor.h"
#include "common/file/file.h"
#include "common/proc_stat_parse.h"
#include "common/utf8.h"

namespace agent::prom {

// The separator goes in only once something has been written, so an empty leading part leaves no
// stray underscore: "", "disk", "free" gives disk_free.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Formats in exponent form first, reads the exponent back from the text and reformats only if
// plain decimals are due. 1500000 becomes 1.5e+06, exponent 6, and is kept; 123456 becomes
// 1.23456e+05, exponent 5, and is written again as 123456.
void AppendValue(double v, std::string* out) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (v == 0) {  // negative zero too
    out->push_back('0');
    return;
  }
  // The shortest round-trip digits in exponent form tell the decimal
  // exponent; strconv's 'g' then picks exponent form for exp < -4 or
  // exp >= 6 and plain decimals otherwise, always with the same digits.
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  if (ec != std::errc()) {
    out->append("NaN");
    return;
  }
  std::string_view s(sci, static_cast<size_t>(end - sci));
  size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over. In 1.5e-05 parsing
  // starts at the minus and yields -5.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out->append(s);  // to_chars writes at least two exponent digits, as Go does
    return;
  }
  char fixed[64];
  auto [fend, fec] = std::to_chars(fixed, fixed + sizeof(fixed), v, std::chars_format::fixed);
  if (fec != std::errc()) {
    out->append(s);
    return;
  }
  out->append(fixed, static_cast<size_t>(fend - fixed));
}

namespace {

// A raw newline would end the sample or help line early, and a raw quote would end a label value.
// Help text is not quoted, so its quotes stay as they are when escape_quote is false.
void AppendEscaped(std::string_view s, bool escape_quote, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '"':
        if (escape_quote) {
          out->append("\\\"");
        } else {
          out->push_back(c);
        }
        break;
      default:
        out->push_back(c);
    }
  }
}

}  // namespace

namespace internal {

bool ValidUtf8(std::string_view s) { return utf8::Valid(s); }

// The type is kept as a view, not copied, so callers must pass text that outlives the description,
// such as a string literal.
std::shared_ptr<const Desc> MakeDesc(const Opts& opts, std::string_view type,
                                     std::vector<std::string> label_names) {
  auto d = std::make_shared<Desc>();
  d->fq_name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  d->help = opts.Help;
  d->type = type;
  d->label_names = std::move(label_names);
  d->const_labels = opts.ConstLabels;
  return d;
}

// Label names beyond the values given are skipped, which lets a vector build its sink with no
// values at all. With label code="200" and constant handler="prometheus" the text is
// {code="200",handler="prometheus"} and the sort key is 200, prometheus. The pairs are views valid
// only during construction; what lasts is copied into labels_ and sort_key_.
Cell::Cell(std::shared_ptr<const Desc> desc, std::span<const std::string_view> label_values)
    : desc_(std::move(desc)) {
  // Labels are written sorted by name, constant ones mixed in, as the Go
  // client does; the sort key is the values in that order.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& [n, v] : desc_->const_labels) pairs.emplace_back(n, v);
  for (size_t i = 0; i < desc_->label_names.size() && i < label_values.size(); ++i) {
    pairs.emplace_back(desc_->label_names[i], label_values[i]);
  }
  std::sort(pairs.begin(), pairs.end());
  // Without labels the text stays empty, so the sample line shows the bare name and no braces.
  if (pairs.empty()) return;
  labels_.push_back('{');
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) labels_.push_back(',');
    labels_.append(pairs[i].first);
    labels_.append("=\"");
    AppendEscaped(pairs[i].second, true, &labels_);
    labels_.push_back('"');
    sort_key_.emplace_back(pairs[i].second);
  }
  labels_.push_back('}');
}

void CollectCell(const Cell& cell, std::vector<Family>* out) {
  const Desc& d = cell.desc();
  out->push_back(Family{d.fq_name, d.help, d.type, {cell.AsSeries()}});
}

}  // namespace internal

Gauge::Gauge(const Opts& opts) : Cell(internal::MakeDesc(opts, "gauge", {}), {}) {}
void Gauge::Describe(std::vector<std::string>* names) const { names->push_back(desc().fq_name); }
void Gauge::Collect(std::vector<Family>* out) const { internal::CollectCell(*this, out); }

Counter::Counter(const Opts& opts) : Cell(internal::MakeDesc(opts, "counter", {}), {}) {}
void Counter::Describe(std::vector<std::string>* names) const { names->push_back(desc().fq_name); }
void Counter::Collect(std::vector<Family>* out) const { internal::CollectCell(*this, out); }

// Describe runs before the lock is taken, so collector code is not called under mu_. Every name is
// checked before either list changes, which keeps a refused collector from being half added.
absl::Status Registry::Register(Collector* c) {
  std::vector<std::string> names;
  c->Describe(&names);
  absl::MutexLock lock(&mu_);
  for (const auto& n : names) {
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      return absl::AlreadyExistsError("duplicate metric " + n);
    }
  }
  collectors_.push_back(c);
  names_.insert(names_.end(), names.begin(), names.end());
  return absl::OkStatus();
}

// Tells whether a name was described at registration, not whether the family has any series at
// present.
bool Registry::IsRegistered(std::string_view family_name) const {
  absl::MutexLock lock(&mu_);
  return std::find(names_.begin(), names_.end(), family_name) != names_.end();
}

std::string Registry::Render() const {
  std::vector<Collector*> collectors;
  {
    absl::MutexLock lock(&mu_);
    // Working on a copy keeps the lock from being held while collectors run, some of which read
    // files.
    collectors = collectors_;
  }
  std::vector<Family> families;
  families.reserve(collectors.size() + 8);
  for (const Collector* c : collectors) c->Collect(&families);
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });

  std::string out;
  out.reserve(4096);
  for (Family& f : families) {
    // Skipped before the header is written, so no HELP and TYPE lines appear without samples.
    if (f.series.empty()) continue;
    // Shorter keys come first, then values compare as text, so "10" sorts before "9". Map order
    // alone would not do, because sort keys follow label names while vectors store values in
    // declared order.
    std::sort(f.series.begin(), f.series.end(), [](const Series& a, const Series& b) {
      if (a.sort_key.size() != b.sort_key.size()) return a.sort_key.size() < b.sort_key.size();
      return std::lexicographical_compare(a.sort_key.begin(), a.sort_key.end(), b.sort_key.begin(),
                                          b.sort_key.end());
    });
    out.append("# HELP ").append(f.name).push_back(' ');
    AppendEscaped(f.help, false, &out);
    out.append("\n# TYPE ").append(f.name).push_back(' ');
    out.append(f.type).push_back('\n');
    for (const Series& s : f.series) {
      out.append(f.name).append(s.labels).push_back(' ');
      AppendValue(s.value, &out);
      out.push_back('\n');
    }
  }
  return out;
}

namespace {

// The standard figures of the agent's own process, read at every render
// from /proc/self (the process's view of itself, not the host's).
class ProcessCollector : public Collector {
 public:
  void Describe(std::vector<std::string>* names) const override {
    for (const Info& i : kInfos) names->emplace_back(i.name);
  }

  // Each source is independent: if one cannot be read, its figures are left out of this render and
  // the others still appear.
  void Collect(std::vector<Family>* out) const override {
    absl::StatusOr<std::string> text = file::ToString("/proc/self/stat");
    absl::StatusOr<common::PidStat> st = text.ok() ? common::ParsePidStat(*text) : text.status();
    if (st.ok()) {
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
      // CPU times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3
      // seconds.
      Emit(0, (static_cast<double>(st->Utime) + static_cast<double>(st->Stime)) / ticks, out);
      Emit(1, static_cast<double>(st->Rss) * page, out);
      Emit(2, static_cast<double>(st->Vsize), out);
      // Read at every render: the kernel moves btime with the wall clock.
      absl::StatusOr<uint64_t> btime = common::ReadBootTime("/proc/stat");
      if (btime.ok() && *btime > 0) {
        // StartTime counts ticks since boot, so boot time is added: 1700000000 plus 12345 ticks at
        // 100 per second is 1700000123.45.
        Emit(3, static_cast<double>(*btime) + static_cast<double>(st->StartTime) / ticks, out);
      }
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
      int n = 0;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
      }
      ::closedir(d);
      Emit(4, n, out);
    }
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      // An unlimited setting is exposed as 2 to the power of 64, the nearest double to the largest
      // 64-bit value.
      Emit(5, rl.rlim_cur == RLIM_INFINITY ? 1.8446744073709552e19 : rl.rlim_cur, out);
    }
  }

 private:
  struct Info {
    const char* name;
    const char* help;
    const char* type;
  };
  // The position here is the index passed to Emit in Collect, so inserting or reordering entries
  // means changing those numbers too.
  static constexpr Info kInfos[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter"},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge"},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge"},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       "gauge"},
      {"process_open_fds", "Number of open file descriptors.", "gauge"},
      {"process_max_fds", "Maximum number of open file descriptors.", "gauge"},
  };

  // The family holds views of the table's literals, which have static storage and so stay valid
  // after this returns.
  static void Emit(int i, double v, std::vector<Family>* out) {
    out->push_back(Family{kInfos[i].name, kInfos[i].help, kInfos[i].type, {Series{{}, {}, v}}});
  }
};

Opts HandlerOpts(std::string name, std::string help) {
  Opts o;
  o.Namespace = "promhttp";
  o.Subsystem = "metric_handler";
  o.Name = std::move(name);
  o.Help = std::move(help);
  o.ConstLabels = {{"handler", "prometheus"}};
  return o;
}

struct HandlerMetrics {
  Gauge in_flight{HandlerOpts("requests_in_flight", "Current number of scrapes being served.")};
  CounterVec requests{HandlerOpts("requests_total", "Total number of scrapes by HTTP status code."),
                      {"code"}};
};

// Built on first use, with concurrent first callers waiting for the one that builds it. The object
// is never deleted, so references to it and the registry's pointers into it remain valid until the
// process ends.
HandlerMetrics& Handler() {
  static HandlerMetrics* h = [] {
    auto* m = new HandlerMetrics;
    // The Go handler shows these three codes from the start.
    for (std::string_view code : {"200", "500", "503"}) m->requests.WithLabelValues({code});
    return m;
  }();
  return *h;
}

}  // namespace

// Registration happens inside the static's initialiser, so no caller can see the registry without
// these collectors. It calls Handler(), which must therefore not call back into this function.
Registry& DefaultRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    static ProcessCollector* process = new ProcessCollector;
    (void)reg->Register(process);
    (void)reg->Register(&Handler().in_flight);
    (void)reg->Register(&Handler().requests);
    return reg;
  }();
  return *r;
}

std::string Render() { return DefaultRegistry().Render(); }

void ScrapeStarted() { Handler().in_flight.Inc(); }

// Needs a matching ScrapeStarted, or the in-flight gauge drops below its true level. A status not
// seen before gets its own series here. Sixteen characters hold any 32-bit int, the longest being
// -2147483648 with 11, so the conversion result needs no check.
void ScrapeFinished(int http_status) {
  char code[16];
  auto [end, ec] = std::to_chars(code, code + sizeof(code), http_status);
  (void)ec;
  Handler()
      .requests.WithLabelValues({std::string_view(code, static_cast<size_t>(end - code))})
      .Inc();
  Handler().in_flight.Dec();
}

// The text is rendered between the two accounting calls, so it counts this scrape as in flight but
// not yet as finished: a lone first scrape shows 1 in flight and 0 for code 200.
std::string HandleScrape() {
  ScrapeStarted();
  std::string text = Render();
  ScrapeFinished(200);
  return text;
}

}  // namespace agent::prom
