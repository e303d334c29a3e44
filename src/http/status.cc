/*
 * Gathers the agent's live figures into one ordered JSON document, judges that document and
 * renders it as text. StatusDocument collects the sections first and passes the result to
 * DegradedReasons last, since the judgement reads the finished sections. The judging and rendering
 * functions take their figures from the document alone, through small readers that turn a missing
 * or mistyped field into 0, an empty string or an empty object. RenderStatusText prints the line
 * of StatusHeadline first, and that line repeats the reasons stored in the document rather than
 * judging again. Times are Unix seconds, durations of collector cycles are milliseconds, and a
 * time of 0 means that the event has not happened.
 */
#include "http/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "absl/strings/str_join.h"
#include "cache/receive_data.h"
#include "cache/resend.h"
#include "cache/resend_report.h"
#include "common/version.h"
#include "config/config.h"
#include "config/reload.h"
#include "cron/scheduler.h"
#include "define/counters.h"
#include "funcs/df.h"
#include "http/stats.h"
#include "rpc/heartbeat.h"
#include "rpc/transfer.h"
#include "zorvik/utils/nameservice/name_container.h"
#include "zorvik/utils/zookeeper/zk_conn.h"

namespace agent::http {
namespace {

using Json = nlohmann::ordered_json;

int64_t NowUnix() { return common::UnixSeconds(std::chrono::system_clock::now()); }

// The send and heartbeat sections both merge these keys in with update(), so a key added here
// appears in both unless it is erased afterwards.
Json OutcomeJson(const common::Outcome::View& v) {
  Json j;
  j["last_success"] = v.last_success;
  j["last_error"] = v.last_error;
  j["last_error_time"] = v.last_failure;
  j["failing_since"] = v.failing_since;
  return j;
}

// A failed lookup and a lookup that finds no node both leave "nodes" as an empty array; the key is
// present either way.
Json NamesJson(const std::string& directory, const std::string& short_name,
               const std::string& in_use) {
  Json j;
  j["directory"] = directory;
  Json nodes = Json::array();
  if (auto all = nameservice::GetAllServiceAddr(short_name); all.ok()) {
    for (const std::string& n : *all) nodes.push_back(n);
  }
  j["nodes"] = std::move(nodes);
  j["in_use"] = in_use;
  return j;
}

Json ZooKeeperJson(const config::GlobalConfig& cfg) {
  Json j;
  j["servers"] = cfg.Zk;
  // A failed connection does not fail the document. It yields the state "no connection", which
  // DegradedReasons does not accept as a session, and a "since" of 0, which makes the text omit
  // the time.
  auto conn = zookeeper::PooledZkConn(cfg.Zk);
  if (conn.ok()) {
    auto [state, since] = (*conn)->StateSince();
    j["state"] = zookeeper::StateName(state);
    j["since"] = since;
  } else {
    j["state"] = "no connection";
    j["since"] = 0;
  }
  return j;
}

// A stat of a resend directory within kResendAnswerWait, on a helper thread
// of its own; a directory still missing (made by its first store) answers.
// It tells a directory that stopped answering before a call of the buffer
// has waited long enough for the buffer to say so.
funcs::TimedStatFs& ResendProbe() {
  // Built on first use and never deleted, so a helper thread still blocked in stat() while the
  // process ends does not find the object destroyed.
  static auto* probe = new funcs::TimedStatFs(
      [](const std::string& path) -> absl::StatusOr<funcs::FsStats> {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) {
          return absl::UnavailableError(std::string("stat ") + path + ": " + std::strerror(errno));
        }
        // The figures stay at their defaults because ResendJson only looks at whether the probe
        // timed out or failed.
        return funcs::FsStats{};
      },
      absl::FromChrono(kResendAnswerWait));
  return *probe;
}

Json ResendJson(const config::GlobalConfig& cfg) {
  Json out = Json::array();
  const auto dirs = cache::ResendDirs(cfg);
  std::vector<std::string> paths;
  for (const auto& d : dirs) paths.push_back(d.second);
  // All directories are probed in one call. Answers are matched to directories by index below, so
  // paths must keep the order of dirs.
  const std::vector<funcs::TimedStatFs::Answer> answers = ResendProbe().StatAll(paths);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto& [label, path] = dirs[i];
    Json j;
    j["label"] = label;
    j["path"] = path;
    // No totals means the buffer has no figures for this directory. The numbers then become 0, and
    // "replay" says "not read yet" to tell this apart from a directory that is really empty.
    std::optional<cache::ResendTotals> totals = cache::GResendBuffer().Totals(path);
    j["files"] = totals ? totals->files : 0;
    j["bytes"] = totals ? totals->bytes : 0;
    j["oldest_value_age"] = totals ? totals->oldest_age : 0;
    j["replay"] = !totals ? "not read yet" : totals->replaying ? "replaying" : "idle";
    // Silent: a call of the agent's own on the directory has hung.
    const funcs::TimedStatFs::Answer& a = answers[i];
    // Either sign is enough for "no": the probe just made ran out of time, or the buffer reports
    // one of its own calls as hung.
    j["answers"] = !a.timed_out && !cache::GResendBuffer().Silent(path);
    // The time-out is tested first, so a.stats is not consulted for a probe that never finished. A
    // timed-out directory thus has answers=false and no error text from here, while a refused stat
    // has an error such as "stat /data/resend: Permission denied".
    j["error"] = a.timed_out || a.stats.ok() ? "" : std::string(a.stats.status().message());
    out.push_back(std::move(j));
  }
  return out;
}

