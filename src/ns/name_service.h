// Name-service start-up: registers the service directories, reads them once
// and starts the refresh thread.
#pragma once

namespace agent::ns {

void InitNameService();

}  // namespace agent::ns
