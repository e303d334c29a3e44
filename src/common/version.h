// The agent's version, printed by -v and reported to the heartbeat service.
#pragma once

namespace agent {

inline constexpr char kVersion[] = "2.4.4";

}  // namespace agent