// One entry per collector group, in table order. Readers get the same keys whether or not
// collection is running.
Json GroupsJson() {
  std::vector<cron::GroupFigures> figures = cron::CollectFigures();
  if (figures.empty()) {
    // Not collecting: the table with its periods, and nothing done.
    for (const cron::FuncsAndInterval& g : cron::Mappers()) {
      cron::GroupFigures f;
      f.period_s = g.Interval;
      for (const cron::NamedFunc& fn : g.Fs) f.collectors.push_back(fn.name);
      figures.push_back(std::move(f));
    }
  }
  Json out = Json::array();
  for (size_t i = 0; i < figures.size(); ++i) {
    const cron::GroupFigures& f = figures[i];
    Json j;
    // Groups are numbered from 1 by their position, so the first entry is group 1.
    j["group"] = i + 1;
    j["collectors"] = f.collectors;
    j["period"] = f.period_s;
    j["cycles"] = f.cycles;
    j["last_start"] = f.last_start;
    j["last_duration_ms"] = f.last_duration_ms;
    j["last_values"] = f.last_values;
    j["overruns"] = f.overruns;
    j["last_error"] = f.last_error;
    j["last_error_time"] = f.last_error_time;
    // Forced to 0 outside a cycle, so that readers can take any value above 0 as a cycle in
    // progress.
    j["running_ms"] = f.running ? f.running_ms : 0;
    j["stuck"] = f.stuck;
    out.push_back(std::move(j));
  }
  return out;
}

// Returns 0 when the key is missing, the value is not a number, or j is not an object at all
// (find() then returns end()). Callers therefore cannot tell a missing figure from a real 0, and
// treat both alike.
int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// The text counterpart of Int: an absent or non-string field reads as "".
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into doc, or to one shared empty object that lives as long as the process.
// Calls can be nested without checks, but doc must outlive the result, so do not pass a temporary.
const Json& Section(const Json& doc, const char* key) {
  static const Json* empty = new Json(Json::object());
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? *it : *empty;
}

// Gives, for example, "group 3 (cpu, mem)". The collector entries must be strings, as GroupsJson
// writes them; get() throws on another type.
std::string GroupName(const Json& g) {
  std::vector<std::string> names;
  if (auto it = g.find("collectors"); it != g.end() && it->is_array()) {
    for (const auto& n : *it) names.push_back(n.get<std::string>());
  }
  return "group " + std::to_string(Int(g, "group")) + " (" + absl::StrJoin(names, ", ") + ")";
}

