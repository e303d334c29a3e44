// One-shot upload mode (-u): posts the -d text to the /api/update route of
// the agent already running on this host, then ends the process.
#pragma once

#include <string>

namespace agent {

// Never returns.
[[noreturn]] void RunUpload(const std::string& data);

}  // namespace agent
