#include "cache/receive_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "cache/resend_codec.h"
#include "cache/test_env.h"
#include "define/counters.h"
#include "rpc/grpc_cache.h"
#include "rpc/transfer_server.h"
#include "support/wait.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::cache {
namespace {

using agent::testing::CountLines;
using agent::testing::FakeClock;
using agent::testing::ReadAll;
using agent::testing::TempDir;
using agent::testing::TransferServer;

// Start of the fake clock and timestamp of every test value; pause windows are checked relative to
// it.
constexpr int64_t kT = 1700000000;

// The number `i` travels in the value field, so tests can recognise each value at the server or on
// disk and notice gaps, repeats and changes of order.
std::unique_ptr<MetricValue> Value(int i) {
  auto v = std::make_unique<MetricValue>();
  v->set_metric("sys.test");
  v->set_value(i);
  v->set_timestamp(kT);
  return v;
}

class ReceiveDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() + "/data";
    gray_dir_ = tmp_.path() + "/datagray";
    Configure([](config::GlobalConfig&) {});
    // The connection cache outlives a fixture, so connections left by earlier tests are dropped
    // before this one sends.
    std::vector<std::string> stale;
    for (const auto& [addr, n] : rpc::GGrpcCache().GetConnNums()) stale.push_back(addr);
    rpc::GGrpcCache().ClearConn(stale);
  }

  // Builds the whole configuration anew on each call, so an edit does not add to an earlier one,
  // and an empty edit restores the defaults. It is published only after `edit` has run.
  void Configure(const std::function<void(config::GlobalConfig&)>& edit) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.2.3";
    cfg->Transfer.Addr = server_.addr();
    cfg->Transfer.Timeout = 5;
    cfg->Package.Size = 3;
    cfg->Package.Frequency = 1000;
    cfg->Package.Queuelen = 100;
    cfg->Resender.Enabled = true;
    cfg->Resender.Splittime = 100000;
    cfg->Resender.Retentiontime = 1000000;
    cfg->Resender.Datadir = dir_;
    cfg->Resender.Datadirgray = gray_dir_;
    edit(*cfg);
    config::SetConfig(cfg);
  }

  // Lines in the resend files of `dir`, once the writers are done.
  size_t Stored(const std::string& dir) {
    EXPECT_TRUE(rd_.FlushForTest(absl::Seconds(20)));
    size_t n = 0;
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      n += CountLines(ReadAll(e.path().string()));
    }
    return n;
  }

  // A batch of one value, sent on the calling thread; tests read counters and files right after it
  // without waiting.
  void SendOne() {
    rd_.appendData(Value(1));
    rd_.sendData();
  }

  // Sends failing batches until the main pause window changes (at most 10).
  int SendUntilWindowMoves() {
    // The start time is watched, not the length, because a new window at the limit has the same
    // length as the last one. The result is the number of batches it took, or -1.
    int64_t start = rd_.pause().StartSleepTime.load();
    for (int i = 1; i <= 10; ++i) {
      SendOne();
      if (rd_.pause().StartSleepTime.load() != start) return i;
    }
    return -1;
  }

  // The order matters: resend_ uses clock_, and rd_ uses both, so they are declared after what
  // they point to and destroyed before it.
  TempDir tmp_;
  TransferServer server_;
  std::string dir_, gray_dir_;
  FakeClock clock_{kT};
  ResendBuffer resend_{agent::testing::FakeEnv(&clock_)};
  ReceiveData rd_{100, agent::testing::FakeEnv(&clock_), &resend_};
};

TEST_F(ReceiveDataTest, ConsumerSendsFullBatches) {
  rd_.StoreMetricValue(100);
  // Six values at a package size of 3 make two full batches, 0 to 2 and 3 to 5, so no timer is
  // needed to send a remainder.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(rd_.Put(Value(i)));
  ASSERT_TRUE(server_.WaitForRequests(2));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].metricvalues_size(), 3);
  EXPECT_EQ(reqs[1].metricvalues_size(), 3);
  EXPECT_EQ(reqs[1].metricvalues(0).value(), 3);  // the fourth value began a new batch
}

