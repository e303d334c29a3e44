// One-shot upload mode (-u): posts the -d text to the /api/update route of
// the agent already running on this host and reports the outcome on
// standard output.
#pragma once

#include <string>

namespace agent::http {

// Returns the exit status for main: 0 when the agent accepted the text,
// 1 otherwise.
int RunUpload(const std::string& data);

}  // namespace agent::http
