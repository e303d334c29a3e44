// The running kernel's release string (uname's release field), read once on
// first use and constant afterwards. Safe from any thread.
#pragma once

#include <string>

namespace agent::sys {

// The release field up to its first NUL (at most 65 bytes), for example
// "5.10.0-21-amd64"; empty when uname failed (logged at ERROR once).
const std::string& KernelRelease();

}  // namespace agent::sys