TEST_F(ReceiveDataTest, TimerSendsWhateverAccumulated) {
  // A package size of 100 keeps two values from filling a batch, so only the timer can send them.
  Configure([](config::GlobalConfig& c) { c.Package.Size = 100; });
  rd_.appendData(Value(1));
  rd_.appendData(Value(2));
  rd_.PackageDataTimer(1);
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(server_.requests()[0].metricvalues_size(), 2);
  EXPECT_EQ(rd_.PendingSizeForTest(), 0u);
  // Between passes no thread waits for the next one.
  EXPECT_TRUE(agent::testing::WaitUntil(
      [] { return agent::testing::ThreadsNamed("PackageDataTim").empty(); }));
}

TEST_F(ReceiveDataTest, SuccessOnSecondAttemptCountsOneRetry) {
  // The first call fails and the second succeeds: one failure, one success and one retry, with the
  // value delivered once and nothing on disk.
  server_.fail_next = 1;
  int64_t retries = counters::TransferRetryNum.load();
  SendOne();
  EXPECT_EQ(counters::TransferRetryNum.load() - retries, 1);
  EXPECT_EQ(rd_.pause().SuccessCount.load(), 1);
  EXPECT_EQ(rd_.pause().FailedCount.load(), 1);
  EXPECT_EQ(server_.values(), 1u);
  EXPECT_EQ(Stored(dir_), 0u);
}

TEST_F(ReceiveDataTest, PauseWindowGrowsAndStaysAtFiveMinutes) {
  server_.fail_all = true;
  // Ten failed batches open the first window. Each is tried three times, which gives the 30 calls
  // below, and each leaves its one value on disk.
  ASSERT_EQ(SendUntilWindowMoves(), 10);
  EXPECT_EQ(rd_.pause().SleepTime.load(), 30);
  EXPECT_EQ(rd_.pause().StartSleepTime.load(), kT);
  EXPECT_EQ(server_.calls(), 30);
  EXPECT_EQ(Stored(dir_), 10u);

  // Inside the window batches go to disk at once, even with resend off.
  Configure([](config::GlobalConfig& c) { c.Resender.Enabled = false; });
  // One second short of the window's 30, so the batch must be stored without a call: the calls
  // stay at 30 while the stored lines go from 10 to 11.
  clock_.Advance(29);
  SendOne();
  EXPECT_EQ(server_.calls(), 30);
  EXPECT_EQ(Stored(dir_), 11u);
  Configure([](config::GlobalConfig&) {});

  // The second 300 shows that the limit holds: a further window opens but grows no more.
  for (int64_t want : {60, 120, 300, 300}) {
    SCOPED_TRACE(want);
    // One second past the current window, so that calls are made again and their failures can open
    // the next one.
    clock_.Advance(rd_.pause().SleepTime.load() + 1);
    ASSERT_GT(SendUntilWindowMoves(), 0);
    EXPECT_EQ(rd_.pause().SleepTime.load(), want);
  }
  // Failures of the main path must leave the gray path's own counters alone.
  EXPECT_EQ(rd_.pause().SleepTimeGray.load(), 0);
  EXPECT_EQ(rd_.pause().StartSleepTimeGray.load(), 0);
  EXPECT_EQ(rd_.pause().FailedCountGray.load(), 0);
}

TEST_F(ReceiveDataTest, OneSuccessResetsTheWindow) {
  server_.fail_all = true;
  ASSERT_EQ(SendUntilWindowMoves(), 10);
  // Past the first window of 30 seconds. The nine failures that follow stay one short of the ten
  // that opened it, so the success comes before a second window.
  clock_.Advance(31);
  for (int i = 0; i < 9; ++i) SendOne();
  server_.fail_all = false;
  SendOne();
  EXPECT_EQ(rd_.pause().SleepTime.load(), 0);
  EXPECT_EQ(rd_.pause().StartSleepTime.load(), 0);
  server_.fail_all = true;
  // After the reset it takes all ten failures again, and the window starts over at 30 instead of
  // going on to 60.
  ASSERT_EQ(SendUntilWindowMoves(), 10);
  EXPECT_EQ(rd_.pause().SleepTime.load(), 30);
}

