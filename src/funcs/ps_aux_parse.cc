#include "funcs/ps_aux_parse.h"

#include <set>

namespace agent::funcs {

std::vector<int32_t> SelectPsAuxPids(const std::vector<sys::PsAuxRow>& rows,
                                     const std::vector<telvar3::MonitorProcess>& entries) {
  std::vector<int32_t> pids;
  std::set<int32_t> taken;
  for (const auto& entry : entries) {
    const std::string& name = entry.processname();
    for (const sys::PsAuxRow& row : rows) {
      if (row.User.find(name) == std::string::npos && row.Command.find(name) == std::string::npos) {
        continue;
      }
      if (taken.insert(row.Pid).second) pids.push_back(row.Pid);
    }
  }
  return pids;
}

}  // namespace agent::funcs
