// The local HTTP API servers.
#pragma once

namespace agent::http {

// Starts the listeners on their own threads and returns.
void StartHttp();

}  // namespace agent::http
