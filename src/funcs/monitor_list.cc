/*
 * Merges two sources of watched processes, configuration and heartbeat, into the list a cycle
 * works on. The heartbeat part lives in one process-wide pointer that writers replace whole and
 * readers load atomically, so a reader keeps its snapshot however often the list changes
 * meanwhile. Configured entries go in first and therefore win when both sources use a name.
 */
#include "funcs/monitor_list.h"

#include <atomic>
#include <set>
#include <string>
#include <utility>

#include "config/config.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

std::shared_ptr<const MonitorProcessList>& HeartbeatList() {
  // Starts as an empty list, so readers get no null pointer even before the first reply.
  static auto* list =
      new std::shared_ptr<const MonitorProcessList>(std::make_shared<const MonitorProcessList>());
  return *list;
}

}  // namespace

std::string_view ProcessTypeText(int32_t type) {
  switch (type) {
    case 1:
      return "cmd";
    case 2:
      return "arg";
    default:
      return "";
  }
}

std::shared_ptr<const MonitorProcessList> MonitorProcesses() {
  auto cfg = config::Config();
  auto heartbeat = std::atomic_load(&HeartbeatList());
  if (cfg->Monitor.Processes.empty()) return heartbeat;
  auto list = std::make_shared<MonitorProcessList>();
  list->reserve(cfg->Monitor.Processes.size() + heartbeat->size());
  // Views into the names held by cfg, which stays in scope while the set is used.
  std::set<std::string_view> names;
  for (const auto& p : cfg->Monitor.Processes) {
    if (p.Name.empty() || !names.insert(p.Name).second) continue;
    telvar3::MonitorProcess& e = list->emplace_back();
    e.set_processname(p.Name);
    e.set_processtype(p.Type);
  }
  for (const auto& e : *heartbeat) {
    if (names.contains(e.processname())) continue;
    list->push_back(e);
  }
  return list;
}

size_t SetHeartbeatMonitorProcesses(
    const google::protobuf::RepeatedPtrField<telvar3::MonitorProcess>& reply) {
  auto list = std::make_shared<MonitorProcessList>();
  std::set<std::string> names;
  size_t empty = 0, repeated = 0, beyond = 0;
  for (const auto& e : reply) {
    if (e.processname().empty()) {
      ++empty;
      continue;
    }
    // Tested before the limit, so a repeated name past entry 1000 counts as repeated, not as
    // beyond.
    if (names.contains(e.processname())) {
      ++repeated;
      continue;
    }
    if (list->size() >= kMaxMonitorProcesses) {
      ++beyond;
      continue;
    }
    if (ProcessTypeText(e.processtype()).empty()) {
      WARNF("[funcs][SetMonitorProcesses] process %s has unknown type %d, it never matches",
            e.processname().c_str(), e.processtype());
    }
    names.insert(e.processname());
    list->push_back(e);
  }
  if (empty + repeated + beyond > 0) {
    WARNF(
        "[funcs][SetMonitorProcesses] dropped %zu entries without a name, %zu repeated names, "
        "%zu beyond the limit of %zu",
        empty, repeated, beyond, kMaxMonitorProcesses);
  }
  // Read before the move below, which leaves list null.
  const size_t kept = list->size();
  std::atomic_store(&HeartbeatList(), std::shared_ptr<const MonitorProcessList>(std::move(list)));
  return kept;
}

}  // namespace agent::funcs
