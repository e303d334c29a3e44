/*
 * Joins relative names to one of three roots held as function-local statics, which are built on
 * first use and so are ready even for calls made during static initialisation.
 */
#include "toolkits/sys/paths.h"

namespace agent::sys {
namespace {

std::string& ProcRoot() {
  static std::string r = "/proc";
  return r;
}
std::string& SysRoot() {
  static std::string r = "/sys";
  return r;
}
std::string& EtcRoot() {
  static std::string r = "/etc";
  return r;
}

std::string Join(const std::string& root, std::string_view rel) {
  std::string out = root;
  // An empty name gives the root itself, so ProcPath("") is "/proc"; "stat" and "/stat" both give
  // "/proc/stat".
  if (!rel.empty() && rel.front() != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace

std::string ProcPath(std::string_view rel) { return Join(ProcRoot(), rel); }
std::string SysPath(std::string_view rel) { return Join(SysRoot(), rel); }
std::string EtcPath(std::string_view rel) { return Join(EtcRoot(), rel); }

void SetProcRootForTest(std::string root) { ProcRoot() = std::move(root); }
void SetSysRootForTest(std::string root) { SysRoot() = std::move(root); }
void SetEtcRootForTest(std::string root) { EtcRoot() = std::move(root); }

}  // namespace agent::sys
