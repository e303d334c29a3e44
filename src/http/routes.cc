/*
 * Turns the inputs of each API route into an Answer and decides which callers may use the
 * administrative paths. Most handlers wrap a document rendered elsewhere in a status and a content
 * type; the small JSON bodies are put together here from escaped strings. The two debug setters
 * and Reload change the process-wide configuration that ShowConfig renders. IsAdminPath and
 * IsLoopbackCaller work on plain strings, so the server's gate can use them without a connection.
 */
#include "http/routes.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>

#include "cache/resend.h"
#include "common/json.h"
#include "common/version.h"
#include "config/config.h"
#include "config/reload.h"
#include "define/metrics.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "http/stats.h"
#include "http/status.h"
#include "prom/registry.h"
#include "zorvik/log/logger.h"

#ifndef AGENT_COMMIT_NO
// Used only when the build does not define the revision itself.
#define AGENT_COMMIT_NO "0000000000000000000000000000000000000000"
#endif

namespace agent::http {
namespace {

// The result includes the surrounding quotes, so callers splice it in as a complete JSON value.
std::string JsonString(std::string_view s) {
  std::string out;
  json::AppendString(s, &out);
  return out;
}

}  // namespace

std::string_view CommitNo() { return AGENT_COMMIT_NO; }

// The table is written by hand and not derived from the router, so a route added in InstallRoutes
// appears here only when it is also entered below.
Answer RouteTable() {
  // std::map keeps the keys sorted.
  const std::map<std::string, std::string> table = {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  Answer a;
  a.body.push_back('{');
  bool first = true;
  for (const auto& [k, v] : table) {
    if (!first) a.body.push_back(',');
    first = false;
    json::AppendString(k, &a.body);
    a.body.push_back(':');
    json::AppendString(v, &a.body);
  }
  a.body.push_back('}');
  return a;
}

Answer Version(std::string_view commit) {
  Answer a;
  a.body = "{\"status\":\"running\",\"version\":" + JsonString(kVersion) +
           ",\"commitNo\":" + JsonString(commit) + "}";
  return a;
}

// A request without `addr` sets the name to empty and answers "" in quotes; `?addr=x` stores x and
// answers "x".
Answer SetTransferNs(const std::optional<std::string>& addr) {
  const std::string v = addr.value_or("");
  config::UpdateConfig([&](config::GlobalConfig& c) { c.Transfer.Ns = v; });
  return Answer{200, kJson, JsonString(v)};
}

Answer SetZk(const std::optional<std::string>& addr) {
  const std::string v = addr.value_or("");
  config::UpdateConfig([&](config::GlobalConfig& c) { c.Zk = v; });
  return Answer{200, kJson, JsonString(v)};
}

Answer ShowConfig() { return Answer{200, kJson, config::RenderConfigJson(*config::Config())}; }

Answer Collect() { return Answer{200, kJson, define::MetricOverviewJSON()}; }

Answer Stats() { return Answer{200, kJson, StatsJson()}; }

Answer Metrics() { return Answer{200, kExposition, prom::HandleScrape()}; }

// An absent or unknown type is still answered 200, with a JSON string in place of a document, so
// callers must look at the body.
Answer Cache(const std::optional<std::string>& type) {
  if (type && *type == "disk")
    return Answer{200, kJson, funcs::DiskStatsJson(funcs::GetDiskStats())};
  if (type && *type == "proc")
    return Answer{200, kJson, funcs::ProcStatsJSON(funcs::GetProcStats())};
  return Answer{200, kJson, JsonString("No this Map")};
}

Answer Resend() { return Answer{200, kJson, cache::ResendDocument()}; }

Answer Status() { return Answer{200, kJson, json::Dump(StatusDocument())}; }

Answer Reload() {
  absl::Status st = config::Reload();
  if (!st.ok()) {
    ERROR("[http][router] reload config failed, running configuration kept:", st.message());
    return Answer{500, kText, std::string(st.message())};
  }
  // The configuration is fetched again after the reload, so the level logged is the one now in
  // force.
  INFO("[http][router] reload config,set the loglevel to", config::Config()->Log.Loglevel);
  return Answer{200, kText, "ok"};
}

bool IsLoopbackCaller(std::string_view remote_addr) {
  std::string s(remote_addr);
  // Strips the brackets of an IPv6 literal: "[::1]" has 5 characters, and the 3 from index 1 give
  // "::1".
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  // Text that is no numeric address, including an empty string, counts as remote.
  return false;
}

// The prefix is 13 characters long with its final slash, so "/debug/pprof/heap" matches and
// "/debug/pprofx" does not. The length must follow any change of the literal.
bool IsAdminPath(std::string_view path) {
  return path == "/api/reload" || path == "/api/resend" || path == "/api/status" ||
         path == "/debug/transfer" || path == "/debug/zk" || path == "/debug/pprof" ||
         path.substr(0, 13) == "/debug/pprof/";
}

// States the same rule as the gate in InstallRoutes, but with the loopback check fixed and the
// setting passed in; the two must agree.
bool AdminAllowed(std::string_view path, std::string_view remote_addr, bool remote_admin) {
  return remote_admin || !IsAdminPath(path) || IsLoopbackCaller(remote_addr);
}

}  // namespace agent::http
