#include "toolkits/sys/kernel_release.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zorvik/log/logger.h"

namespace agent::sys {

const std::string& KernelRelease() {
  static const std::string* release = [] {
    utsname u;
    if (::uname(&u) != 0) {
      // The one reading of the release; startup records it through
      // SetCGroupSwitch, whose failure line this is.
      ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n", std::strerror(errno));
      return new std::string;
    }
    return new std::string(u.release,
                           ::strnlen(u.release, std::min<size_t>(sizeof(u.release), 65)));
  }();
  return *release;
}

}  // namespace agent::sys
