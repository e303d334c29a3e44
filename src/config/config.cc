#include "config/config.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/file/file.h"
#include "zorvik/log/logger.h"

namespace agent::config {
namespace {

using Json = nlohmann::ordered_json;

std::mutex& WriterMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const GlobalConfig>& Current() {
  static std::shared_ptr<const GlobalConfig> cur = std::make_shared<const GlobalConfig>();
  return cur;
}

std::string& ConfigFilePath() {
  static std::string path;
  return path;
}

// ---- decoding ----

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

absl::Status TypeError(const Json& v, const std::string& path, const char* want) {
  std::string got = KindName(v);
  if (v.is_number()) got = "number " + v.dump();
  return absl::InvalidArgumentError("json: cannot unmarshal " + got + " into field " + path +
                                    " of type " + want);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Integers: whole JSON numbers only, within [lo, hi].
absl::Status DecodeInt(const Json& v, const std::string& path, int64_t lo, int64_t hi,
                       const char* type, int64_t* out) {
  if (v.is_null()) return absl::OkStatus();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n >= lo && n <= hi) return *out = n, absl::OkStatus();
  } else if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(hi)) return *out = static_cast<int64_t>(n), absl::OkStatus();
  }
  return TypeError(v, path, type);
}

absl::Status Int64(const Json& v, const std::string& path, int64_t* out) {
  return DecodeInt(v, path, std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max(), "int64", out);
}

absl::Status Int32(const Json& v, const std::string& path, int32_t* out) {
  int64_t n = *out;
  absl::Status st = DecodeInt(v, path, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max(), "int32", &n);
  *out = static_cast<int32_t>(n);
  return st;
}

absl::Status Float64(const Json& v, const std::string& path, double* out) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_number()) return TypeError(v, path, "float64");
  *out = v.get<double>();
  return absl::OkStatus();
}

absl::Status Bool(const Json& v, const std::string& path, bool* out) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_boolean()) return TypeError(v, path, "bool");
  *out = v.get<bool>();
  return absl::OkStatus();
}

absl::Status String(const Json& v, const std::string& path, std::string* out) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_string()) return TypeError(v, path, "string");
  *out = v.get<std::string>();
  return absl::OkStatus();
}

absl::Status StringList(const Json& v, const std::string& path, std::vector<std::string>* out) {
  if (v.is_null()) return out->clear(), absl::OkStatus();
  if (!v.is_array()) return TypeError(v, path, "[]string");
  std::vector<std::string> list;
  for (const Json& e : v) {
    std::string s;
    if (!e.is_null() && !e.is_string()) return TypeError(e, path, "string");
    if (e.is_string()) s = e.get<std::string>();
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return absl::OkStatus();
}

// Walks the members of an object, handing each to `field` with its key in
// lower case. Null leaves the section untouched; any other non-object fails.
template <typename F>
absl::Status Object(const Json& v, const std::string& path, const char* type, F field) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_object()) return TypeError(v, path.empty() ? "(root)" : path, type);
  for (const auto& [key, value] : v.items()) {
    absl::Status st = field(Lower(key), value, Join(path, key));
    if (!st.ok()) return st;
  }
  return absl::OkStatus();
}

absl::Status DecodeBlackWhite(const Json& v, const std::string& path, BlackWhiteList* out) {
  return Object(v, path, "BlackWhiteList", [&](const std::string& k, const Json& e, const std::string& p) {
    if (k == "whitelist") return StringList(e, p, &out->WhiteList);
    if (k == "blacklist") return StringList(e, p, &out->Blacklist);
    return absl::OkStatus();
  });
}

