/*
 * Tests that the watchdog pings while the timer, the receive queue's consumer and the collector
 * groups make progress, and goes silent when one of them hangs. Messages travel through a real
 * notifier to a datagram socket in a temporary directory, where the tests count them. The hang
 * tests follow one course: block a part on a notification, wait for silence, release it and wait
 * for pings to return. The tests at the end cover the notifier alone: the period read from text, a
 * missing or relative socket path, and abstract socket names.
 */
#include "cron/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "cache/receive_data.h"
#include "cache/resend.h"
#include "common/sd_notify.h"
#include "config/config.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent::cron {
namespace {

using agent::testing::NotifySocket;
using agent::testing::WaitUntil;
using std::chrono::milliseconds;

constexpr milliseconds kPeriod{50};

// A watchdog on its own timer that notifies over a real datagram socket.
class WatchdogTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test waits for pings on a socket
  // that was never opened.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_TRUE(socket_.ok());
  }

  // The defaults describe a healthy agent: nothing waits for the consumer and no group exists, so
  // pings flow. A test replaces just the source it wants to see fail.
  Watchdog::Options Options() {
    Watchdog::Options o;
    o.period = kPeriod;
    o.timer = &timer_;
    o.consumer_taken = [] { return int64_t{0}; };
    o.consumer_waiting = [] { return size_t{0}; };
    o.groups = [] { return std::vector<GroupFigures>(); };
    o.notify = [this](std::string_view state) { return notifier_.Send(state); };
    // Four periods without a value taken are tolerated before pings stop.
    o.consumer_grace = milliseconds(200);
    return o;
  }

  size_t Pings() { return socket_.With("WATCHDOG=1").size(); }

  // True when a ping comes within `wait` (about ten periods).
  bool PingWithin(milliseconds wait = milliseconds(500)) {
    // The socket keeps its old messages, so a new ping shows as a count above the one read here. A
    // false answer takes the whole of `wait`.
    const size_t before = Pings();
    return WaitUntil([&] { return Pings() > before; }, wait, milliseconds(5));
  }

  // The order of the members matters: the socket and the notifier build their path from tmp_, and
  // destruction in reverse ends the timer before the notifier it may still lead to.
  agent::testing::TempDir tmp_{"watchdog_test."};
  NotifySocket socket_{tmp_.path() + "/notify"};
  common::SdNotifier notifier_{tmp_.path() + "/notify"};
  Timer timer_{"wd_test"};
};

TEST_F(WatchdogTest, PingsAtItsPeriodAndNotWhileTheTimerIsHeld) {
  Watchdog w(Options());
  w.Start();
  ASSERT_TRUE(WaitUntil([&] { return Pings() >= 5; })) << Pings();
  // Each ping within the watchdog period (twice the check's) of the last.
  const auto pings = socket_.With("WATCHDOG=1");
  for (size_t i = 1; i < pings.size(); ++i) {
    // The bound is 2 * 50 + 500 = 600 ms; the extra 500 ms allow for a loaded machine.
    EXPECT_LT(pings[i].at - pings[i - 1].at, 2 * kPeriod + milliseconds(500)) << i;
  }

  // A run on the timer thread that does not return holds every task of it.
  absl::Notification held, release;
  // Runs on the timer's own thread, not on the pool, and kNever gives it no next run, so RunNow
  // below starts it just once.
  PeriodicTask hold(
      &timer_, "hold", PeriodicTask::RunOn::kTimer,
      [&] {
        held.Notify();
        release.WaitForNotification();
      },
      [] { return PeriodicTask::kNever; });
  hold.RunNow();
  // Without this wait the silence could be measured before the timer thread is blocked.
  held.WaitForNotification();
  // A check already handed to the pool may still ping once.
  PingWithin(milliseconds(100));
  EXPECT_FALSE(PingWithin());
  release.Notify();
  EXPECT_TRUE(PingWithin(milliseconds(5000)));
  w.Stop();
}