TEST_F(ReceiveDataTest, LostWhenResendIsOff) {
  Configure([](config::GlobalConfig& c) { c.Resender.Enabled = false; });
  server_.fail_all = true;
  SendOne();
  // All three attempts are made, and then the value is neither stored nor kept for a later batch.
  EXPECT_EQ(server_.calls(), 3);
  EXPECT_EQ(Stored(dir_), 0u);
  EXPECT_EQ(rd_.PendingSizeForTest(), 0u);
}

TEST_F(ReceiveDataTest, GrayPathGetsEveryBatchToo) {
  TransferServer gray;
  // The gray address is put straight into the name container, so the test needs no ZooKeeper;
  // without a container it is skipped.
  nameservice::NameNodeContent node;
  node.set_ip("127.0.0.1");
  node.set_port(gray.port());
  nameservice::SetNameBatch("transfergray", {"/gray/n0"}, {node});
  if (!nameservice::GetAllServiceAddr("transfergray").ok()) GTEST_SKIP() << "no name container";
  Configure([](config::GlobalConfig& c) { c.Transfer.Gray = "/gray"; });
  SendOne();
  EXPECT_EQ(server_.values(), 1u);
  EXPECT_EQ(gray.values(), 1u);

  gray.fail_all = true;
  int64_t retries = counters::TransferGrayRetryNum.load();
  SendOne();
  // Three failed gray attempts are two retries. The value goes to the gray directory only, while
  // the main server still receives it and reaches two values.
  EXPECT_EQ(counters::TransferGrayRetryNum.load() - retries, 2);
  EXPECT_EQ(rd_.pause().FailedCountGray.load(), 3);
  EXPECT_EQ(Stored(gray_dir_), 1u);
  EXPECT_EQ(Stored(dir_), 0u);
  EXPECT_EQ(server_.values(), 2u);
}

TEST_F(ReceiveDataTest, QueueOfNoPlacesDiscardsEveryValue) {
  ReceiveData unbuffered(0, agent::testing::FakeEnv(&clock_), &resend_);
  unbuffered.StoreMetricValue(0);
  // With one place for the hand-over, the third put returns only after the
  // consumer took the first two; neither went into the batch.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(unbuffered.Put(Value(i)));
  // The consumer is stopped before the checks, so it cannot change the result while they run.
  unbuffered.Stop();
  EXPECT_EQ(unbuffered.PendingSizeForTest(), 0u);
  EXPECT_EQ(server_.calls(), 0);
}

TEST_F(ReceiveDataTest, ARunLongerThanTheQueueArrivesWholeAndInOrder) {
  // A queue of 4 is far shorter than the run of 30, and a package size of 10 splits the run into
  // exactly three requests with no remainder.
  Configure([](config::GlobalConfig& c) {
    c.Package.Size = 10;
    c.Package.Queuelen = 4;
  });
  ReceiveData rd(4, agent::testing::FakeEnv(&clock_), &resend_);
  rd.StoreMetricValue(4);
  const int64_t lost = counters::LostValueNum.load();
  std::vector<std::unique_ptr<MetricValue>> run;
  for (int i = 0; i < 30; ++i) run.push_back(Value(i));
  // The put waits for room several times within the run.
  EXPECT_EQ(rd.PutAll(std::move(run)), 30u);
  ASSERT_TRUE(server_.WaitForRequests(3));
  std::vector<double> got;
  for (const auto& r : server_.requests()) {
    for (const auto& v : r.metricvalues()) got.push_back(v.value());
  }
  std::vector<double> want;
  for (int i = 0; i < 30; ++i) want.push_back(i);
  // Compared as a sequence, so a value out of order fails the test as well as a missing one.
  EXPECT_EQ(got, want);
  EXPECT_EQ(counters::LostValueNum.load(), lost);

  // After the stop a run is refused as a whole: PutAll returns 0 and both values are counted as
  // lost.
  rd.Stop();
  std::vector<std::unique_ptr<MetricValue>> late;
  late.push_back(Value(30));
  late.push_back(Value(31));
  EXPECT_EQ(rd.PutAll(std::move(late)), 0u);
  EXPECT_EQ(counters::LostValueNum.load(), lost + 2);
}

