// The three-attempt send shared by the receive queue and the resend replay:
// a random pause of up to 5 s before the second attempt and up to 30 s before
// the third, each counted as a retry of its path. Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "absl/synchronization/notification.h"
#include "cache/clock.h"
#include "rpc/transfer.h"

namespace agent::cache {

// Sends `values` on the main path (Update) or the gray path (UpdateGary).
// Every attempt carries `session_id` (empty: one new id is drawn for all
// three), so a server that got an attempt whose answer was lost can drop the
// next one. `on_failure(attempt)` runs after each failed attempt (0, 1, 2).
// A pause cut short by `stop` ends the send as failed. True as soon as one
// attempt succeeds.
bool SendWithRetry(const Env& env, rpc::MetricBatch& values, bool gray,
                   const std::string& session_id, const absl::Notification& stop,
                   const std::function<void(int attempt)>& on_failure);

}  // namespace agent::cache