absl::Status DecodeCollector(const Json& v, const std::string& path, CollectorConfig* out) {
  return Object(v, path, "CollectorConfig", [&](const std::string& k, const Json& e, const std::string& p) {
    if (k == "ifaceprefix") return StringList(e, p, &out->IfacePrefix);
    if (k == "diskstats") {
      return Object(e, p, "DiskStatsConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "devicename") return DecodeBlackWhite(e2, p2, &out->DiskStats.DeviceName);
        return absl::OkStatus();
      });
    }
    if (k == "filesys") {
      if (e.is_null()) return out->HasFileSys = false, out->FileSys = {}, absl::OkStatus();
      if (e.is_object()) out->HasFileSys = true;
      return Object(e, p, "FileSysConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "filesystem") return DecodeBlackWhite(e2, p2, &out->FileSys.FileSystem);
        if (k2 == "mountdevice") return DecodeBlackWhite(e2, p2, &out->FileSys.MountDevice);
        if (k2 == "mountpoint") return DecodeBlackWhite(e2, p2, &out->FileSys.MountPoint);
        return absl::OkStatus();
      });
    }
    return absl::OkStatus();
  });
}

absl::Status DecodeRoot(const Json& v, GlobalConfig* c) {
  return Object(v, "", "GlobalConfig", [&](const std::string& k, const Json& e, const std::string& p) -> absl::Status {
    if (k == "ip") return String(e, p, &c->Ip);
    if (k == "zk") return String(e, p, &c->Zk);
    if (k == "plugin") {
      return Object(e, p, "PluginConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "dir") return String(e2, p2, &c->Plugin.Dir);
        if (k2 == "wget") return String(e2, p2, &c->Plugin.Wget);
        return absl::OkStatus();
      });
    }
    if (k == "heartbeat") {
      auto& h = c->Heartbeat;
      return Object(e, p, "HeartbeatConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "addr") return String(e2, p2, &h.Addr);
        if (k2 == "ns") return String(e2, p2, &h.Ns);
        if (k2 == "enabled") return Bool(e2, p2, &h.Enabled);
        if (k2 == "interval") return Int64(e2, p2, &h.Interval);
        if (k2 == "timeout") return Int64(e2, p2, &h.Timeout);
        if (k2 == "alive_interval") return Int64(e2, p2, &h.AliveInterval);
        return absl::OkStatus();
      });
    }
    if (k == "transfer") {
      auto& t = c->Transfer;
      return Object(e, p, "TransferConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "addr") return String(e2, p2, &t.Addr);
        if (k2 == "ns") return String(e2, p2, &t.Ns);
        if (k2 == "gray") return String(e2, p2, &t.Gray);
        if (k2 == "enabled") return Bool(e2, p2, &t.Enabled);
        if (k2 == "interval") return Int64(e2, p2, &t.Interval);
        if (k2 == "timeout") return Int64(e2, p2, &t.Timeout);
        if (k2 == "token") return String(e2, p2, &t.Token);
        return absl::OkStatus();
      });
    }
    if (k == "interval") {
      auto& i = c->Interval;
      return Object(e, p, "IntervalConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "cpu") return Int64(e2, p2, &i.Cpu);
        if (k2 == "net") return Int64(e2, p2, &i.Net);
        if (k2 == "mem") return Int64(e2, p2, &i.Mem);
        if (k2 == "load") return Int64(e2, p2, &i.Load);
        if (k2 == "diskio") return Int64(e2, p2, &i.DiskIo);
        if (k2 == "agent") return Int64(e2, p2, &i.Agent);
        return absl::OkStatus();
      });
    }
    if (k == "log") {
      auto& l = c->Log;
      return Object(e, p, "LogConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "logdir") return String(e2, p2, &l.Logdir);
        if (k2 == "logprefix") return String(e2, p2, &l.Logprefix);
        if (k2 == "logsuffix") return String(e2, p2, &l.Logsuffix);
        if (k2 == "logsize") return Int64(e2, p2, &l.Logsize);
        if (k2 == "logtotalsize") return Int64(e2, p2, &l.Logtotalsize);
        if (k2 == "loglevel") return String(e2, p2, &l.Loglevel);
        if (k2 == "logretention") return Int64(e2, p2, &l.Logretention);
        return absl::OkStatus();
      });
    }
    if (k == "limit") {
      if (e.is_null()) return c->Limit.reset(), absl::OkStatus();
      if (!c->Limit) c->Limit.emplace();
      auto& m = *c->Limit;
      return Object(e, p, "LimitConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "cpu_disable") return Bool(e2, p2, &m.CpuDisable);
        if (k2 == "memory_disable") return Bool(e2, p2, &m.MemoryDisable);
        if (k2 == "cpu") return Float64(e2, p2, &m.Cpu);
        if (k2 == "memory") return Int32(e2, p2, &m.Memory);
        return absl::OkStatus();
      });
    }
    if (k == "collector") return DecodeCollector(e, p, &c->Collector);
    if (k == "http") {
      return Object(e, p, "HttpConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "enabled") return Bool(e2, p2, &c->Http.Enabled);
        if (k2 == "listen_port") return Int64(e2, p2, &c->Http.ListenPort);
        return absl::OkStatus();
      });
    }
    if (k == "package") {
      auto& g = c->Package;
      return Object(e, p, "PackageConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "size") return Int64(e2, p2, &g.Size);
        if (k2 == "frequency") return Int64(e2, p2, &g.Frequency);
        if (k2 == "queuelen") return Int64(e2, p2, &g.Queuelen);
        return absl::OkStatus();
      });
    }
    if (k == "resend") {
      auto& r = c->Resender;
      return Object(e, p, "ResenderConfig", [&](const std::string& k2, const Json& e2, const std::string& p2) {
        if (k2 == "enabled") return Bool(e2, p2, &r.Enabled);
        if (k2 == "splittime") return Int64(e2, p2, &r.Splittime);
        if (k2 == "retentiontime") return Int64(e2, p2, &r.Retentiontime);
        if (k2 == "datadir") return String(e2, p2, &r.Datadir);
        if (k2 == "datadirgray") return String(e2, p2, &r.Datadirgray);
        return absl::OkStatus();
      });
    }
    return absl::OkStatus();
  });
}

