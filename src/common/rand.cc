/*
 * Draws from one generator shared by the whole process, with one mutex around each draw and
 * reseed.
 */
#include "common/rand.h"

#include <chrono>
#include <random>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent {
namespace {

struct Source {
  absl::Mutex mu;
  std::mt19937_64 gen ABSL_GUARDED_BY(mu){
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Source& S() {
  // Never deleted, so draws during static destruction still work.
  static Source* s = new Source;
  return *s;
}

}  // namespace

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  absl::MutexLock lock(&S().mu);
  // Both bounds are inclusive: n = 3 gives 0, 1 or 2.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(S().gen);
}

void SeedRandom(uint64_t seed) {
  absl::MutexLock lock(&S().mu);
  S().gen.seed(seed);
}

}  // namespace agent
