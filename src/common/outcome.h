// The last success and the last failure of an operation the agent repeats
// (a transfer call, a heartbeat, a reload), for the status document: when
// each happened, the peer, the failure's text and since when it has been
// failing without a success in between. Every method is safe from any
// thread; one short lock per call, never held across anything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/clock.h"

namespace agent::common {

class Outcome {
 public:
  struct View {
    int64_t last_success = 0;  // Unix seconds; 0: never
    int64_t last_failure = 0;  // Unix seconds; 0: never
    std::string last_error;    // text of the last failure
    // The first failure after the last success; 0 while the last call
    // succeeded (or none failed).
    int64_t failing_since = 0;
    std::string peer;  // where the last call went; empty when unknown
    int64_t successes = 0;
    int64_t failures = 0;
  };

  explicit Outcome(WallClock clock = SystemWallClock()) : clock_(std::move(clock)) {}
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;

  // `peer` empty keeps the one recorded before.
  void Success(std::string_view peer = {});
  void Failure(std::string_view error, std::string_view peer = {});

  View Get() const;

 private:
  const WallClock clock_;
  mutable absl::Mutex mu_;
  View view_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::common
