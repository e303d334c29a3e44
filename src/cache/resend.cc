#include "cache/resend.h"

namespace agent::cache {

void StartFillPointTimmer(const std::string&, bool) {}

}  // namespace agent::cache