// One cycle of a host with many CPUs: far more full batches at once than
// the outbox holds. The sender keeps up, so none of them goes to disk.
TEST_F(ReceiveDataTest, ABurstOfBatchesGoesToAServiceThatKeepsUp) {
  Configure([](config::GlobalConfig& c) {
    c.Package.Size = 10;
    c.Package.Queuelen = 1000;
  });
  ReceiveData rd(1000, agent::testing::FakeEnv(&clock_), &resend_);
  rd.StoreMetricValue(1000);
  constexpr int kBatches = ReceiveData::kOutboxBatches * 4;
  std::vector<std::unique_ptr<MetricValue>> cycle;
  for (int i = 0; i < kBatches * 10; ++i) cycle.push_back(Value(i));
  EXPECT_EQ(rd.PutAll(std::move(cycle)), static_cast<size_t>(kBatches * 10));
  EXPECT_TRUE(server_.WaitForRequests(kBatches));
  rd.Stop();
  EXPECT_EQ(server_.values(), static_cast<size_t>(kBatches * 10));
  EXPECT_EQ(Stored(dir_), 0u);
}

TEST_F(ReceiveDataTest, StopReleasesBlockedProducer) {
  ReceiveData small(1, agent::testing::FakeEnv(&clock_), &resend_);
  // No consumer is started, so this value fills the only place and the next put cannot succeed.
  ASSERT_TRUE(small.Put(Value(1)));
  // Starts as true so that false can only come from Put. It does so whether the producer was
  // already blocked at the stop or calls Put after it; the first value stays queued.
  bool result = true;
  std::thread producer([&] { result = small.Put(Value(2)); });
  small.Stop();
  producer.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(small.QueueSizeForTest(), 1u);
}

// Every value of the resend files of `dir`, by its Value field.
std::multiset<double> StoredValues(const std::string& dir) {
  // A multiset keeps repeats, so a value stored twice shows up. A line that does not parse is
  // skipped and then appears as a missing value.
  std::multiset<double> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::istringstream in(ReadAll(e.path().string()));
    std::string line;
    while (std::getline(in, line)) {
      MetricValue v;
      if (ParseResendLine(line, &v).ok()) out.insert(v.value());
    }
  }
  return out;
}

TEST_F(ReceiveDataTest, StalledSendNeitherBlocksProducersNorLosesValues) {
  Configure([](config::GlobalConfig& c) {
    c.Package.Size = 10;
    c.Package.Queuelen = 20;
  });
  ReceiveData rd(20, agent::testing::FakeEnv(&clock_), &resend_);
  rd.StoreMetricValue(20);
  server_.Hold(true);  // the first call stalls
  const int64_t lost = counters::LostValueNum.load();
  // 300 values at a package size of 10 are 30 full batches, so no partial batch is left pending at
  // the end.
  constexpr int kValues = 300;
  absl::Notification produced;
  std::thread producer([&] {
    for (int i = 0; i < kValues; ++i) rd.Put(Value(i));
    produced.Notify();
  });
  // All puts return although the send never ends: the consumer hands full
  // batches on and, once the outbox is full, writes them to disk.
  ASSERT_TRUE(produced.WaitForNotificationWithTimeout(absl::Seconds(20)));
  producer.join();
  ASSERT_TRUE(server_.WaitForHeld(1));
  // The most values that can be in memory while the call stalls; the others must reach the disk.
  // It has to stay below kValues, since the subtraction below is unsigned.
  const size_t held = (ReceiveData::kOutboxBatches + 1) * 10;  // outbox + in flight
  for (int i = 0; i < 200 && Stored(dir_) < kValues - held; ++i) {
    absl::SleepFor(absl::Milliseconds(50));
  }
  EXPECT_GE(Stored(dir_), kValues - held);
  server_.Hold(false);
  // After the release the batches held in memory still have to be sent, so this waits up to 20
  // seconds for sent and stored values to add up to kValues.
  for (int i = 0; i < 400 && server_.values() + Stored(dir_) < kValues; ++i) {
    absl::SleepFor(absl::Milliseconds(50));
  }
  rd.Stop();

  // Each value arrived or is on disk, exactly once.
  std::multiset<double> seen = StoredValues(dir_);
  for (const auto& r : server_.requests()) {
    for (const auto& v : r.metricvalues()) seen.insert(v.value());
  }
  std::multiset<double> want;
  for (int i = 0; i < kValues; ++i) want.insert(i);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(counters::LostValueNum.load(), lost);
}

