// Version 4 UUIDs in canonical lower-case text form. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace agent::rpc {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b.
std::string NewUUID();

// The same form with the 122 free bits taken from a stable 128-bit hash of
// `key`: equal keys give equal ids in every process and on every run. Used
// as the session id of a replayed batch, so that the server can recognise
// the same batch sent again after a restart.
std::string KeyedUUID(std::string_view key);

}  // namespace agent::rpc
