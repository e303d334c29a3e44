/*
 * Turns JSON text into a GlobalConfig, checks it, and publishes it as the process-wide record that
 * other code reads through shared pointers. Decoding is table-driven: DecodeRoot binds key names
 * to the fields of one config object, and Section walks the JSON against such tables, recursing
 * through the functions they hold. ReadConfigFile runs read, UTF-8 repair, parse, null test and
 * validation in that order, and TryLoadConfig publishes only a config that passed them all, so a
 * refused file leaves the current record in force. A published record is never edited in place:
 * UpdateConfig copies it, edits the copy and swaps the pointer. RenderConfigJson goes the other
 * way, for display.
 */
#include "config/config.h"

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/clock.h"
#include "common/file/file.h"
#include "common/json.h"
#include "common/utf8.h"
#include "zorvik/log/logger.h"

namespace agent::config {
namespace {

using Json = nlohmann::ordered_json;

// Serialises the writers of the records below; readers of the current
// record load it without a lock.
ABSL_CONST_INIT absl::Mutex g_writer_mu(absl::kConstInit);

// The process-wide records are never destroyed: task threads may still read
// them while the process exits.
std::shared_ptr<const GlobalConfig>& Current() {
  // The first call creates a default-constructed GlobalConfig, so a reader that comes before any
  // load gets a default record and not a null pointer. Callers go through std::atomic_load and
  // std::atomic_store on the returned reference; a plain read or assignment would race with them.
  static auto* cur =
      new std::shared_ptr<const GlobalConfig>(std::make_shared<const GlobalConfig>());
  return *cur;
}

// Empty until TryLoadConfig has met a file that exists. The reference is good only while
// g_writer_mu is held, which is why ConfigFile() hands out a copy.
std::string& ConfigFilePath() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_writer_mu) {
  static auto* path = new std::string;
  return *path;
}

// ---- decoding ----

const char* KindName(const Json& v) {
  // The names match the JSON kinds, with whole and fractional numbers both called "number";
  // TypeError adds the value itself to tell them apart.
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

// Numbers are quoted with their value because the kind alone would not explain a refusal: 1.5 for
// interval.cpu gives "json: cannot unmarshal number 1.5 into field interval.cpu of type int64".
absl::Status TypeError(const Json& v, const std::string& path, const char* want) {
  std::string got = KindName(v);
  if (v.is_number()) got = "number " + v.dump();
  return absl::InvalidArgumentError("json: cannot unmarshal " + got + " into field " + path +
                                    " of type " + want);
}

// Only ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters lie
// outside A to Z and pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Members of the root have no leading dot: an empty path with "log" gives "log", and "log" with
// "logsize" gives "log.logsize".
std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Integers: whole JSON numbers only, within [lo, hi].
absl::Status DecodeInt(const Json& v, const std::string& path, int64_t lo, int64_t hi,
                       const char* type, int64_t* out) {
  // Null counts as "not set": the field keeps the value it had, which is its default on a first
  // decode. The other scalar decoders below do the same.
  if (v.is_null()) return absl::OkStatus();
  // The parser stores a non-negative literal as unsigned and a negative one as signed, and
  // is_number_integer() is true for both, so the second test is what separates them. The literal
  // 60.0 is a float and fits neither branch, so it is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n >= lo && n <= hi) return *out = n, absl::OkStatus();
  } else if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // Only the upper bound is compared, which is right as long as lo is not positive and hi is not
    // negative. For Int32, 3000000000 is above 2147483647 and ends in the type error instead of
    // wrapping.
    if (n <= static_cast<uint64_t>(hi)) return *out = static_cast<int64_t>(n), absl::OkStatus();
  }
  return TypeError(v, path, type);
}

// The whole int64 range is allowed, so the one integer literal refused by the bounds is an
// unsigned one above the int64 maximum.
absl::Status Int64(const Json& v, const std::string& path, int64_t* out) {
  return DecodeInt(v, path, std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max(), "int64", out);
}

absl::Status Int32(const Json& v, const std::string& path, int32_t* out) {
  // Starting from the current value makes the write-back harmless: after a null or an error n is
  // unchanged and the field gets its old value again.
  int64_t n = *out;
  absl::Status st = DecodeInt(v, path, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max(), "int32", &n);
  *out = static_cast<int32_t>(n);
  return st;
}