TEST_F(WatchdogTest, NoPingWhileTheConsumerIsHeldWithValuesWaiting) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Package.Size = 100000;
  cfg->Package.Queuelen = 1000;
  cfg->Transfer.Addr = "127.0.0.1:1";
  cfg->Resender.Datadir = tmp_.path() + "/resend";
  config::SetConfig(cfg);
  cache::Env env;
  env.rand_int = [](int64_t) { return int64_t{0}; };
  cache::ResendBuffer buffer(env, absl::Seconds(1), &timer_);
  cache::ReceiveData rd(1000, env, &buffer, &timer_);
  rd.StoreMetricValue(1000);

  Watchdog::Options o = Options();
  // Both figures come from the real queue: the watchdog has to see values waiting while the taken
  // count stands still.
  o.consumer_taken = [&] { return rd.TakenValues(); };
  o.consumer_waiting = [&] { return rd.QueuedValues(); };
  Watchdog w(o);
  w.Start();
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = std::make_unique<MetricValue>();
      v->set_metric("sys.test");
      rd.Put(std::move(v));
    }
  };
  put(10);
  ASSERT_TRUE(WaitUntil([&] { return rd.TakenValues() == 10; }));
  EXPECT_TRUE(PingWithin());

  // The consumer waits for the pending batch's lock; values pile up.
  absl::Notification held, release;
  std::thread holder([&] { rd.HoldConsumerForTest(held, release); });
  // The values below must not be put before the lock is held, or the consumer could take them all.
  held.WaitForNotification();
  put(1);  // taken, then the consumer blocks
  ASSERT_TRUE(WaitUntil([&] { return rd.TakenValues() == 11; }));
  put(5);
  // Of the 16 values put, 11 are taken and 5 stay queued; the 5 appears in the message checked
  // below.
  ASSERT_TRUE(WaitUntil([&] { return rd.QueuedValues() == 5; }));
  // Pings stop once the grace has passed with none taken.
  ASSERT_TRUE(WaitUntil([&] { return !PingWithin(milliseconds(300)); }, milliseconds(3000)));
  EXPECT_FALSE(PingWithin());
  // Check() returns the reason for withholding the ping, or an empty string when there is none.
  EXPECT_NE(w.Check().find("the receive queue's consumer took none of 5 waiting values"),
            std::string::npos);

  release.Notify();
  holder.join();
  ASSERT_TRUE(WaitUntil([&] { return rd.QueuedValues() == 0; }));
  EXPECT_TRUE(PingWithin(milliseconds(5000)));
  w.Stop();
  // The queue was given the address of `buffer`, so it stops while the buffer is still there.
  rd.Stop();
  buffer.Stop();
}

TEST_F(WatchdogTest, NoPingWhileAGroupIsStuck) {
  absl::Notification release;
  std::atomic<bool> hang{false};
  std::vector<FuncsAndInterval> groups = {{{{"Hangs",
                                             [&] {
                                               // Read anew in each cycle, so the group first
                                               // completes normal cycles and hangs from the next
                                               // one after the flag is set.
                                               if (hang.load()) release.WaitForNotification();
                                               return CollectorResult(std::vector<MetricValue>());
                                             }}},
                                           1}};
  CollectorScheduler::Options so;
  so.timer = &timer_;
  so.second = milliseconds(10);  // three periods: 30 ms
  so.stuck_floor = std::chrono::nanoseconds(0);
  so.env.put = [](std::vector<std::unique_ptr<MetricValue>>) {};
  // This clock stands still, yet the group must be found stuck, so how long a cycle has run cannot
  // be measured with it.
  so.env.now_ns = [] { return int64_t{1767520000} * 1000000000; };
  so.env.endpoint = [] { return std::string("10.1.2.3"); };
  CollectorScheduler scheduler(&groups, so);
  scheduler.Start();

  Watchdog::Options o = Options();
  o.groups = [&] { return scheduler.Figures(); };
  Watchdog w(o);
  w.Start();
  ASSERT_TRUE(WaitUntil([&] { return scheduler.Figures()[0].cycles > 2; }));
  EXPECT_TRUE(PingWithin());

  hang = true;
  ASSERT_TRUE(WaitUntil([&] { return scheduler.Figures()[0].stuck; }));
  // Silence does not set in at once, so 200 ms windows, four periods each, are tried until one
  // passes without a ping.
  ASSERT_TRUE(WaitUntil([&] { return !PingWithin(milliseconds(200)); }, milliseconds(3000)));
  EXPECT_FALSE(PingWithin());
  // Groups are numbered from 1 in the message, while Figures() is indexed from 0.
  EXPECT_NE(w.Check().find("group 1 (Hangs) stuck for"), std::string::npos);

  hang = false;
  release.Notify();
  EXPECT_TRUE(PingWithin(milliseconds(5000)));
  // The watchdog reads the scheduler's figures, so it stops first.
  w.Stop();
  EXPECT_TRUE(scheduler.Stop(std::chrono::seconds(20)));
}

