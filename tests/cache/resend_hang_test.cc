// Resend directories that stop answering, on a real FUSE file system (see
// hanging_dir.h): a directory that does not answer holds up only its own
// stores, looks and replay; the timer, the other directory, the figures, the
// sender and the stop go on; the hang and the recovery are logged once each.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "cache/hanging_dir.h"
#include "cache/receive_data.h"
#include "cache/resend.h"
#include "cache/resend_codec.h"
#include "cache/test_env.h"
#include "define/counters.h"
#include "rpc/grpc_cache.h"
#include "rpc/transfer_server.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace agent::cache {
namespace {

using agent::testing::CountLines;
using agent::testing::FakeClock;
using agent::testing::HangingDir;
using agent::testing::ReadAll;
using agent::testing::TempDir;
using agent::testing::TransferServer;
using agent::testing::WaitUntil;
using agent::testing::WriteAll;

constexpr int64_t kT = 1700000000;
// The directories' no-answer time here.
constexpr absl::Duration kNoAnswer = absl::Milliseconds(300);
// Bounds a wait for work that must not wait on the hung directory; only a
// wait on the directory, which lasts until the test answers, exceeds it.
constexpr absl::Duration kLiveness = absl::Seconds(20);

rpc::MetricBatch Batch(int n, int first = 0) {
  rpc::MetricBatch b;
  for (int i = 0; i < n; ++i) {
    MetricValue* v = b.Add();
    v->set_metric("sys.test");
    v->set_tags("i=" + std::to_string(first + i));
    v->set_value(first + i);
    v->set_timestamp(kT);
  }
  return b;
}

std::unique_ptr<MetricValue> Value(int i) {
  auto v = std::make_unique<MetricValue>();
  v->set_metric("sys.test");
  v->set_value(i);
  v->set_timestamp(kT);
  return v;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Answers the directory's calls when it goes, so that threads waiting on it
// (and the objects that join them) can end.
struct AnswerAtEnd {
  HangingDir& dir;
  ~AnswerAtEnd() { dir.Answer(); }
};

// `fn` on a thread of its own. The destructor answers the directory and
// joins the thread.
class Background {
 public:
  Background(HangingDir& dir, std::function<void()> fn)
      : dir_(dir), thread_([this, fn = std::move(fn)] {
          fn();
          done_.Notify();
        }) {}
  ~Background() {
    dir_.Answer();
    thread_.join();
  }
  bool WaitDone(absl::Duration d) { return done_.WaitForNotificationWithTimeout(d); }
  bool done() const { return done_.HasBeenNotified(); }

 private:
  HangingDir& dir_;
  absl::Notification done_;
  std::thread thread_;
};

class ResendHangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = agent::testing::FuseUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const absl::Status mounted = hang_.Mount(tmp_.path());
    if (!mounted.ok()) GTEST_SKIP() << mounted;
    hung_dir_ = hang_.path() + "/data";
    other_dir_ = tmp_.path() + "/datagray";
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.2.3";
    cfg->Transfer.Addr = server_.addr();
    cfg->Transfer.Timeout = 5;
    cfg->Package.Size = 100;
    cfg->Resender.Enabled = true;
    cfg->Resender.Splittime = 60;
    cfg->Resender.Retentiontime = 3600;
    cfg->Resender.Datadir = hung_dir_;
    cfg->Resender.Datadirgray = other_dir_;
    config::SetConfig(cfg);
    std::vector<std::string> stale;
    for (const auto& [addr, n] : rpc::GGrpcCache().GetConnNums()) stale.push_back(addr);
    rpc::GGrpcCache().ClearConn(stale);
  }

  Env MakeEnv() {
    Env env = agent::testing::FakeEnv(&clock_);
    env.no_answer = kNoAnswer;
    return env;
  }

  std::string Lines(const rpc::MetricBatch& b) {
    std::string out;
    for (const auto& v : b) AppendResendLine(v, &out);
    return out;
  }

  std::string HangLine() const { return "[cache][resendDir] " + hung_dir_ + " does not answer"; }
  std::string AnswerLine() const { return "[cache][resendDir] " + hung_dir_ + " answers again"; }