TEST_F(ReceiveDataTest, AttemptsOfOneBatchShareASessionId) {
  // Two failures make the first batch take three calls and the second batch one, hence four ids.
  server_.fail_next = 2;
  SendOne();
  SendOne();
  auto ids = server_.session_ids();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_NE(ids[2], ids[3]);  // the next batch is a new session
  EXPECT_EQ(ids[0].size(), 36u);
}

TEST_F(ReceiveDataTest, FailedSendWithResendOffIsCounted) {
  Configure([](config::GlobalConfig& c) { c.Resender.Enabled = false; });
  server_.fail_all = true;
  const int64_t lost = counters::LostValueNum.load();
  rd_.appendData(Value(1));
  rd_.appendData(Value(2));
  rd_.sendData();
  // Loss is counted in values, not batches or attempts: one batch of two values tried in vain adds
  // 2.
  EXPECT_EQ(counters::LostValueNum.load() - lost, 2);
}

// The values of every request the server answered, by their Value field.
std::multiset<double> ReceivedValues(TransferServer& server) {
  // Keeps repeats, so a value delivered twice does not pass for one.
  std::multiset<double> out;
  for (const auto& r : server.requests()) {
    for (const auto& v : r.metricvalues()) out.insert(v.value());
  }
  return out;
}

TEST_F(ReceiveDataTest, BatchesTheDiskRefusedGoToTheServiceOnceItIsBack) {
  // A file where the directory's parent should be: no one, root included,
  // can create the resend directory.
  agent::testing::WriteAll(tmp_.path() + "/blocked", "");
  const std::string blocked = tmp_.path() + "/blocked/data";
  Configure([&](config::GlobalConfig& c) { c.Resender.Datadir = blocked; });
  const int64_t lost = counters::LostValueNum.load();

  server_.fail_all = true;
  // Four failing batches stay below the ten that open a pause window, so the later send is made at
  // once. With the disk refusing them, the values can only wait in memory.
  for (int i = 0; i < 4; ++i) {
    rd_.appendData(Value(i));
    rd_.sendData();
  }
  ASSERT_TRUE(ReceivedValues(server_).empty());

  server_.fail_all = false;
  rd_.appendData(Value(4));
  rd_.sendData();
  // The one successful send also brings the four earlier values, each exactly once; their order is
  // not checked.
  EXPECT_EQ(ReceivedValues(server_), (std::multiset<double>{0, 1, 2, 3, 4}));
  // Nothing is left for the stop to give up.
  EXPECT_EQ(rd_.Drain(absl::Seconds(5)), 0);
  EXPECT_EQ(counters::LostValueNum.load(), lost);
  EXPECT_FALSE(std::filesystem::exists(blocked));
}

TEST_F(ReceiveDataTest, ValuesTheDiskRefusedAndTheStopGaveUpAreLostForTheirDirectory) {
  // A plain file in the parent's place makes creating the directory fail, as in the test before.
  agent::testing::WriteAll(tmp_.path() + "/blocked", "");
  const std::string blocked = tmp_.path() + "/blocked/data";
  Configure([&](config::GlobalConfig& c) { c.Resender.Datadir = blocked; });
  server_.fail_all = true;
  for (int i = 0; i < 3; ++i) {
    rd_.appendData(Value(i));
    rd_.sendData();
  }
  // Read after the failed sends, so the three losses checked below are those counted by the drain
  // itself.
  const int64_t lost = counters::LostValueNum.load();
  EXPECT_EQ(rd_.Drain(absl::Seconds(5)), 0);
  EXPECT_EQ(counters::LostValueNum.load() - lost, 3);
  // The loss must also be booked under the directory that refused the values, with none of them
  // counted as stored there.
  std::optional<ResendTotals> t = resend_.Totals(blocked);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->lost, 3);
  EXPECT_EQ(t->stored, 0);
}

