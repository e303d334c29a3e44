// The "ps aux" selection of the process CPU cache (proc_cpu.h makes the
// rows from the process table and measures the ids). Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "telvar3.pb.h"
#include "toolkits/sys/ps_fields.h"

namespace agent::funcs {

// The ids of the rows whose "ps aux" line holds one of the entries' names
// in its user or command field, in order of entries then rows, each id
// once.
std::vector<int32_t> SelectPsAuxPids(const std::vector<sys::PsAuxRow>& rows,
                                     const std::vector<telvar3::MonitorProcess>& entries);

}  // namespace agent::funcs