// ---- rendering ----

Json List(const std::vector<std::string>& v) {
  // An absent list is kept as an empty one; both are shown as null.
  if (v.empty()) return Json(nullptr);
  return Json(v);
}

Json BlackWhiteJson(const BlackWhiteList& b) {
  Json j = Json::object();
  j["whitelist"] = List(b.WhiteList);
  j["blacklist"] = List(b.Blacklist);
  return j;
}

// Whole numbers without a fraction, as the file would write them.
Json Number(double d) {
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) {
    return Json(static_cast<int64_t>(d));
  }
  return Json(d);
}

}  // namespace

std::shared_ptr<const GlobalConfig> Config() { return std::atomic_load(&Current()); }

void SetConfig(std::shared_ptr<const GlobalConfig> cfg) {
  std::lock_guard<std::mutex> lock(WriterMu());
  std::atomic_store(&Current(), std::move(cfg));
}

void UpdateConfig(const std::function<void(GlobalConfig&)>& edit) {
  std::lock_guard<std::mutex> lock(WriterMu());
  auto next = std::make_shared<GlobalConfig>(*std::atomic_load(&Current()));
  edit(*next);
  std::atomic_store(&Current(), std::shared_ptr<const GlobalConfig>(std::move(next)));
}

std::string ConfigFile() {
  std::lock_guard<std::mutex> lock(WriterMu());
  return ConfigFilePath();
}

absl::StatusOr<GlobalConfig> ParseConfig(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  GlobalConfig cfg;
  absl::Status st = DecodeRoot(doc, &cfg);
  if (!st.ok()) return st;
  return cfg;
}