TEST_F(ReceiveDataTest, DrainWritesEverythingHeldInMemory) {
  // A package size of 10 splits the 25 values into 0 to 9 in flight, 10 to 19 waiting and 20 to 24
  // pending.
  Configure([](config::GlobalConfig& c) {
    c.Package.Size = 10;
    c.Resender.Enabled = false;  // kept at the stop all the same
  });
  ReceiveData rd(1000, agent::testing::FakeEnv(&clock_), &resend_);
  rd.StoreMetricValue(1000);
  server_.Hold(true);
  // One batch in flight (held by the server), one waiting, five pending.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(rd.Put(Value(i)));
  ASSERT_TRUE(server_.WaitForHeld(1));
  // Put only queues a value, so this waits up to 2 seconds for the consumer to take the last five.
  for (int i = 0; i < 200 && rd.PendingSizeForTest() < 5; ++i) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  ASSERT_EQ(rd.PendingSizeForTest(), 5u);

  // Ends the call the server is holding, so the sender can store its batch while the drain runs.
  // At least the five pending values are the drain's own; who stores the waiting batch depends on
  // timing.
  rpc::CancelTransferCalls();
  // The sender stores its own batch (and any it takes after the cancel).
  EXPECT_GE(rd.Drain(absl::Seconds(10)), 5);
  // The cancel applies to transfer calls of the whole process, so it is lifted for the tests that
  // follow.
  rpc::ResumeTransferCallsForTest();
  EXPECT_FALSE(rd.Put(Value(99)));  // closed

  std::multiset<double> want;
  for (int i = 0; i < 25; ++i) want.insert(i);
  // All 25 values are on disk exactly once, whichever thread wrote them; the gray directory stays
  // empty because no gray path is configured.
  EXPECT_EQ(StoredValues(dir_), want);
  EXPECT_EQ(StoredValues(gray_dir_).size(), 0u);
}

// Every stored line of `dir` with its session id ("" without one).
std::vector<std::pair<double, std::string>> StoredWithIds(const std::string& dir) {
  std::vector<std::pair<double, std::string>> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::istringstream in(ReadAll(e.path().string()));
    std::string line;
    while (std::getline(in, line)) {
      MetricValue v;
      std::string id;
      if (ParseResendLine(line, &v, &id).ok()) out.emplace_back(v.value(), id);
    }
  }
  return out;
}

// While the pause window is open no batch is sent, so the success that
// ends it early comes from the replay of the same path, which goes on
// trying meanwhile. A success on the other path leaves it open.
TEST_F(ReceiveDataTest, AReplaySuccessEndsThePauseWindowOfItsPath) {
  for (bool gray_success : {false, true}) {
    SCOPED_TRACE(gray_success);
    std::filesystem::remove_all(dir_);
    Env env = agent::testing::FakeEnv(&clock_);
    ResendBuffer resend(env);
    ReceiveData rd(100, env, &resend);
    server_.fail_all = true;
    for (int i = 0; i < 10; ++i) {
      rd.appendData(Value(i));
      rd.sendData();
    }
    ASSERT_EQ(rd.pause().SleepTime.load(), 30);
    server_.fail_all = false;
    const int calls = server_.calls();
    rd.appendData(Value(10));
    rd.sendData();
    EXPECT_EQ(server_.calls(), calls);  // in the window: to disk

    rpc::MetricBatch replayed;
    replayed.Add()->set_metric("replayed");
    if (gray_success) {
      env.paths->Succeeded(/*gray=*/true);
    } else {
      ASSERT_TRUE(resend.sendData(replayed, /*gray=*/false, "replay-id"));
    }
    rd.appendData(Value(11));
    rd.sendData();
    if (gray_success) {
      EXPECT_EQ(server_.calls(), calls);
      EXPECT_EQ(rd.pause().SleepTime.load(), 30);
    } else {
      EXPECT_EQ(server_.calls(), calls + 2);  // the replay's and the live batch
      EXPECT_EQ(rd.pause().SleepTime.load(), 0);
      EXPECT_EQ(rd.pause().StartSleepTime.load(), 0);
    }
    rd.Stop();
  }
}

