#include "http/http_server.h"

namespace agent::http {

// Not built yet.
void StartHttp() {}

}  // namespace agent::http