absl::Status Float64(const Json& v, const std::string& path, double* out) {
  if (v.is_null()) return absl::OkStatus();
  // Whole numbers are taken too, so 50 and 50.0 give the same double.
  if (!v.is_number()) return TypeError(v, path, "float64");
  *out = v.get<double>();
  return absl::OkStatus();
}

absl::Status Bool(const Json& v, const std::string& path, bool* out) {
  if (v.is_null()) return absl::OkStatus();
  // There is no conversion from other kinds: 0, 1 and "true" are all refused.
  if (!v.is_boolean()) return TypeError(v, path, "bool");
  *out = v.get<bool>();
  return absl::OkStatus();
}

absl::Status String(const Json& v, const std::string& path, std::string* out) {
  if (v.is_null()) return absl::OkStatus();
  // A number is not turned into text; a string field needs a quoted value.
  if (!v.is_string()) return TypeError(v, path, "string");
  *out = v.get<std::string>();
  return absl::OkStatus();
}

absl::Status StringList(const Json& v, const std::string& path, std::vector<std::string>* out) {
  // Unlike the scalars, a null list empties the field instead of keeping what was there.
  if (v.is_null()) return out->clear(), absl::OkStatus();
  if (!v.is_array()) return TypeError(v, path, "[]string");
  // Elements are gathered in a local list, so an error in a later element leaves the field
  // untouched.
  std::vector<std::string> list;
  for (const Json& e : v) {
    std::string s;
    if (!e.is_null() && !e.is_string()) return TypeError(e, path, "string");
    // A null element becomes an empty string and keeps its place: ["eth", null] gives two entries,
    // "eth" and "".
    if (e.is_string()) s = e.get<std::string>();
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return absl::OkStatus();
}

// Decodes one member into its field; the path names it in errors.
using FieldFn = std::function<absl::Status(const Json& v, const std::string& path)>;
// A section's members by lower-case key.
using Fields = std::vector<std::pair<std::string_view, FieldFn>>;

// The returned function holds the bare pointer, as do those of the builders below, so the field
// must outlive it. DecodeRoot meets this by building its table and walking it within one call,
// while the caller owns the config.
FieldFn Str(std::string* out) {
  return [out](const Json& v, const std::string& p) { return String(v, p, out); };
}
FieldFn I64(int64_t* out) {
  return [out](const Json& v, const std::string& p) { return Int64(v, p, out); };
}
FieldFn Flag(bool* out) {
  return [out](const Json& v, const std::string& p) { return Bool(v, p, out); };
}
FieldFn List(std::vector<std::string>* out) {
  return [out](const Json& v, const std::string& p) { return StringList(v, p, out); };
}

// Walks the members of an object and hands each known one to its field;
// keys match without regard to letter case. Null leaves the section as it
// is; any other non-object fails.
absl::Status Section(const Json& v, const std::string& path, const char* type,
                     const Fields& fields) {
  if (v.is_null()) return absl::OkStatus();
  // The root has an empty path, so an error about it is given the name "(root)".
  if (!v.is_object()) return TypeError(v, path.empty() ? "(root)" : path, type);
  for (const auto& [key, value] : v.items()) {
    // Only the key from the document is lowered, so the names in the tables must be written in
    // lower case; an entry such as "deviceName" would never match.
    std::string lower = Lower(key);
    for (const auto& [name, decode] : fields) {
      // A key that matches no entry is skipped without an error. The ordered JSON type keeps the
      // order of the document, so of two keys that differ only in case, such as "ip" and "IP", the
      // later one decides.
      if (lower != name) continue;
      // The path takes the key as the document spells it. The first error ends the walk with
      // earlier members already written, so a caller must drop the config on failure, as
      // ParseConfig does.
      absl::Status st = decode(value, Join(path, key));
      if (!st.ok()) return st;
      break;
    }
  }
  return absl::OkStatus();
}

FieldFn BlackWhite(BlackWhiteList* out) {
  // Each of the two lists is replaced on its own: a key that is absent leaves its list alone,
  // while null empties it.
  return [out](const Json& v, const std::string& p) {
    return Section(v, p, "BlackWhiteList",
                   {{"whitelist", List(&out->WhiteList)}, {"blacklist", List(&out->Blacklist)}});
  };
}

FieldFn Collector(CollectorConfig* c) {
  return [c](const Json& v, const std::string& p) {
    FieldFn diskstats = [c](const Json& v, const std::string& p) {
      return Section(v, p, "DiskStatsConfig",
                     {{"devicename", BlackWhite(&c->DiskStats.DeviceName)}});
    };
    FieldFn filesys = [c](const Json& v, const std::string& p) {
      // Null has to be caught before Section, which would accept it and keep the old lists. Here
      // it drops the lists and the flag together, so that HasFileSys and FileSys agree.
      if (v.is_null()) {
        c->HasFileSys = false;
        c->FileSys = {};
        return absl::OkStatus();
      }
      // The flag records that the section was present, even as an empty object, since the lists
      // alone cannot tell that from an absent one. Other kinds do not set it and get their type
      // error from Section.
      if (v.is_object()) c->HasFileSys = true;
      return Section(v, p, "FileSysConfig",
                     {
                         {"filesystem", BlackWhite(&c->FileSys.FileSystem)},
                         {"mountdevice", BlackWhite(&c->FileSys.MountDevice)},
                         {"mountpoint", BlackWhite(&c->FileSys.MountPoint)},
                     });
    };
    return Section(
        v, p, "CollectorConfig",
        {{"ifaceprefix", List(&c->IfacePrefix)}, {"diskstats", diskstats}, {"filesys", filesys}});
  };
}

FieldFn Limit(std::optional<LimitConfig>* limit) {
  return [limit](const Json& v, const std::string& p) {
    // Null removes the limits altogether, while an absent key leaves the optional as it was.
    if (v.is_null()) {
      limit->reset();
      return absl::OkStatus();
    }
    // An existing value is kept and only the members present are overwritten. It must exist before
    // the next line, since the member functions point into the optional's storage.
    if (!limit->has_value()) limit->emplace();
    LimitConfig* m = &**limit;
    FieldFn cpu = [m](const Json& v, const std::string& p) { return Float64(v, p, &m->Cpu); };
    FieldFn memory = [m](const Json& v, const std::string& p) { return Int32(v, p, &m->Memory); };
    return Section(v, p, "LimitConfig",
                   {
                       {"cpu_disable", Flag(&m->CpuDisable)},
                       {"memory_disable", Flag(&m->MemoryDisable)},
                       {"cpu", cpu},
                       {"memory", memory},
                   });
  };
}

// "klog.keywords": a list of {"name", "shortname"} objects.
FieldFn KlogKeywords(std::vector<KlogKeyword>* out) {
  return [out](const Json& v, const std::string& p) {
    if (v.is_null()) return out->clear(), absl::OkStatus();
    if (!v.is_array()) return TypeError(v, p, "[]KlogKeyword");
    std::vector<KlogKeyword> list;
    for (const Json& e : v) {
      KlogKeyword k;
      // Section accepts a null element, so it adds a keyword with default fields; the names are
      // judged later, in Validate. Errors carry the path of the list, without the index of the
      // element.
      absl::Status st =
          Section(e, p, "KlogKeyword", {{"name", Str(&k.Name)}, {"shortname", Str(&k.ShortName)}});
      if (!st.ok()) return st;
      list.push_back(std::move(k));
    }
    *out = std::move(list);
    return absl::OkStatus();
  };
}

// A section of plain fields.
FieldFn Plain(const char* type, Fields fields) {
  // The table is moved into the function because it is used only when the section is met, after
  // Plain has returned. Its keys are views and so must refer to text that lives as long, as string
  // literals do.
  return [type, fields = std::move(fields)](const Json& v, const std::string& p) {
    return Section(v, p, type, fields);
  };
}

// "monitor.processes": a list of {"name", "type"} objects.
FieldFn MonitorList(std::vector<MonitorProcessConfig>* out) {
  return [out](const Json& v, const std::string& p) {
    if (v.is_null()) return out->clear(), absl::OkStatus();
    if (!v.is_array()) return TypeError(v, p, "[]MonitorProcess");
    std::vector<MonitorProcessConfig> list;
    for (const Json& e : v) {
      // Section would let a null element pass as an entry with default fields, so this test
      // refuses it first.
      if (!e.is_object()) return TypeError(e, p, "MonitorProcess");
      MonitorProcessConfig m;
      // The function points at the local m, so it must not outlive this turn of the loop; the
      // table that holds it is a temporary of the next statement.
      FieldFn type = [&m](const Json& v, const std::string& p) { return Int32(v, p, &m.Type); };
      absl::Status st = Section(e, p, "MonitorProcess", {{"name", Str(&m.Name)}, {"type", type}});
      if (!st.ok()) return st;
      list.push_back(std::move(m));
    }
    *out = std::move(list);
    return absl::OkStatus();
  };
}

// Adding a setting takes one entry here, with its key in lower case and the builder for the
// field's type. Only types are checked at this stage: a value such as a timeout of 0 decodes well
// and is left to Validate. A null root also succeeds and changes nothing.
absl::Status DecodeRoot(const Json& v, GlobalConfig* c) {
  auto& h = c->Heartbeat;
  auto& t = c->Transfer;
  auto& i = c->Interval;
  auto& l = c->Log;
  auto& g = c->Package;
  auto& r = c->Resender;
  return Section(
      v, "", "GlobalConfig",
      {
          {"ip", Str(&c->Ip)},
          {"zk", Str(&c->Zk)},
          {"plugin",
           Plain("PluginConfig", {{"dir", Str(&c->Plugin.Dir)}, {"wget", Str(&c->Plugin.Wget)}})},
          {"heartbeat", Plain("HeartbeatConfig",
                              {
                                  {"addr", Str(&h.Addr)},
                                  {"ns", Str(&h.Ns)},
                                  {"enabled", Flag(&h.Enabled)},
                                  {"interval", I64(&h.Interval)},
                                  {"timeout", I64(&h.Timeout)},
                                  {"alive_interval", I64(&h.AliveInterval)},
                                  {"sync_interval", I64(&h.SyncInterval)},
                              })},
          {"transfer", Plain("TransferConfig",
                             {
                                 {"addr", Str(&t.Addr)},
                                 {"ns", Str(&t.Ns)},
                                 {"gray", Str(&t.Gray)},
                                 {"enabled", Flag(&t.Enabled)},
                                 {"interval", I64(&t.Interval)},
                                 {"timeout", I64(&t.Timeout)},
                                 {"token", Str(&t.Token)},
                                 {"nopause", Flag(&t.Nopause)},
                             })},
          {"interval", Plain("IntervalConfig",
                             {
                                 {"cpu", I64(&i.Cpu)},
                                 {"net", I64(&i.Net)},
                                 {"mem", I64(&i.Mem)},
                                 {"load", I64(&i.Load)},
                                 {"diskio", I64(&i.DiskIo)},
                                 {"agent", I64(&i.Agent)},
                             })},
          {"log", Plain("LogConfig",
                        {
                            {"logdir", Str(&l.Logdir)},
                            {"logprefix", Str(&l.Logprefix)},
                            {"logsuffix", Str(&l.Logsuffix)},
                            {"logsize", I64(&l.Logsize)},
                            {"logtotalsize", I64(&l.Logtotalsize)},
                            {"loglevel", Str(&l.Loglevel)},
                            {"logretention", I64(&l.Logretention)},
                        })},
          {"limit", Limit(&c->Limit)},
          {"collector", Collector(&c->Collector)},
          {"http", Plain("HttpConfig",
                         {
                             {"enabled", Flag(&c->Http.Enabled)},
                             {"listen_port", I64(&c->Http.ListenPort)},
                             {"remote_admin", Flag(&c->Http.RemoteAdmin)},
                         })},
          {"package", Plain("PackageConfig",
                            {
                                {"size", I64(&g.Size)},
                                {"frequency", I64(&g.Frequency)},
                                {"queuelen", I64(&g.Queuelen)},
                            })},
          {"resend", Plain("ResenderConfig",
                           {
                               {"enabled", Flag(&r.Enabled)},
                               {"splittime", I64(&r.Splittime)},
                               {"retentiontime", I64(&r.Retentiontime)},
                               {"datadir", Str(&r.Datadir)},
                               {"datadirgray", Str(&r.Datadirgray)},
                               {"fsync", Str(&r.Fsync)},
                           })},
          {"klog", Plain("KlogConfig",
                         {
                             {"keywords", KlogKeywords(&c->Klog.Keywords)},
                             {"path", Str(&c->Klog.Path)},
                         })},
          {"monitor", Plain("MonitorConfig", {{"processes", MonitorList(&c->Monitor.Processes)}})},
      });
}

// ---- rendering ----

Json ListJson(const std::vector<std::string>& v) {
  // An absent list is kept as an empty one; both are shown as null.
  if (v.empty()) return Json(nullptr);
  return Json(v);
}

// Both keys are written in any case, so an empty list shows up as null and not as a missing
// member.
Json BlackWhiteJson(const BlackWhiteList& b) {
  Json j = Json::object();
  j["whitelist"] = ListJson(b.WhiteList);
  j["blacklist"] = ListJson(b.Blacklist);
  return j;
}

// Whole numbers without a fraction, as the file would write them.
Json Number(double d) {
  // The bound of 1e15 lies below 2^53, under which a double holds every whole number exactly, so
  // the cast loses nothing and cannot overflow. Thus 50.0 is written as 50, while 12.5 stays a
  // fraction. Infinities and NaN are sorted out first, since casting them is undefined.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) {
    return Json(static_cast<int64_t>(d));
  }
  return Json(d);
}

