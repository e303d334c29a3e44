// The one configuration reload, behind both "/api/reload" and SIGHUP; the
// service manager is told "RELOADING=1" before it and "READY=1" after it.
// Safe from any thread; reloads run one at a time.
#pragma once

#include "absl/status/status.h"
#include "common/outcome.h"

namespace agent::config {

// Reads and validates ConfigFile() again and builds what the new record needs
// (a new logger when the log settings changed) before anything changes; only
// then makes both current. The address in force is kept when the file's `ip`
// is empty or not an address. On failure nothing changes and the status
// carries the reason.
absl::Status Reload();

// How the reloads went (the failure's text is Reload's message).
common::Outcome& ReloadOutcome();

}  // namespace agent::config
