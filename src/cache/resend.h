// On-disk resend buffer and its replay loop.
#pragma once

#include <string>

namespace agent::cache {

// Starts the replay loop on `dir` (the gray path when `gray`) and returns.
void StartFillPointTimmer(const std::string& dir, bool gray);

}  // namespace agent::cache