// "2026-01-04 10:00:00 +0800" in the local zone; "never" for 0.
std::string LocalTime(int64_t unix_s) {
  if (unix_s == 0) return "never";
  const time_t t = static_cast<time_t>(unix_s);
  struct tm tm;
  // localtime_r fills the caller's own struct; plain localtime shares one static buffer between
  // threads.
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// LocalTime with the age against `now`: "... (35 s ago)".
std::string When(int64_t t, int64_t now) {
  if (t == 0) return "never";
  // The age is clamped at 0 because "now" is taken before the sections are gathered, so an event
  // recorded meanwhile can be later: t = 1003 with now = 1000 gives "0 s ago".
  return LocalTime(t) + " (" + std::to_string(std::max<int64_t>(0, now - t)) + " s ago)";
}

std::string Count(const Json& j, const char* key) { return std::to_string(Int(j, key)); }

}  // namespace

// Reasons come out in a fixed order: ZooKeeper, transfer nodes, sends, groups, resend directories.
// An absent zookeeper section counts as no session, whereas absent groups or resend arrays add
// nothing.
std::vector<std::string> DegradedReasons(const Json& doc) {
  std::vector<std::string> reasons;
  const int64_t now = Int(doc, "now");
  const Json& zk = Section(doc, "zookeeper");
  const std::string state = Str(zk, "state");
  // The comparison is by name, so these two strings must match what zookeeper::StateName returns
  // for the two connected states.
  if (state != "StateHasSession" && state != "StateConnected") {
    reasons.push_back("no ZooKeeper session (" + state + ")");
  }
  const Json& send = Section(doc, "send");
  const Json& transfer = Section(Section(doc, "name_service"), "transfer");
  // A fixed transfer.addr needs no node of the name service.
  if (Str(send, "fixed_address").empty()) {
    auto nodes = transfer.find("nodes");
    // A missing or malformed list counts as no node, the same as an empty one.
    if (nodes == transfer.end() || !nodes->is_array() || nodes->empty()) {
      reasons.push_back("no transfer node in " + Str(transfer, "directory"));
    }
  }
  const int64_t failing = Int(send, "failing_since");
  // The limit itself is still tolerated: with now = 1000, a failing_since of 940 (60 s) gives no
  // reason and 939 (61 s) does. The test for 0 matters, because 0 means not failing and would
  // otherwise yield an age of decades.
  if (failing != 0 && now - failing > kSendFailingSeconds) {
    reasons.push_back("sends failing for " + std::to_string(now - failing) +
                      " s: " + Str(send, "last_error"));
  }
  if (auto groups = doc.find("groups"); groups != doc.end() && groups->is_array()) {
    for (const Json& g : *groups) {
      // The period is in seconds and the cycle figures are in milliseconds. A period of 10 becomes
      // 10000, so a cycle of 10000 ms is in time and one of 10001 ms has missed it.
      const int64_t period_ms = Int(g, "period") * 1000;
      const int64_t running = Int(g, "running_ms");
      // Stuck is tested first so that a group gives at most one reason, the graver one. Otherwise
      // the cycle now running is checked, and then the last finished one, provided there has been
      // one.
      if (g.value("stuck", false)) {
        reasons.push_back(GroupName(g) + " stuck for " + std::to_string(running / 1000) + " s");
      } else if (running > period_ms ||
                 (Int(g, "cycles") > 0 && Int(g, "last_duration_ms") > period_ms)) {
        reasons.push_back(GroupName(g) + " missed its period");
      }
    }
  }
  if (auto dirs = doc.find("resend"); dirs != doc.end() && dirs->is_array()) {
    for (const Json& d : *dirs) {
      const std::string name = "resend directory " + Str(d, "label") + " (" + Str(d, "path") + ")";
      // A document without the key counts as answering. Silence takes precedence over an error, so
      // each directory adds at most one reason.
      if (!d.value("answers", true)) {
        reasons.push_back(name + " does not answer");
      } else if (!Str(d, "error").empty()) {
        reasons.push_back(name + " cannot be read: " + Str(d, "error"));
      }
    }
  }
  return reasons;
}

