/*
 * Runs RandInt and RaiseMax from four threads at once and checks the results after joining them.
 */
#include "common/rand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/atomic_max.h"

namespace agent {
namespace {

TEST(RandIntTest, StaysInRangeFromManyThreads) {
  std::atomic<bool> out_of_range{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      SeedRandom(static_cast<uint64_t>(t));
      for (int i = 0; i < 5000; ++i) {
        // Bounds cycle through 1 to 60, so the one-value range is covered too.
        int64_t n = 1 + i % 60;
        int64_t r = RandInt(n);
        if (r < 0 || r >= n) out_of_range = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(out_of_range.load());
  EXPECT_EQ(RandInt(1), 0);
  EXPECT_EQ(RandInt(0), 0);
  EXPECT_EQ(RandInt(-5), 0);
}

TEST(RaiseMaxTest, KeepsTheLargestOfConcurrentValues) {
  std::atomic<int64_t> max{5};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The threads raise interleaved values, no two alike; the largest is 19999 * 4 + 3 = 79999,
      // from the thread with t = 3.
      for (int64_t v = 0; v < 20000; ++v) RaiseMax(max, v * 4 + t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(max.load(), 19999 * 4 + 3);
  RaiseMax(max, 1);
  EXPECT_EQ(max.load(), 19999 * 4 + 3);
}

}  // namespace
}  // namespace agent