// The three parts form one sentence: "transfer.timeout must be a positive number of seconds, got
// 0".
absl::Status Invalid(const std::string& key, const std::string& rule, int64_t got) {
  return absl::InvalidArgumentError(key + " " + rule + ", got " + std::to_string(got));
}

// Values the decoder takes but that would break the agent or lose data.
absl::Status Validate(const GlobalConfig& c) {
  // Periods: above a day they overflow the schedulers' arithmetic.
  const std::pair<const char*, int64_t> periods[] = {
      {"interval.cpu", c.Interval.Cpu},
      {"interval.net", c.Interval.Net},
      {"interval.mem", c.Interval.Mem},
      {"interval.load", c.Interval.Load},
      {"interval.diskio", c.Interval.DiskIo},
      {"interval.agent", c.Interval.Agent},
      {"transfer.interval", c.Transfer.Interval},
      {"heartbeat.interval", c.Heartbeat.Interval},
      {"heartbeat.alive_interval", c.Heartbeat.AliveInterval},
      {"heartbeat.sync_interval", c.Heartbeat.SyncInterval},
      {"package.frequency", c.Package.Frequency},
  };
  // Only the upper limit is tested here, and the first period above it is the one reported; zero
  // and negative values pass this loop.
  for (const auto& [key, v] : periods) {
    if (v > kMaxPeriodSeconds) {
      return Invalid(key, "must be at most " + std::to_string(kMaxPeriodSeconds) + " seconds", v);
    }
  }
  // No place in the queue discards every value; no time for a call
  // delivers nothing.
  if (c.Package.Queuelen <= 0)
    return Invalid("package.queuelen", "must be positive", c.Package.Queuelen);
  if (c.Transfer.Timeout <= 0) {
    return Invalid("transfer.timeout", "must be a positive number of seconds", c.Transfer.Timeout);
  }
  if (c.Heartbeat.Timeout <= 0) {
    return Invalid("heartbeat.timeout", "must be a positive number of seconds",
                   c.Heartbeat.Timeout);
  }
  // The prefix is part of a file name inside log.logdir.
  const std::string& prefix = c.Log.Logprefix;
  // Two dots are refused anywhere in the prefix, not only as a whole path element, so "a..b" fails
  // as well.
  if (prefix.find('/') != std::string::npos || prefix.find("..") != std::string::npos) {
    return absl::InvalidArgumentError(
        "log.logprefix must be a file name prefix without \"/\" or "
        "\"..\", got \"" +
        prefix + "\"");
  }
  const auto& r = c.Resender;
  // Without a positive retention every buffered batch is deleted unread.
  if (r.Retentiontime <= 0) {
    return Invalid("resend.retentiontime", "must be a positive number of seconds", r.Retentiontime);
  }
  // An empty directory would put the resend files into "/", where nothing
  // replays or prunes them.
  if (r.Datadir.empty()) return absl::InvalidArgumentError("resend.datadir must not be empty");
  // The second directory is required only together with a gray address; without one it may stay
  // empty.
  if (!c.Transfer.Gray.empty() && r.Datadirgray.empty()) {
    return absl::InvalidArgumentError(
        "resend.datadirgray must not be empty when transfer.gray is set");
  }
  // The comparison is exact, so "Batch" is refused although keys may be written in either case.
  if (r.Fsync != "none" && r.Fsync != "batch") {
    return absl::InvalidArgumentError("resend.fsync must be \"none\" or \"batch\", got \"" +
                                      r.Fsync + "\"");
  }
  // A keyword that cannot match or cannot be told apart in its tag would
  // alarm for nothing or for the wrong reason.
  for (size_t i = 0; i < c.Klog.Keywords.size(); ++i) {
    const KlogKeyword& k = c.Klog.Keywords[i];
    const std::string key = "klog.keywords[" + std::to_string(i) + "]";
    // An empty pattern compiles and matches every line, so the compile test below would let it
    // through.
    if (k.Name.empty()) return absl::InvalidArgumentError(key + ".name must not be empty");
    // The pattern is compiled only to learn whether it is valid and is then dropped. Quiet keeps
    // RE2 from logging the error itself, as it is returned in the status.
    RE2 re(k.Name, RE2::Quiet);
    if (!re.ok()) {
      return absl::InvalidArgumentError(key + ".name is not a valid pattern: " + re.error());
    }
    if (k.ShortName.empty()) {
      return absl::InvalidArgumentError(key + ".shortname must not be empty");
    }
  }
  // A watched process needs a name to match and a type that can match.
  for (size_t i = 0; i < c.Monitor.Processes.size(); ++i) {
    const MonitorProcessConfig& m = c.Monitor.Processes[i];
    const std::string key = "monitor.processes[" + std::to_string(i) + "]";
    if (m.Name.empty()) return absl::InvalidArgumentError(key + ".name must not be empty");
    // The value is tested whether or not the file gave a type, so an entry without one is judged
    // by the default of the field.
    if (m.Type != 1 && m.Type != 2) {
      return Invalid(key + ".type", "must be 1 (cmd) or 2 (arg)", m.Type);
    }
  }
  // An empty path is accepted and skips the test; it also guards front(), which must not be called
  // on an empty string.
  if (!c.Klog.Path.empty() && c.Klog.Path.front() != '/') {
    return absl::InvalidArgumentError("klog.path must be an absolute path, got \"" + c.Klog.Path +
                                      "\"");
  }
  return absl::OkStatus();
}

