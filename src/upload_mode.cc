// Upload mode is not built yet: it reports that and fails, so that -u never
// falls through into the daemon.
#include "upload_mode.h"

#include <cstdio>
#include <cstdlib>

#include "zorvik/log/logger.h"

namespace agent {

void RunUpload(const std::string& data) {
  (void)data;
  STDLOGF("[ERROR][main][RunUpload] upload mode is not available in this build");
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace agent
