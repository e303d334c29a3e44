#include "common/outcome.h"

#include <gtest/gtest.h>

#include <chrono>

namespace agent::common {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(OutcomeTest, FailingSinceTheFirstFailureAfterTheLastSuccess) {
  system_clock::time_point now{seconds(1000)};
  Outcome o([&] { return now; });
  EXPECT_EQ(o.Get().last_success, 0);
  EXPECT_EQ(o.Get().failing_since, 0);

  o.Success("10.0.0.1:8433");
  now += seconds(5);
  o.Failure("connection refused", "10.0.0.2:8433");
  now += seconds(5);
  o.Failure("deadline exceeded");
  Outcome::View v = o.Get();
  EXPECT_EQ(v.last_success, 1000);
  EXPECT_EQ(v.last_failure, 1010);
  EXPECT_EQ(v.failing_since, 1005);
  EXPECT_EQ(v.last_error, "deadline exceeded");
  EXPECT_EQ(v.peer, "10.0.0.2:8433");  // an empty peer keeps the last one
  EXPECT_EQ(v.successes, 1);
  EXPECT_EQ(v.failures, 2);

  // A success ends the failing streak; the last error stays to be seen.
  now += seconds(5);
  o.Success();
  v = o.Get();
  EXPECT_EQ(v.failing_since, 0);
  EXPECT_EQ(v.last_success, 1015);
  EXPECT_EQ(v.last_error, "deadline exceeded");
  now += seconds(5);
  o.Failure("unavailable");
  EXPECT_EQ(o.Get().failing_since, 1020);
}

}  // namespace
}  // namespace agent::common
