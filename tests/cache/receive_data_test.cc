#include "cache/receive_data.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cache/test_env.h"
#include "rpc/grpc_cache.h"
#include "rpc/transfer_server.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::cache {
namespace {

using agent::testing::CountLines;
using agent::testing::FakeClock;
using agent::testing::ReadAll;
using agent::testing::TempDir;
using agent::testing::TransferServer;

constexpr int64_t kT = 1700000000;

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
    std::vector<std::string> stale;
    for (const auto& [addr, n] : rpc::GGrpcCache().GetConnNums()) stale.push_back(addr);
    rpc::GGrpcCache().ClearConn(stale);
  }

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

  // Lines in the resend files of `dir`.
  size_t Stored(const std::string& dir) {
    size_t n = 0;
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      n += CountLines(ReadAll(e.path().string()));
    }
    return n;
  }

  void SendOne() {
    rd_.appendData(Value(1));
    rd_.sendData();
  }

  // Sends failing batches until the main pause window changes (at most 10).
  int SendUntilWindowMoves() {
    int64_t start = rd_.pause().StartSleepTime.load();
    for (int i = 1; i <= 10; ++i) {
      SendOne();
      if (rd_.pause().StartSleepTime.load() != start) return i;
    }
    return -1;
  }

  TempDir tmp_;
  TransferServer server_;
  std::string dir_, gray_dir_;
  FakeClock clock_{kT};
  ResendBuffer resend_{agent::testing::FakeEnv(&clock_)};
  ReceiveData rd_{100, agent::testing::FakeEnv(&clock_), &resend_};
};

TEST_F(ReceiveDataTest, ConsumerSendsFullBatches) {
  rd_.StoreMetricValue(100);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(rd_.Put(Value(i)));
  ASSERT_TRUE(server_.WaitForRequests(2));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].metricvalues_size(), 3);
  EXPECT_EQ(reqs[1].metricvalues_size(), 3);
  EXPECT_EQ(reqs[1].metricvalues(0).value(), 3);  // the fourth value began a new batch
}

TEST_F(ReceiveDataTest, TimerSendsWhateverAccumulated) {
  Configure([](config::GlobalConfig& c) { c.Package.Size = 100; });
  rd_.appendData(Value(1));
  rd_.appendData(Value(2));
  rd_.PackageDataTimer(1);
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(server_.requests()[0].metricvalues_size(), 2);
  EXPECT_EQ(rd_.PendingSizeForTest(), 0u);
}

TEST_F(ReceiveDataTest, SuccessOnSecondAttemptCountsOneRetry) {
  server_.fail_next = 1;
  int64_t retries = TransferRetryNum.load();
  SendOne();
  EXPECT_EQ(TransferRetryNum.load() - retries, 1);
  EXPECT_EQ(rd_.pause().SuccessCount.load(), 1);
  EXPECT_EQ(rd_.pause().FailedCount.load(), 1);
  EXPECT_EQ(server_.values(), 1u);
  EXPECT_EQ(Stored(dir_), 0u);
}

TEST_F(ReceiveDataTest, PauseWindowGrowsAndStaysAtFiveMinutes) {
  server_.fail_all = true;
  ASSERT_EQ(SendUntilWindowMoves(), 10);
  EXPECT_EQ(rd_.pause().SleepTime.load(), 30);
  EXPECT_EQ(rd_.pause().StartSleepTime.load(), kT);
  EXPECT_EQ(server_.calls(), 30);
  EXPECT_EQ(Stored(dir_), 10u);

  // Inside the window batches go to disk at once, even with resend off.
  Configure([](config::GlobalConfig& c) { c.Resender.Enabled = false; });
  clock_.Advance(29);
  SendOne();
  EXPECT_EQ(server_.calls(), 30);
  EXPECT_EQ(Stored(dir_), 11u);
  Configure([](config::GlobalConfig&) {});

  for (int64_t want : {60, 120, 300, 300}) {
    SCOPED_TRACE(want);
    clock_.Advance(rd_.pause().SleepTime.load() + 1);
    ASSERT_GT(SendUntilWindowMoves(), 0);
    EXPECT_EQ(rd_.pause().SleepTime.load(), want);
  }
  EXPECT_EQ(rd_.pause().SleepTimeGray.load(), 0);
  EXPECT_EQ(rd_.pause().StartSleepTimeGray.load(), 0);
  EXPECT_EQ(rd_.pause().FailedCountGray.load(), 0);
}

TEST_F(ReceiveDataTest, OneSuccessResetsTheWindow) {
  server_.fail_all = true;
  ASSERT_EQ(SendUntilWindowMoves(), 10);
  clock_.Advance(31);
  for (int i = 0; i < 9; ++i) SendOne();
  server_.fail_all = false;
  SendOne();
  EXPECT_EQ(rd_.pause().SleepTime.load(), 0);
  EXPECT_EQ(rd_.pause().StartSleepTime.load(), 0);
  server_.fail_all = true;
  ASSERT_EQ(SendUntilWindowMoves(), 10);
  EXPECT_EQ(rd_.pause().SleepTime.load(), 30);
}

TEST_F(ReceiveDataTest, LostWhenResendIsOff) {
  Configure([](config::GlobalConfig& c) { c.Resender.Enabled = false; });
  server_.fail_all = true;
  SendOne();
  EXPECT_EQ(server_.calls(), 3);
  EXPECT_EQ(Stored(dir_), 0u);
  EXPECT_EQ(rd_.PendingSizeForTest(), 0u);
}

TEST_F(ReceiveDataTest, GrayPathGetsEveryBatchToo) {
  TransferServer gray;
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
  int64_t retries = TransferGrayRetryNum.load();
  SendOne();
  EXPECT_EQ(TransferGrayRetryNum.load() - retries, 2);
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
  unbuffered.Stop();
  EXPECT_EQ(unbuffered.PendingSizeForTest(), 0u);
  EXPECT_EQ(server_.calls(), 0);
}

TEST_F(ReceiveDataTest, StopReleasesBlockedProducer) {
  ReceiveData small(1, agent::testing::FakeEnv(&clock_), &resend_);
  ASSERT_TRUE(small.Put(Value(1)));
  bool result = true;
  std::thread producer([&] { result = small.Put(Value(2)); });
  small.Stop();
  producer.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(small.QueueSizeForTest(), 1u);
}

}  // namespace
}  // namespace agent::cache
