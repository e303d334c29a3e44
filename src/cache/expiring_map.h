// The expiring map lives in common/; this name stays for the resend buffer.
#pragma once

#include "common/expiring_map.h"

namespace agent::cache {

using common::ExpiringMap;

}  // namespace agent::cache