// A document that is only the literal null (JSON white space around it).
bool IsNullDocument(std::string_view text) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text == "null";
}

}  // namespace

// The caller gets a snapshot: the record behind the pointer stays alive and unchanged while it is
// held, even if a writer publishes a new one. Code that needs several values to agree should take
// them from one call, since two calls may return different records.
std::shared_ptr<const GlobalConfig> Config() { return std::atomic_load(&Current()); }

// The pointer must not be null, because UpdateConfig copies the current record through it. Nothing
// is validated here; that is up to the caller.
void SetConfig(std::shared_ptr<const GlobalConfig> cfg) {
  absl::MutexLock lock(&g_writer_mu);
  std::atomic_store(&Current(), std::move(cfg));
}

void UpdateConfig(const std::function<void(GlobalConfig&)>& edit) {
  // The lock spans the load, the edit and the store. If it covered the store alone, two edits at
  // once could start from the same record and the later store would lose the earlier change.
  absl::MutexLock lock(&g_writer_mu);
  auto next = std::make_shared<GlobalConfig>(*std::atomic_load(&Current()));
  // The edit runs under g_writer_mu, which is not recursive, so it must not call SetConfig,
  // UpdateConfig or any other function here that takes the lock. Config() is fine and still
  // returns the old record. The result is published without passing through Validate.
  edit(*next);
  std::atomic_store(&Current(), std::shared_ptr<const GlobalConfig>(std::move(next)));
}