// At the stop a call in flight has its grace: answered within it, the batch
// is delivered and not stored; still unanswered at its end, the call is
// cancelled and the batch stored with the session id the server saw, which
// its replay sends again.
TEST_F(ReceiveDataTest, TheStopGivesACallInFlightItsGrace) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered);
    std::filesystem::remove_all(dir_);
    TransferServer server;
    Configure([&](config::GlobalConfig& c) {
      c.Transfer.Addr = server.addr();
      c.Transfer.Timeout = 30;
    });
    Env env = agent::testing::FakeEnv(&clock_);
    ResendBuffer resend(env);
    ReceiveData rd(100, env, &resend);
    rd.StoreMetricValue(100);
    server.Hold(true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd.Put(Value(i)));
    ASSERT_TRUE(server.WaitForHeld(1));

    const absl::Time stop = absl::Now();
    rpc::CancelTransferCallsAfter(absl::Seconds(1));
    std::thread answer;
    if (answered) {
      answer = std::thread([&] {
        absl::SleepFor(absl::Milliseconds(200));
        server.Hold(false);
      });
    }
    rd.Drain(absl::Seconds(10), absl::Seconds(1));
    const absl::Duration took = absl::Now() - stop;
    if (answer.joinable()) answer.join();
    EXPECT_LT(took, absl::Seconds(5));
    if (answered) {
      EXPECT_EQ(ReceivedValues(server), (std::multiset<double>{0, 1, 2}));
      EXPECT_TRUE(StoredWithIds(dir_).empty());
    } else {
      // The server takes the batch after the agent gave up on the call.
      server.Hold(false);
      ASSERT_TRUE(server.WaitForRequests(1));
      const std::string seen = server.session_ids().at(0);
      const auto stored = StoredWithIds(dir_);
      ASSERT_EQ(stored.size(), 3u);
      for (const auto& [value, id] : stored) EXPECT_EQ(id, seen) << value;
      // The replay, after a restart, carries that id.
      rpc::ResumeTransferCallsForTest();
      clock_.Advance(200000);
      ResendBuffer restarted(agent::testing::FakeEnv(&clock_));
      restarted.ReplayOnce(dir_, false);
      ASSERT_EQ(server.session_ids().size(), 2u);
      EXPECT_EQ(server.session_ids()[1], seen);
      EXPECT_TRUE(StoredWithIds(dir_).empty());
    }
    rpc::ResumeTransferCallsForTest();
  }
}

// At the stop the disk refuses what is held in memory: within the grace it
// goes to the service instead, when the service answers; otherwise (or
// without a grace) it is given up and counted.
TEST_F(ReceiveDataTest, WithinTheGraceTheStopSendsWhatTheDiskRefuses) {
  struct Case {
    const char* name;
    bool service_answers;
    absl::Duration grace;
    int64_t lost;
  } cases[] = {
      {"service answers", true, absl::Seconds(1), 0},
      {"service fails", false, absl::Seconds(1), 4},
      {"no grace", true, absl::ZeroDuration(), 4},
  };
  agent::testing::WriteAll(tmp_.path() + "/blocked", "");
  const std::string blocked = tmp_.path() + "/blocked/data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferServer server;
    Configure([&](config::GlobalConfig& cfg) {
      cfg.Transfer.Addr = server.addr();
      cfg.Resender.Datadir = blocked;
      cfg.Package.Size = 100;
    });
    server.fail_all = !c.service_answers;
    Env env = agent::testing::FakeEnv(&clock_);
    ResendBuffer resend(env);
    ReceiveData rd(100, env, &resend);
    for (int i = 0; i < 4; ++i) rd.appendData(Value(i));
    const int64_t lost = counters::LostValueNum.load();
    rpc::CancelTransferCallsAfter(c.grace);
    EXPECT_EQ(rd.Drain(absl::Seconds(5), c.grace), 4);
    EXPECT_EQ(counters::LostValueNum.load() - lost, c.lost);
    EXPECT_EQ(ReceivedValues(server).size(), static_cast<size_t>(4 - c.lost));
    rpc::ResumeTransferCallsForTest();
  }
}
}  // namespace
}  // namespace agent::cache