Json StatusDocument() {
  // Held for the whole function, so the sections built from cfg all describe the same
  // configuration object even if a reload happens meanwhile.
  auto cfg = config::Config();
  Json doc;
  doc["version"] = kVersion;
  doc["now"] = NowUnix();
  auto created = GetCreateTime();
  // Divided by 1000 to turn milliseconds into the seconds that LocalTime expects; 0 when the
  // creation time cannot be read.
  doc["started"] = created.ok() ? *created / 1000 : 0;
  // Placeholders: ordered_json keeps keys in insertion order, so setting both here keeps the
  // verdict ahead of the sections. The real values are assigned at the end without moving the
  // keys.
  doc["healthy"] = true;
  doc["reasons"] = Json::array();

  const config::IpOrigin origin = config::CurrentIpOrigin();
  doc["address"] = {{"ip", cfg->Ip}, {"origin", origin.source}, {"since", origin.since}};

  const common::Outcome::View reload = config::ReloadOutcome().Get();
  Json conf;
  conf["file"] = config::ConfigFile();
  // The later of success and failure is the last attempt. With a success at 100 and a failure at
  // 200 this is 200 and the result is the error text; equal times count as "ok", and no attempt at
  // all gives 0 and "".
  conf["last_reload"] = std::max(reload.last_success, reload.last_failure);
  conf["last_reload_result"] = reload.last_success == 0 && reload.last_failure == 0 ? ""
                               : reload.last_success >= reload.last_failure         ? "ok"
                                                                            : reload.last_error;
  doc["configuration"] = std::move(conf);

  doc["zookeeper"] = ZooKeeperJson(*cfg);

  const common::Outcome::View sends = rpc::TransferOutcome().Get();
  const common::Outcome::View beats = rpc::HeartbeatOutcome().Get();
  Json names;
  // A configured address takes precedence over the peer of the last recorded send outcome as the
  // one in use.
  names["transfer"] = NamesJson(cfg->Transfer.Ns, "transferns",
                                cfg->Transfer.Addr.empty() ? sends.peer : cfg->Transfer.Addr);
  // The key exists only when a gray directory is configured; the text output skips services that
  // have no section.
  if (!cfg->Transfer.Gray.empty())
    names["gray"] = NamesJson(cfg->Transfer.Gray, "transfergray", "");
  names["heartbeat"] = NamesJson(cfg->Heartbeat.Ns, "heartbeatns", beats.peer);
  doc["name_service"] = std::move(names);

  Json send;
  // The same test GroupsJson uses: no figures means that collection is not running.
  send["collecting"] = !cron::CollectFigures().empty();
  send["fixed_address"] = cfg->Transfer.Addr;
  send["queued"] = counters::BuiltInProcesNum.load();
  cache::ReceiveData* rd = cache::ReceiveDataCache();
  // Without a receive queue there is nothing waiting, so a null pointer reads as 0.
  send["waiting"] = rd != nullptr ? static_cast<int64_t>(rd->QueuedValues()) : 0;
  send["sent"] = counters::TransferSuccessNum.load();
  send["failed"] = rpc::TransferFailedValues();
  send["retried"] = counters::TransferRetryNum.load();
  send["lost"] = counters::LostValueNum.load();
  // Merged flat into this section, which is where DegradedReasons looks for failing_since and
  // last_error.
  send.update(OutcomeJson(sends));
  doc["send"] = std::move(send);

  doc["resend"] = ResendJson(*cfg);
  doc["groups"] = GroupsJson();

  Json hb;
  hb["node"] = beats.peer;
  hb.update(OutcomeJson(beats));
  // Only the send path is judged by how long it has been failing, so the heartbeat section does
  // not carry this key.
  hb.erase("failing_since");
  doc["heartbeat"] = std::move(hb);

  // Must follow the last section: one added after this call would not be judged.
  const std::vector<std::string> reasons = DegradedReasons(doc);
  doc["healthy"] = reasons.empty();
  doc["reasons"] = reasons;
  return doc;
}