std::string ConfigFile() {
  absl::MutexLock lock(&g_writer_mu);
  return ConfigFilePath();
}

namespace {
// Holds a default IpOrigin until the first SetIpOrigin. As with the path, the reference may be
// used only under the lock.
IpOrigin& IpOriginStore() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_writer_mu) {
  static auto* origin = new IpOrigin;
  return *origin;
}
}  // namespace

IpOrigin CurrentIpOrigin() {
  absl::MutexLock lock(&g_writer_mu);
  return IpOriginStore();
}

void SetIpOrigin(const std::string& source) {
  const int64_t now = common::UnixSeconds(std::chrono::system_clock::now());
  absl::MutexLock lock(&g_writer_mu);
  // Source and time are replaced in one assignment under the lock, so a reader never sees a new
  // source with an old time. The address in the config itself is not touched.
  IpOriginStore() = IpOrigin{source, now};
}

absl::StatusOr<GlobalConfig> ParseConfig(std::string_view text) {
  Json doc;
  try {
    // The parser throws on a syntax error and on text that is not valid UTF-8; the catch turns
    // both into a status. Wrong types and ranges do not throw, as the decoders test the kind
    // before each get.
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  // Decoding starts from the defaults, so whatever the text leaves out keeps its default. Values
  // are not validated: a caller that needs that goes through ReadConfigFile.
  GlobalConfig cfg;
  absl::Status st = DecodeRoot(doc, &cfg);
  if (!st.ok()) return st;
  return cfg;
}

absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& path) {
  if (path.empty()) {
    return absl::InvalidArgumentError(
        "[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  // Tested apart from the read so that a missing file gets its own code, NotFound, and a hint. A
  // file that exists but cannot be read keeps the code of the read error.
  if (!file::IsExist(path)) {
    return absl::NotFoundError("[ERROR][config][LoadConfig] config file: " + path +
                               " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  }
  absl::StatusOr<std::string> text = file::ToString(path);
  if (!text.ok()) {
    return absl::Status(text.status().code(),
                        "[ERROR][config][LoadConfig] read config file: " + path +
                            " fail: " + std::string(text.status().message()));
  }
  // Bytes that are not UTF-8 (a legacy-encoded path) become U+FFFD, as
  // every JSON reader of the system treats them.
  utf8::Repair(&*text);
  absl::StatusOr<GlobalConfig> cfg = ParseConfig(*text);
  // Decoding treats a null root as an empty section and returns pure defaults, so the text itself
  // has to be asked. Without this test a file holding only null would load as a default
  // configuration.
  if (cfg.ok() && IsNullDocument(*text)) {
    cfg = absl::InvalidArgumentError("the file holds null, not a configuration object");
  }
  if (cfg.ok()) {
    // Runs only on a decoded config; a failure replaces the value with its status, so that the
    // block below wraps syntax, type and rule errors alike in one message with the path.
    absl::Status valid = Validate(*cfg);
    if (!valid.ok()) cfg = valid;
  }
  if (!cfg.ok()) {
    return absl::InvalidArgumentError("[ERROR][config][LoadConfig] parse config file: " + path +
                                      " fail: " + std::string(cfg.status().message()));
  }
  return cfg;
}

absl::Status TryLoadConfig(const std::string& path, bool verbose) {
  absl::StatusOr<GlobalConfig> cfg = ReadConfigFile(path);
  // The path is recorded even when the content was refused, so ConfigFile() can name a file whose
  // settings are not in force. A path that does not exist leaves the earlier one in place.
  if (!path.empty() && file::IsExist(path)) {
    // The lock must be released at the end of this block: SetConfig takes the same mutex below and
    // would deadlock if it were still held.
    absl::MutexLock lock(&g_writer_mu);
    ConfigFilePath() = path;
  }
  if (!cfg.ok()) return cfg.status();
  // Reached only with a validated config; on an earlier return the previous record stays current.
  SetConfig(std::make_shared<const GlobalConfig>(*std::move(cfg)));
  if (verbose) STDLOGF("[INFO][config][LoadConfig] read config file: %s success", path.c_str());
  return absl::OkStatus();
}

absl::Status LoadConfig(const std::string& path, bool verbose) {
  absl::Status st = TryLoadConfig(path, verbose);
  // Failures are printed whatever verbose says, which governs only the success line. The message
  // goes through "%s" because it can contain a percent sign from the path or the file.
  if (!st.ok()) STDLOGF("%s", std::string(st.message()).c_str());
  return st;
}

std::string RenderConfigJson(const GlobalConfig& c) {
  Json j = Json::object();
  j["ip"] = c.Ip;
  j["zk"] = c.Zk;
  // The capital letter does no harm when the text is read back, as Section compares keys in lower
  // case; the same holds for "deviceName" and its like below.
  j["Plugin"] = Json{{"dir", c.Plugin.Dir}, {"wget", c.Plugin.Wget}};
  const auto& h = c.Heartbeat;
  j["heartbeat"] = Json{
      {"addr", h.Addr},
      {"ns", h.Ns},
      {"enabled", h.Enabled},
      {"interval", h.Interval},
      {"timeout", h.Timeout},
      {"alive_interval", h.AliveInterval},
      {"sync_interval", h.SyncInterval},
  };
  const auto& t = c.Transfer;
  // The token and nopause settings are not part of the output, nor is fsync in the resend section,
  // so the text is a view and does not reproduce the whole config.
  j["transfer"] = Json{{"addr", t.Addr},         {"ns", t.Ns},
                       {"gray", t.Gray},         {"enabled", t.Enabled},
                       {"interval", t.Interval}, {"timeout", t.Timeout}};
  const auto& i = c.Interval;
  j["interval"] = Json{{"cpu", i.Cpu},   {"net", i.Net},       {"mem", i.Mem},
                       {"load", i.Load}, {"diskio", i.DiskIo}, {"agent", i.Agent}};
  const auto& l = c.Log;
  j["log"] = Json{
      {"logdir", l.Logdir},
      {"logprefix", l.Logprefix},
      {"logsuffix", l.Logsuffix},
      {"logsize", l.Logsize},
      {"logtotalsize", l.Logtotalsize},
      {"loglevel", l.Loglevel},
      {"logretention", l.Logretention},
  };
  if (c.Limit) {
    j["limit"] = Json{
        {"cpu_disable", c.Limit->CpuDisable},
        {"memory_disable", c.Limit->MemoryDisable},
        {"cpu", Number(c.Limit->Cpu)},
        {"memory", c.Limit->Memory},
    };
  } else {
    // Null reads back as "no limits", the state it stands for here; an empty object would read
    // back as limits with default values.
    j["limit"] = nullptr;
  }
  Json collector = Json::object();
  collector["ifaceprefix"] = ListJson(c.Collector.IfacePrefix);
  collector["diskstats"] = Json{{"deviceName", BlackWhiteJson(c.Collector.DiskStats.DeviceName)}};
  // The flag decides, not the lists: a section that was present but empty is written with its
  // three members, an absent one as null.
  if (c.Collector.HasFileSys) {
    const auto& f = c.Collector.FileSys;
    collector["filesys"] = Json{
        {"fileSystem", BlackWhiteJson(f.FileSystem)},
        {"mountDevice", BlackWhiteJson(f.MountDevice)},
        {"mountPoint", BlackWhiteJson(f.MountPoint)},
    };
  } else {
    collector["filesys"] = nullptr;
  }
  j["collector"] = std::move(collector);
  j["http"] = Json{
      {"enabled", c.Http.Enabled},
      {"listen_port", c.Http.ListenPort},
      {"remote_admin", c.Http.RemoteAdmin},
  };
  const auto& p = c.Package;
  j["package"] = Json{{"size", p.Size}, {"frequency", p.Frequency}, {"queuelen", p.Queuelen}};
  const auto& r = c.Resender;
  j["resend"] = Json{
      {"enabled", r.Enabled}, {"splittime", r.Splittime},     {"retentiontime", r.Retentiontime},
      {"datadir", r.Datadir}, {"datadirgray", r.Datadirgray},
  };
  Json keywords = Json::array();
  for (const KlogKeyword& k : c.Klog.Keywords) {
    keywords.push_back(Json{{"name", k.Name}, {"shortname", k.ShortName}});
  }
  // An empty array is replaced by null, in line with ListJson; the decoder empties the list for
  // either.
  j["klog"] =
      Json{{"keywords", c.Klog.Keywords.empty() ? Json(nullptr) : keywords}, {"path", c.Klog.Path}};
  Json processes = Json::array();
  for (const MonitorProcessConfig& m : c.Monitor.Processes) {
    processes.push_back(Json{{"name", m.Name}, {"type", m.Type}});
  }
  j["monitor"] = Json{{"processes", c.Monitor.Processes.empty() ? Json(nullptr) : processes}};

  // HTML-safe: <, > and & inside strings are written as \u003c, \u003e, \u0026.
  return json::Dump(j);
}

std::string DefaultConfigPath(std::string_view argv0) {
  // Two steps up from the program, then into etc: /opt/agent/bin/agent gives
  // /opt/agent/etc/cfg.json.
  absl::StatusOr<std::string> dir = file::AbsPath(file::DirName(file::DirName(argv0)));
  // Without an absolute directory the path is relative, so it then depends on the working
  // directory at the time the file is opened.
  if (!dir.ok()) return "etc/cfg.json";
  return *dir + "/etc/cfg.json";
}

}  // namespace agent::config