  agent::testing::LogCapture log_;
  TempDir tmp_;
  HangingDir hang_;  // unmounted before tmp_ goes
  TransferServer server_;
  FakeClock clock_{kT};
  std::string hung_dir_, other_dir_;
};

TEST_F(ResendHangTest, AHungDirectoryHoldsUpOnlyItsOwnStores) {
  ResendBuffer buf(MakeEnv());
  AnswerAtEnd answer{hang_};
  ASSERT_TRUE(buf.startToStore(hung_dir_, Batch(2)).ok());  // read and used while it answers
  hang_.Hang();
  Background hung(hang_, [&] { EXPECT_TRUE(buf.startToStore(hung_dir_, Batch(3, 2)).ok()); });
  ASSERT_TRUE(WaitUntil([&] { return hang_.Waiting() > 0; }));

  // The other directory is stored to and read meanwhile, and every figure
  // comes from memory.
  ResendDirView hung_view, other_view;
  std::optional<ResendTotals> hung_totals;
  Background other(hang_, [&] {
    EXPECT_TRUE(buf.startToStore(other_dir_, Batch(4)).ok());
    hung_totals = buf.Totals(hung_dir_);
    hung_view = buf.View("main", hung_dir_);
    other_view = buf.View("gray", other_dir_);
  });
  ASSERT_TRUE(other.WaitDone(kLiveness));
  EXPECT_EQ(CountLines(ReadAll(other_dir_ + "/" + std::to_string(kT))), 4u);
  ASSERT_EQ(other_view.files.size(), 1u);
  EXPECT_EQ(other_view.files[0].lines, 4);
  EXPECT_EQ(other_view.error, "");
  ASSERT_TRUE(hung_totals.has_value());
  EXPECT_EQ(hung_totals->stored, 2);
  ASSERT_EQ(hung_view.files.size(), 1u);
  EXPECT_EQ(hung_view.files[0].lines, 2);

  // Once the call is older than the no-answer time: logged, and shown.
  ASSERT_TRUE(WaitUntil([&] { return Count(log_.Text(), HangLine()) == 1; }));
  EXPECT_TRUE(buf.Silent(hung_dir_));
  EXPECT_EQ(buf.View("main", hung_dir_).error.rfind("does not answer", 0), 0u);
  EXPECT_FALSE(hung.done());

  hang_.Answer();
  ASSERT_TRUE(hung.WaitDone(kLiveness));
  EXPECT_FALSE(buf.Silent(hung_dir_));
  EXPECT_EQ(buf.View("main", hung_dir_).error, "");
  EXPECT_EQ(CountLines(ReadAll(hang_.backing() + "/data/" + std::to_string(kT))), 5u);
  const std::string text = log_.Text();
  EXPECT_EQ(Count(text, HangLine()), 1u) << text;
  EXPECT_EQ(Count(text, AnswerLine()), 1u) << text;
  EXPECT_EQ(Count(text, other_dir_ + " does not answer"), 0u) << text;
}

TEST_F(ResendHangTest, AHungLookLeavesTheTimerAndTheOtherReplayRunning) {
  Timer timer("hang-test");
  ResendBuffer buf(MakeEnv(), absl::Milliseconds(20), &timer);
  AnswerAtEnd answer{hang_};
  std::filesystem::create_directories(hung_dir_);
  std::filesystem::create_directories(other_dir_);
  buf.FillPointTimmer(hung_dir_, false);
  buf.FillPointTimmer(other_dir_, false);
  ASSERT_TRUE(WaitUntil(
      [&] { return buf.Totals(hung_dir_).has_value() && buf.Totals(other_dir_).has_value(); }));
  hang_.Hang();
  ASSERT_TRUE(WaitUntil([&] { return hang_.Waiting() > 0; }));  // a look waits

  // The timer's own thread still runs its short tasks.
  std::atomic<int> ticks{0};
  PeriodicTask probe(
      &timer, "probe", PeriodicTask::RunOn::kTimer, [&] { ++ticks; },
      [] { return std::chrono::milliseconds(10); });
  probe.Start();
  EXPECT_TRUE(WaitUntil([&] { return ticks.load() >= 10; }));
  probe.Stop();
  // The other directory's replay goes on.
  WriteAll(other_dir_ + "/" + std::to_string(kT - 100), Lines(Batch(5)));
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(server_.values(), 5u);
  EXPECT_TRUE(WaitUntil([&] { return Count(log_.Text(), HangLine()) == 1; }));

  // The stop does not wait for the look in its call beyond its budget; the
  // look ends once the directory answers.
  bool stopped = true;
  Background stop(hang_, [&] { stopped = buf.Stop(absl::Milliseconds(200)); });
  ASSERT_TRUE(stop.WaitDone(kLiveness));
  EXPECT_FALSE(stopped);
  hang_.Answer();
  EXPECT_TRUE(buf.Stop(kLiveness));
  const std::string text = log_.Text();
  EXPECT_EQ(Count(text, HangLine()), 1u) << text;
  EXPECT_EQ(Count(text, AnswerLine()), 1u) << text;
}