absl::Status TryLoadConfig(const std::string& path, bool verbose) {
  if (path.empty()) {
    return absl::InvalidArgumentError(
        "[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  if (!file::IsExist(path)) {
    return absl::NotFoundError("[ERROR][config][LoadConfig] config file: " + path +
                               " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  }
  {
    std::lock_guard<std::mutex> lock(WriterMu());
    ConfigFilePath() = path;
  }
  absl::StatusOr<std::string> text = file::ToString(path);
  if (!text.ok()) {
    return absl::Status(text.status().code(), "[ERROR][config][LoadConfig] read config file: " +
                                                  path + " fail: " +
                                                  std::string(text.status().message()));
  }
  absl::StatusOr<GlobalConfig> cfg = ParseConfig(*text);
  if (!cfg.ok()) {
    return absl::InvalidArgumentError("[ERROR][config][LoadConfig] parse config file: " + path +
                                      " fail: " + std::string(cfg.status().message()));
  }
  SetConfig(std::make_shared<const GlobalConfig>(*std::move(cfg)));
  if (verbose) STDLOGF("[INFO][config][LoadConfig] read config file: %s success", path.c_str());
  return absl::OkStatus();
}

void LoadConfig(const std::string& path, bool verbose) {
  absl::Status st = TryLoadConfig(path, verbose);
  if (st.ok()) return;
  STDLOGF("%s", std::string(st.message()).c_str());
  log::Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string RenderConfigJson(const GlobalConfig& c) {
  Json j = Json::object();
  j["ip"] = c.Ip;
  j["zk"] = c.Zk;
  j["Plugin"] = Json{{"dir", c.Plugin.Dir}, {"wget", c.Plugin.Wget}};
  const auto& h = c.Heartbeat;
  j["heartbeat"] = Json{{"addr", h.Addr},         {"ns", h.Ns},
                        {"enabled", h.Enabled},   {"interval", h.Interval},
                        {"timeout", h.Timeout},   {"alive_interval", h.AliveInterval}};
  const auto& t = c.Transfer;
  j["transfer"] = Json{{"addr", t.Addr},       {"ns", t.Ns},           {"gray", t.Gray},
                       {"enabled", t.Enabled}, {"interval", t.Interval}, {"timeout", t.Timeout}};
  const auto& i = c.Interval;
  j["interval"] = Json{{"cpu", i.Cpu},   {"net", i.Net},       {"mem", i.Mem},
                       {"load", i.Load}, {"diskio", i.DiskIo}, {"agent", i.Agent}};
  const auto& l = c.Log;
  j["log"] = Json{{"logdir", l.Logdir},         {"logprefix", l.Logprefix},
                  {"logsuffix", l.Logsuffix},   {"logsize", l.Logsize},
                  {"logtotalsize", l.Logtotalsize}, {"loglevel", l.Loglevel},
                  {"logretention", l.Logretention}};
  if (c.Limit) {
    j["limit"] = Json{{"cpu_disable", c.Limit->CpuDisable},
                      {"memory_disable", c.Limit->MemoryDisable},
                      {"cpu", Number(c.Limit->Cpu)},
                      {"memory", c.Limit->Memory}};
  } else {
    j["limit"] = nullptr;
  }
  Json collector = Json::object();
  collector["ifaceprefix"] = List(c.Collector.IfacePrefix);
  collector["diskstats"] = Json{{"deviceName", BlackWhiteJson(c.Collector.DiskStats.DeviceName)}};
  if (c.Collector.HasFileSys) {
    const auto& f = c.Collector.FileSys;
    collector["filesys"] = Json{{"fileSystem", BlackWhiteJson(f.FileSystem)},
                                {"mountDevice", BlackWhiteJson(f.MountDevice)},
                                {"mountPoint", BlackWhiteJson(f.MountPoint)}};
  } else {
    collector["filesys"] = nullptr;
  }
  j["collector"] = std::move(collector);
  j["http"] = Json{{"enabled", c.Http.Enabled}, {"listen_port", c.Http.ListenPort}};
  const auto& p = c.Package;
  j["package"] = Json{{"size", p.Size}, {"frequency", p.Frequency}, {"queuelen", p.Queuelen}};
  const auto& r = c.Resender;
  j["resend"] = Json{{"enabled", r.Enabled},
                     {"splittime", r.Splittime},
                     {"retentiontime", r.Retentiontime},
                     {"datadir", r.Datadir},
                     {"datadirgray", r.Datadirgray}};

  // <, > and & only occur inside strings; they are escaped so the text is
  // safe to embed in HTML.
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string DefaultConfigPath(std::string_view argv0) {
  absl::StatusOr<std::string> dir = file::AbsPath(file::DirName(file::DirName(argv0)));
  if (!dir.ok()) return "etc/cfg.json";
  return *dir + "/etc/cfg.json";
}

}  // namespace agent::config
