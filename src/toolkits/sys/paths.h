// Roots of the kernel and host file systems. Every /proc, /sys and /etc path
// the collectors read is built here, so tests can point the roots at fixture
// folders. Set the roots before any reader thread starts.
#pragma once

#include <string>
#include <string_view>

namespace agent::sys {

// "/proc/<rel>" under the current proc root (default "/proc").
std::string ProcPath(std::string_view rel);
// "/sys/<rel>" under the current sys root (default "/sys").
std::string SysPath(std::string_view rel);
// "/etc/<rel>" under the current etc root (default "/etc").
std::string EtcPath(std::string_view rel);

void SetProcRootForTest(std::string root);
void SetSysRootForTest(std::string root);
void SetEtcRootForTest(std::string root);

}  // namespace agent::sys