// The verdict follows the "reasons" array and not the "healthy" flag; a missing or empty array
// reads as healthy.
std::string StatusHeadline(const Json& doc) {
  std::string line =
      "agent " + Str(doc, "version") + " running since " + LocalTime(Int(doc, "started")) + ": ";
  std::vector<std::string> reasons;
  if (auto it = doc.find("reasons"); it != doc.end() && it->is_array()) {
    for (const auto& r : *it) reasons.push_back(r.get<std::string>());
  }
  if (reasons.empty()) return line + "healthy";
  return line + "degraded: " + absl::StrJoin(reasons, "; ");
}

std::string RenderStatusText(const Json& doc) {
  const int64_t now = Int(doc, "now");
  // Sections of key-value rows, and the groups as a table.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
  // The returned pointer refers to an element of sections, and the next add() may reallocate that
  // vector. Assign rows anew after each add() and do not use an earlier pointer again.
  auto add = [&](std::string title) {
    sections.push_back({std::move(title), {}});
    return &sections.back().second;
  };

  const Json& address = Section(doc, "address");
  auto* rows = add("address");
  rows->push_back({"ip", Str(address, "ip")});
  rows->push_back(
      {"from", Str(address, "origin") +
                   (Int(address, "since") != 0 ? ", " + When(Int(address, "since"), now) : "")});

  const Json& conf = Section(doc, "configuration");
  rows = add("configuration");
  rows->push_back({"file", Str(conf, "file")});
  const std::string result = Str(conf, "last_reload_result");
  // Any result other than "ok" is printed as the error text of a failed reload.
  rows->push_back({"last reload", Int(conf, "last_reload") == 0
                                      ? "never"
                                      : When(Int(conf, "last_reload"), now) + ": " +
                                            (result == "ok" ? "ok" : "failed: " + result)});

  const Json& zk = Section(doc, "zookeeper");
  rows = add("zookeeper");
  rows->push_back({"servers", Str(zk, "servers")});
  rows->push_back(
      {"session",
       Str(zk, "state") + (Int(zk, "since") != 0 ? " since " + When(Int(zk, "since"), now) : "")});

  const Json& names = Section(doc, "name_service");
  rows = add("name service");
  for (const char* service : {"transfer", "gray", "heartbeat"}) {
    const Json& s = Section(names, service);
    // Section returns the empty object for an absent service, so one that is not configured gets
    // no row.
    if (s.empty()) continue;
    std::vector<std::string> nodes;
    if (auto it = s.find("nodes"); it != s.end() && it->is_array()) {
      for (const auto& n : *it) nodes.push_back(n.get<std::string>());
    }
    rows->push_back({service, Str(s, "directory") + ": " +
                                  (nodes.empty() ? "no node" : absl::StrJoin(nodes, " "))});
    if (!Str(s, "in_use").empty()) {
      rows->push_back({std::string(service) + " in use", Str(s, "in_use")});
    }
  }

  const Json& send = Section(doc, "send");
  rows = add("send path");
  rows->push_back({"collecting", send.value("collecting", false) ? "yes" : "no"});
  if (!Str(send, "fixed_address").empty())
    rows->push_back({"transfer.addr", Str(send, "fixed_address")});
  rows->push_back({"queued", Count(send, "queued") + " values since start, " +
                                 Count(send, "waiting") + " waiting now"});
  rows->push_back({"sent", Count(send, "sent")});
  rows->push_back({"failed", Count(send, "failed")});
  rows->push_back({"retried", Count(send, "retried")});
  rows->push_back({"lost", Count(send, "lost")});
  rows->push_back({"last success", When(Int(send, "last_success"), now)});
  rows->push_back({"last error",
                   Int(send, "last_error_time") == 0
                       ? "none"
                       : When(Int(send, "last_error_time"), now) + ": " + Str(send, "last_error")});
  if (Int(send, "failing_since") != 0) {
    rows->push_back({"failing since", When(Int(send, "failing_since"), now)});
  }

  if (auto dirs = doc.find("resend"); dirs != doc.end() && dirs->is_array()) {
    for (const Json& d : *dirs) {
      rows = add("resend " + Str(d, "label"));
      rows->push_back({"path", Str(d, "path")});
      rows->push_back({"files", Count(d, "files") + " (" + Count(d, "bytes") + " bytes)"});
      // With no files the age would be 0 and look like a value just stored, so a dash is printed.
      rows->push_back(
          {"oldest value", Int(d, "files") == 0 ? "-" : Count(d, "oldest_value_age") + " s old"});
      rows->push_back({"replay", Str(d, "replay")});
      rows->push_back({"answers", !d.value("answers", true) ? "no"
                                  : Str(d, "error").empty() ? "yes"
                                                            : "error: " + Str(d, "error")});
    }
  }

  const Json& hb = Section(doc, "heartbeat");
  rows = add("heartbeat");
  rows->push_back({"node", Str(hb, "node").empty() ? "-" : Str(hb, "node")});
  rows->push_back({"last success", When(Int(hb, "last_success"), now)});
  rows->push_back(
      {"last error", Int(hb, "last_error_time") == 0
                         ? "none"
                         : When(Int(hb, "last_error_time"), now) + ": " + Str(hb, "last_error")});

  // One width for all sections, so the values form a single column down the page. It is the
  // longest key, which keeps the subtraction below from wrapping: if that is "heartbeat in use"
  // (16), "ip" is followed by 16 - 2 + 2 = 16 spaces.
  size_t key_width = 0;
  for (const auto& [title, rs] : sections) {
    for (const auto& [k, v] : rs) key_width = std::max(key_width, k.size());
  }
  std::string out = StatusHeadline(doc) + "\n";
  for (const auto& [title, rs] : sections) {
    out += "\n" + title + "\n";
    for (const auto& [k, v] : rs) {
      out += "  " + k + std::string(key_width - k.size() + 2, ' ') + v + "\n";
    }
  }

  // The groups, one row each.
  std::vector<std::vector<std::string>> table = {
      {"group", "period", "last start", "took", "values", "overruns", "last error"}};
  if (auto groups = doc.find("groups"); groups != doc.end() && groups->is_array()) {
    for (const Json& g : *groups) {
      std::vector<std::string> collectors;
      for (const auto& n : g.value("collectors", Json::array())) {
        collectors.push_back(n.get<std::string>());
      }
      // Shows the last finished cycle unless one is under way. Stuck overrides running, and both
      // override the last duration: a stuck group with running_ms 95000 shows "stuck 95 s".
      std::string took = Int(g, "cycles") == 0 ? "-" : Count(g, "last_duration_ms") + " ms";
      if (g.value("stuck", false)) {
        took = "stuck " + std::to_string(Int(g, "running_ms") / 1000) + " s";
      } else if (Int(g, "running_ms") > 0) {
        took = "running " + Count(g, "running_ms") + " ms";
      }
      const std::string error = Int(g, "last_error_time") == 0
                                    ? "-"
                                    : Str(g, "last_error") + " (" +
                                          std::to_string(now - Int(g, "last_error_time")) +
                                          " s ago)";
      // Each row needs exactly as many cells as the header, in its order, because the widths below
      // are sized by the header row and indexed by cell.
      table.push_back(
          {Count(g, "group") + " " + absl::StrJoin(collectors, ","), Count(g, "period") + " s",
           Int(g, "last_start") == 0 ? "-" : LocalTime(Int(g, "last_start")), took,
           Int(g, "cycles") == 0 ? "-" : Count(g, "last_values"), Count(g, "overruns"), error});
    }
  }
  std::vector<size_t> width(table[0].size(), 0);
  for (const auto& row : table) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  out += "\ncollector groups\n";
  for (const auto& row : table) {
    std::string line = " ";
    for (size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      // The last column is not padded, which avoids trailing spaces. Elsewhere the padding plus
      // the next cell's leading space leaves two spaces after the widest cell: "10 s" in a column
      // 6 wide gets 3 + 1 = 4.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 1, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace agent::http
