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
      ERRORF("[sys][KernelRelease] uname failed: %s\n", std::strerror(errno));
      return new std::string;
    }
    return new std::string(u.release,
                           ::strnlen(u.release, std::min<size_t>(sizeof(u.release), 65)));
  }();
  return *release;
}

}  // namespace agent::sys
