/*
 * Each report reads the clock before taking the mutex, then updates the shared record under it;
 * Get copies that record whole, so a reader never sees half an update.
 */
#include "common/outcome.h"

namespace agent::common {

void Outcome::Success(std::string_view peer) {
  const int64_t now = UnixSeconds(clock_());
  absl::MutexLock lock(&mu_);
  view_.last_success = now;
  view_.failing_since = 0;
  if (!peer.empty()) view_.peer = std::string(peer);
  ++view_.successes;
}

void Outcome::Failure(std::string_view error, std::string_view peer) {
  const int64_t now = UnixSeconds(clock_());
  absl::MutexLock lock(&mu_);
  view_.last_failure = now;
  view_.last_error = std::string(error);
  // Failures at 100 and 160 leave 100 here until Success sets it back to 0.
  if (view_.failing_since == 0) view_.failing_since = now;
  if (!peer.empty()) view_.peer = std::string(peer);
  ++view_.failures;
}

Outcome::View Outcome::Get() const {
  absl::MutexLock lock(&mu_);
  return view_;
}

}  // namespace agent::common