TEST_F(WatchdogTest, StatusLineOnlyWhenItChangesAndNoPingWithoutAPeriod) {
  std::atomic<int> version{0};
  Watchdog::Options o = Options();
  o.ping = false;
  o.status_line = [&] { return "line " + std::to_string(version.load()); };
  Watchdog w(o);
  EXPECT_EQ(w.Check(), "");
  EXPECT_EQ(w.Check(), "");
  version = 1;
  EXPECT_EQ(w.Check(), "");
  ASSERT_TRUE(WaitUntil([&] { return socket_.Messages().size() == 2; }));
  const auto m = socket_.Messages();
  EXPECT_EQ(m[0].text, "STATUS=line 0");
  EXPECT_EQ(m[1].text, "STATUS=line 1");
  // Checked at both ends: no ping reached the socket and the watchdog counted none.
  EXPECT_EQ(Pings(), 0u);
  EXPECT_EQ(w.pings(), 0);
}

TEST(SdNotifyTest, WatchdogPeriodFromTheEnvironmentsText) {
  struct Case {
    const char* usec;
    const char* pid;
    int64_t want;
  } cases[] = {
      {"60000000", nullptr, 60000000},
      {"2000000", "", 2000000},
      {"2000000", "4242", 2000000},
      {"2000000", "4243", 0},
      {nullptr, nullptr, 0},
      {"", nullptr, 0},
      {"0", nullptr, 0},
      {"-5", nullptr, 0},
      {"12x", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(none)") + " " + (c.pid ? c.pid : "(none)"));
    // 4242 stands for the process's own id. A missing or empty pid text applies to any process,
    // 4243 is meant for another one and gives 0, and so does a period that is missing, zero,
    // negative or not a plain number.
    EXPECT_EQ(common::WatchdogPeriod(c.usec, c.pid, 4242).count(), c.want);
  }
}

TEST(SdNotifyTest, WithoutASocketNothingIsSent) {
  common::SdNotifier none("");
  EXPECT_FALSE(none.enabled());
  // Sending without a socket counts as success, so callers need not ask enabled() first.
  EXPECT_TRUE(none.Send("READY=1").ok());
  common::SdNotifier relative("notify.sock");
  EXPECT_FALSE(relative.enabled());
}

TEST(SdNotifyTest, AbstractSocketName) {
  // Abstract names are shared by the whole machine's network namespace, so the process id keeps
  // parallel runs apart.
  const std::string name = "@agent-watchdog-test-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The leading '@' stands for a zero byte. The copy skips it, and sun_path[0] stays zero from the
  // initialisation above.
  std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
  // The length is part of an abstract name: name.size() counts the zero byte in place of '@'.
  // Passing sizeof(a) would add the trailing zeros and bind a different name.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  common::SdNotifier n(name);
  ASSERT_TRUE(n.enabled());
  ASSERT_TRUE(n.Send("READY=1\nSTATUS=ok").ok());
  char buf[64];
  // A datagram arrives whole, so one recv must return both lines of the message.
  const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "READY=1\nSTATUS=ok");
  ::close(fd);
}

}  // namespace
}  // namespace agent::cron
