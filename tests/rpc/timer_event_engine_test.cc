/*
 * Checks an EventEngine that runs closures on its own threads and uses a Timer to start delayed
 * ones. The tests cover immediate and delayed runs, cancelling, when the timer wakes, and the
 * refusal of connections and lookups. The Timer is declared before the engines that point to it,
 * so it is destroyed after them. Results cross threads through atomics and notifications, and a
 * test waits for the notification before it reads them.
 */
#include "rpc/timer_event_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "absl/synchronization/notification.h"
#include "support/wait.h"

namespace agent::rpc {
namespace {

using std::chrono::milliseconds;
using Engine = grpc_event_engine::experimental::EventEngine;

// Records whether it ran on a worker thread of the engine. The engine pointer must be set before
// the closure is handed over, since Run uses it. A Notification may be notified only once, so an
// object serves for a single run.
class ProbeClosure final : public Engine::Closure {
 public:
  void Run() override {
    // Stored before Notify, so whoever waits on ran sees the final value.
    on_worker = engine->IsWorkerThread();
    ran.Notify();
  }
  Engine* engine = nullptr;
  std::atomic<bool> on_worker{false};
  absl::Notification ran;
};

// A short beat so that the delayed runs fall due within the test.
constexpr milliseconds kPeriod(20);

TEST(TimerEventEngineTest, RunsClosuresOnItsOwnThreadsNeverInline) {
  Timer timer("ee_test", kPeriod);
  TimerEventEngine engine(&timer, kPeriod);
  EXPECT_FALSE(engine.IsWorkerThread());
  ProbeClosure closure;
  closure.engine = &engine;
  engine.Run(&closure);
  closure.ran.WaitForNotification();
  EXPECT_TRUE(closure.on_worker.load());

  absl::Notification ran;
  // The closure's copy raises the count to 2. It may be destroyed slightly after Notify, so the
  // test polls for the count to return to 1.
  auto held = std::make_shared<int>(0);
  engine.Run([&ran, held] { ran.Notify(); });
  ran.WaitForNotification();
  // What the closure held goes once it has run.
  EXPECT_TRUE(testing::WaitUntil([&] { return held.use_count() == 1; }));
}

TEST(TimerEventEngineTest, DelayedRunsFallDueNotBeforeTheirTimeAndCancelStopsThem) {
  Timer timer("ee_test", kPeriod);
  TimerEventEngine engine(&timer, kPeriod);

  // Taken before RunAfter, so the measured time cannot be shorter than the real delay.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> ran_after_ms{-1};
  absl::Notification ran;
  const Engine::TaskHandle due = engine.RunAfter(milliseconds(100), [&] {
    // The cast rounds down, so a run after 99.9 ms would be recorded as 99 and fail the check for
    // at least 100.
    ran_after_ms =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    ran.Notify();
  });

  auto held = std::make_shared<int>(0);
  std::atomic<bool> cancelled_ran{false};
  const Engine::TaskHandle cancelled =
      engine.RunAfter(milliseconds(50), [&cancelled_ran, held] { cancelled_ran = true; });
  // Cancel returns true only when it stops a run that is still waiting. A second attempt on the
  // same handle returns false, as does one on a run that has finished.
  EXPECT_TRUE(engine.Cancel(cancelled));
  EXPECT_EQ(held.use_count(), 1);  // the cancelled closure is gone
  EXPECT_FALSE(engine.Cancel(cancelled));

  ProbeClosure closure;
  closure.engine = &engine;
  engine.RunAfter(milliseconds(0), &closure);

  ran.WaitForNotification();
  closure.ran.WaitForNotification();
  EXPECT_GE(ran_after_ms.load(), 100);
  EXPECT_FALSE(engine.Cancel(due));  // already run
  // The cancelled run was due after 50 ms. This extra wait gives it ample time to show up if the
  // cancel had not worked.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(cancelled_ran.load());

  // A handle of another engine is not this one's to cancel.
  TimerEventEngine other(&timer, kPeriod);
  // Ten seconds keeps this run waiting while both engines are asked. Only the engine that issued
  // the handle can cancel it.
  const Engine::TaskHandle foreign = other.RunAfter(milliseconds(10000), [] {});
  EXPECT_FALSE(engine.Cancel(foreign));
  EXPECT_TRUE(other.Cancel(foreign));
}

TEST(TimerEventEngineTest, TheCheckWakesTheTimerOnlyForADelayedRun) {
  Timer timer("ee_test", kPeriod);
  TimerEventEngine engine(&timer, kPeriod);
  // Nothing waits: the timer sleeps through ten beats.
  std::this_thread::sleep_for(10 * kPeriod);
  EXPECT_EQ(timer.WakeupsForTest(), 0);

  // A run far off, then a sooner one: the sooner one does not wait for the
  // far one's check.
  std::atomic<bool> far_ran{false};
  // The far run is scheduled first on purpose: the run added next, due after 3 * 20 = 60 ms, has
  // to move the timer's next check forward.
  const Engine::TaskHandle far = engine.RunAfter(std::chrono::hours(1), [&] { far_ran = true; });
  absl::Notification soon;
  engine.RunAfter(3 * kPeriod, [&] { soon.Notify(); });
  // The 30 s limit leaves room for a slow machine and is still far below the hour of the other
  // run.
  EXPECT_TRUE(soon.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_FALSE(far_ran.load());
  // True means the far run was still waiting. Cancelling it also drops the closure that refers to
  // the local far_ran.
  EXPECT_TRUE(engine.Cancel(far));
}

TEST(TimerEventEngineTest, ConnectionsAndLookupsFailAsUnimplemented) {
  Timer timer("ee_test", kPeriod);
  TimerEventEngine engine(&timer, kPeriod);
  absl::Notification connected;
  // Starts as kOk, so the check below passes only if the callback really delivered the error.
  absl::StatusCode connect_code = absl::StatusCode::kOk;
  grpc_event_engine::experimental::MemoryAllocator allocator;
  grpc_event_engine::experimental::EventEngine::ResolvedAddress addr;
  // Answers each lookup with no value, so the engine gets no settings from it.
  struct NoConfig final : grpc_event_engine::experimental::EndpointConfig {
    void* GetVoidPointer(absl::string_view) const override { return nullptr; }
    absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
    absl::optional<absl::string_view> GetString(absl::string_view) const override {
      return absl::nullopt;
    }
  } config;
  engine.Connect(
      [&](absl::StatusOr<std::unique_ptr<Engine::Endpoint>> ep) {
        connect_code = ep.status().code();
        connected.Notify();
      },
      addr, config, std::move(allocator), milliseconds(100));
  connected.WaitForNotification();
  EXPECT_EQ(connect_code, absl::StatusCode::kUnimplemented);

  // Creating the resolver succeeds; the error comes from the lookup, through its callback.
  auto resolver = engine.GetDNSResolver({});
  ASSERT_NE(resolver, nullptr);
  absl::Notification looked_up;
  absl::StatusCode lookup_code = absl::StatusCode::kOk;
  resolver->LookupHostname(
      [&](absl::StatusOr<std::vector<Engine::ResolvedAddress>> r) {
        lookup_code = r.status().code();
        looked_up.Notify();
      },
      "localhost", "80", milliseconds(100));
  looked_up.WaitForNotification();
  EXPECT_EQ(lookup_code, absl::StatusCode::kUnimplemented);
}

}  // namespace
}  // namespace agent::rpc
