// The bare-metal (mini-host) listener on 192.168.101.1:`http.listen_port`.
// The bare-metal module provides startHttp4BareMetal; until it is built,
// bare_metal_standin.cc returns an error at once. Runs on a thread of its
// own and returns only when serving ends.
#pragma once

#include "absl/status/status.h"

namespace agent::http {

absl::Status startHttp4BareMetal();

}  // namespace agent::http
