// Random (version 4) UUIDs in canonical lower-case text form. Thread-safe.
#pragma once

#include <string>

namespace agent::rpc {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b.
std::string NewUUID();

}  // namespace agent::rpc