TEST_F(ResendHangTest, AViewOfADirectoryNotReadYetDoesNotWaitForIt) {
  Env env = MakeEnv();
  env.no_answer = absl::Minutes(10);  // slow, not yet silent
  ResendBuffer buf(env);
  AnswerAtEnd answer{hang_};
  hang_.Hang();
  ResendDirView view;
  Background first(hang_, [&] { view = buf.View("main", hung_dir_); });
  ASSERT_TRUE(first.WaitDone(kLiveness));
  EXPECT_EQ(view.error, "the first read of the directory has not finished");
  EXPECT_TRUE(view.files.empty());
  EXPECT_FALSE(buf.Totals(hung_dir_).has_value());

  // The read asked for finishes once the directory answers.
  hang_.Answer();
  ASSERT_TRUE(WaitUntil([&] { return buf.Totals(hung_dir_).has_value(); }));
  EXPECT_EQ(buf.View("main", hung_dir_).error, "");
}

// Every value of the requests the server answered, by its Value field.
std::multiset<double> ReceivedValues(TransferServer& server) {
  std::multiset<double> out;
  for (const auto& r : server.requests()) {
    for (const auto& v : r.metricvalues()) out.insert(v.value());
  }
  return out;
}

TEST_F(ResendHangTest, TheSenderAndTheStopDoNotWaitForAHungDirectory) {
  const Env env = MakeEnv();
  ResendBuffer buf(env);
  ReceiveData rd(100, env, &buf);
  AnswerAtEnd answer{hang_};
  buf.TrackDir(hung_dir_);  // read while it answers
  hang_.Hang();
  const int64_t lost = counters::LostValueNum.load();

  // Three batches fail: the first waits in the directory's write, the
  // others in memory; the sender goes on.
  server_.fail_all = true;
  Background failing(hang_, [&] {
    for (int i = 0; i < 3; ++i) {
      rd.appendData(Value(i));
      rd.sendData();
    }
  });
  ASSERT_TRUE(failing.WaitDone(kLiveness));
  ASSERT_TRUE(WaitUntil([&] { return buf.Silent(hung_dir_); }));

  // Back: the batches kept in memory go to the service after a success.
  server_.fail_all = false;
  Background healed(hang_, [&] {
    rd.appendData(Value(3));
    rd.sendData();
  });
  ASSERT_TRUE(healed.WaitDone(kLiveness));
  EXPECT_EQ(ReceivedValues(server_), (std::multiset<double>{1, 2, 3}));

  // The stop gives up what the directory never took, counted and logged.
  Background drain(hang_, [&] { rd.Drain(absl::Milliseconds(500)); });
  ASSERT_TRUE(drain.WaitDone(kLiveness));
  EXPECT_EQ(counters::LostValueNum.load() - lost, 1);
  std::optional<ResendTotals> t = buf.Totals(hung_dir_);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->lost, 1);
  const std::string text = log_.Text();
  EXPECT_EQ(Count(text, "1 values lost (the resend directory " + hung_dir_ + " does not answer)"),
            1u)
      << text;
  EXPECT_EQ(Count(text, HangLine()), 1u) << text;
}

}  // namespace
}  // namespace agent::cache
