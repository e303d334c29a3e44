// The monitored-process list: the entries of monitor.processes followed by
// those of the last heartbeat reply (procmon.h watches them). The list is an
// immutable snapshot swapped atomically: any thread may set the heartbeat
// part or read the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "telvar3.pb.h"

namespace agent::funcs {

using MonitorProcessList = std::vector<telvar3::MonitorProcess>;

// Longest list kept from one heartbeat reply; later entries are dropped
// (logged).
inline constexpr size_t kMaxMonitorProcesses = 1000;

// The list a cycle works on: the entries of monitor.processes of the current
// configuration, then those of the last heartbeat reply; entries with an
// empty name and repeated names (the first is kept) left out.
std::shared_ptr<const MonitorProcessList> MonitorProcesses();

// Replaces the heartbeat part of the list with the reply's entries. Empty
// names, repeated names and entries beyond kMaxMonitorProcesses are dropped
// and logged at WARN; entries of an unknown type are kept (they never match
// and report alive 0) and logged at WARN. Returns the entries kept.
size_t SetHeartbeatMonitorProcesses(
    const google::protobuf::RepeatedPtrField<telvar3::MonitorProcess>& reply);

// The tag text of a match type: 1 "cmd", 2 "arg", otherwise "".
std::string_view ProcessTypeText(int32_t type);

}  // namespace agent::funcs
