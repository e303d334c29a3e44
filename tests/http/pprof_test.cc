/*
 * Calls the pprof answer functions directly, with no server in between, and checks status and body
 * against facts about the running test process. A thread the test names itself must show up in the
 * listing, and the address of a pthread function must resolve to its name. The profile test goes
 * through refused arguments, then two overlapping runs, then one more run to show that the
 * profiler was released.
 */
#include "http/pprof.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace agent::http {
namespace {

TEST(PprofTest, ThreadsByName) {
  std::atomic<bool> stop{false};
  std::atomic<bool> named{false};
  std::thread t([&] {
    // Linux allows a thread name 15 characters and a terminator; these 11 fit, so the listing
    // shows the name whole.
    pthread_setname_np(pthread_self(), "pprof-probe");
    named = true;
    while (!stop) std::this_thread::yield();
  });
  while (!named) std::this_thread::yield();
  // The probe must still be spinning here, so stop is set only once the answer is taken.
  const Answer a = PprofThreads();
  stop = true;
  t.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(" pprof-probe\n"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.rfind("threads: ", 0), 0u);
}

TEST(PprofTest, SymbolLookup) {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(&pthread_self);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "%#lx", static_cast<unsigned long>(addr));
  const Answer a = PprofSymbolLookup(std::string(hex) + "+0x1+zz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.rfind(std::string(hex) + " ", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("pthread_self"), std::string::npos) << a.body;
  EXPECT_EQ(PprofSymbolCount().body, "num_symbols: 1\n");
}

TEST(PprofTest, ProfileArgumentsAndOneAtATime) {
  struct Case {
    const char* seconds;
    int status;
  };
  const Case bad[] = {{"0", 400}, {"-1", 400}, {"x", 400}, {"1.5", 400}, {"", 400}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(PprofProfile(c.seconds, true).status, c.status);
  }
  // Two requests at once: one profiles, the other is refused.
  Answer answers[2];
  // Each thread spins until both have arrived, so the 3 second run of one overlaps the call of the
  // other.
  std::atomic<int> ready{0};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      answers[i] = PprofProfile("3", true);
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win. If neither got 200, ok is answers[1] and the status check below fails.
  const Answer& ok = answers[0].status == 200 ? answers[0] : answers[1];
  const Answer& refused = answers[0].status == 200 ? answers[1] : answers[0];
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/octet-stream");
  EXPECT_FALSE(ok.body.empty());
  EXPECT_EQ(refused.status, 409);
  // Free again afterwards.
  EXPECT_EQ(PprofProfile("1", true).status, 200);
}

TEST(PprofTest, Cmdline) {
  const Answer a = PprofCmdline();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("http_test"), std::string::npos);
}

}  // namespace
}  // namespace agent::http
