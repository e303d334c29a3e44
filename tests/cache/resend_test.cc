#include "cache/resend.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cache/resend_codec.h"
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
using agent::testing::WriteAll;

constexpr int64_t kT = 1700000000;

rpc::MetricBatch Batch(int n, int64_t ts = kT) {
  rpc::MetricBatch b;
  for (int i = 0; i < n; ++i) {
    MetricValue* v = b.Add();
    v->set_metric("sys.test");
    v->set_endpoint("10.1.2.3");
    v->set_tags("i=" + std::to_string(i));
    v->set_value(i);
    v->set_timestamp(ts);
    v->set_metrictype("gauge");
    v->set_frequency(10);
  }
  return b;
}

std::string Lines(const rpc::MetricBatch& b) {
  std::string out;
  for (const auto& v : b) AppendResendLine(v, &out);
  return out;
}

class ResendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() + "/data";
    gray_dir_ = tmp_.path() + "/datagray";
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.2.3";
    cfg->Transfer.Addr = server_.addr();
    cfg->Transfer.Timeout = 5;
    cfg->Resender.Enabled = true;
    cfg->Resender.Splittime = 60;
    cfg->Resender.Retentiontime = 3600;
    cfg->Resender.Datadir = dir_;
    cfg->Resender.Datadirgray = gray_dir_;
    config::SetConfig(cfg);
    std::vector<std::string> stale;
    for (const auto& [addr, n] : rpc::GGrpcCache().GetConnNums()) stale.push_back(addr);
    rpc::GGrpcCache().ClearConn(stale);
  }

  std::string File(int64_t name) const { return dir_ + "/" + std::to_string(name); }

  TempDir tmp_;
  TransferServer server_;
  std::string dir_, gray_dir_;
  FakeClock clock_{kT};
  ResendBuffer buf_{agent::testing::FakeEnv(&clock_), absl::Milliseconds(10)};
};

TEST_F(ResendTest, BatchesWithinSplitTimeShareAFile) {
  buf_.startToStore(dir_, Batch(2));
  clock_.Set(kT + 30);
  buf_.startToStore(dir_, Batch(3));
  clock_.Set(kT + 61);
  buf_.startToStore(dir_, Batch(4));
  EXPECT_EQ(CountLines(ReadAll(File(kT))), 5u);
  EXPECT_EQ(CountLines(ReadAll(File(kT + 61))), 4u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
  EXPECT_EQ(ReadAll(File(kT + 61)), Lines(Batch(4)));
  EXPECT_EQ(buf_.storeTimeStamp(), kT + 61);
}

TEST_F(ResendTest, NewestFileIsReusedWhileYoung) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 20), "");
  buf_.startToStore(dir_, Batch(1));
  EXPECT_EQ(CountLines(ReadAll(File(kT - 20))), 1u);
  EXPECT_EQ(buf_.storeTimeStamp(), 0);
}

TEST_F(ResendTest, LostAndFoundIsNoResendFile) {
  std::filesystem::create_directories(dir_ + "/lost+found");
  buf_.startToStore(dir_, Batch(1));
  EXPECT_EQ(CountLines(ReadAll(File(kT))), 1u);
  clock_.Advance(100);
  EXPECT_EQ(buf_.getFileNameArr(clock_.NowUnix(), dir_), std::vector<int64_t>{kT});
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/lost+found"));
}

TEST_F(ResendTest, ReplayableAfterSplitTimeDeletedAfterRetention) {
  std::filesystem::create_directories(dir_);
  struct Case {
    int64_t age;
    bool writing;
    bool replayable;
    bool kept;
  } cases[] = {
      {30, false, false, true},   {60, false, false, true},   {61, false, true, true},
      {100, true, false, true},   {3600, false, true, true},  {3601, false, false, false},
      {3601, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "age " << c.age << " writing " << c.writing);
    std::string name = std::to_string(kT - c.age);
    WriteAll(dir_ + "/" + name, "{}\n");
    buf_.ModifyFileState(name, c.writing);
    auto got = buf_.getFileNameArr(kT, dir_);
    EXPECT_EQ(got == std::vector<int64_t>{kT - c.age}, c.replayable);
    EXPECT_EQ(std::filesystem::exists(dir_ + "/" + name), c.kept);
    buf_.ModifyFileState(name, false);
    std::filesystem::remove(dir_ + "/" + name);
  }
}

TEST_F(ResendTest, FileIsSentInBatchesOfThousandThenDeleted) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), Lines(Batch(2500)));
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 100)));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].metricvalues_size(), 1000);
  EXPECT_EQ(reqs[1].metricvalues_size(), 1000);
  EXPECT_EQ(reqs[2].metricvalues_size(), 500);
  EXPECT_EQ(reqs[2].metricvalues(499).tags(), "i=2499");
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, UndecodableLinesAreCountedAndSkipped) {
  std::filesystem::create_directories(dir_);
  std::string text = "not json\n\n" + std::string(R"({"Metric":")") + std::string(5000, 'a') +
                     "\"}\n" + Lines(Batch(2));
  WriteAll(File(kT - 100), text);
  int64_t before = UnmarshalFailedNum.load();
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 100)));
  // "not json", the empty line and the two pieces of the long line.
  EXPECT_EQ(UnmarshalFailedNum.load() - before, 4);
  EXPECT_EQ(server_.values(), 2u);
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, AllLinesBadMakesAnEmptyFileDeletedWithoutCall) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), "x\ny\n");
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 100)));
  EXPECT_EQ(server_.calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, GrayFileWithoutValuesSendsAnEmptyRequest) {
  TransferServer gray;
  nameservice::NameNodeContent node;
  node.set_ip("127.0.0.1");
  node.set_port(gray.port());
  nameservice::SetNameBatch("transfergray", {"/gray/n0"}, {node});
  if (!nameservice::GetAllServiceAddr("transfergray").ok()) GTEST_SKIP() << "no name container";
  std::filesystem::create_directories(gray_dir_);
  WriteAll(gray_dir_ + "/" + std::to_string(kT - 100), "x\n");
  ASSERT_TRUE(buf_.ReadThroughBuff(gray_dir_ + "/" + std::to_string(kT - 100)));
  ASSERT_EQ(gray.requests().size(), 1u);
  EXPECT_EQ(gray.requests()[0].metricvalues_size(), 0);
  EXPECT_EQ(server_.calls(), 0);
}

TEST_F(ResendTest, NewerFileInterruptsAFailingReplay) {
  std::filesystem::create_directories(dir_);
  const std::string old_text = Lines(Batch(1500, kT - 200));
  WriteAll(File(kT - 200), old_text);
  server_.fail_all = true;
  std::thread replay([&] { buf_.ReplayOnce(dir_); });
  ASSERT_TRUE(server_.WaitForCalls(6));  // sendData and one persistent retry failed
  EXPECT_EQ(buf_.LatestFileName(), kT - 200);
  WriteAll(File(kT - 100), Lines(Batch(3, kT - 100)));
  replay.join();
  EXPECT_EQ(ReadAll(File(kT - 200)), old_text);
  EXPECT_GT(TransferRetryNum.load(), 0);

  server_.fail_all = false;
  buf_.ReplayOnce(dir_);
  EXPECT_EQ(buf_.LatestFileName(), kT - 100);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);  // newer file first, then the older one whole
  EXPECT_EQ(reqs[0].metricvalues(0).timestamp(), kT - 100);
  EXPECT_EQ(reqs[1].metricvalues_size(), 1000);
  EXPECT_EQ(reqs[2].metricvalues_size(), 500);
  EXPECT_FALSE(std::filesystem::exists(File(kT - 200)));
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, RepeatedReadErrorGivesTheFileUp) {
  // Reading /proc/self/mem at offset 0 fails with EIO every time.
  std::filesystem::create_directories(dir_);
  std::filesystem::create_symlink("/proc/self/mem", File(kT - 100));
  EXPECT_FALSE(buf_.ReadThroughBuff(File(kT - 100)));
  EXPECT_EQ(server_.calls(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(File(kT - 100)));
}

TEST_F(ResendTest, ReplayLoopDeliversAndStops) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), Lines(Batch(5)));
  buf_.FillPointTimmer(dir_);
  ASSERT_TRUE(server_.WaitForRequests(1));
  buf_.Stop();
  EXPECT_EQ(server_.values(), 5u);
}

TEST_F(ResendTest, FilesAreWorldReadableAndWritableLessUmask) {
  mode_t old = umask(0);
  buf_.startToStore(dir_, Batch(1));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(File(kT).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

}  // namespace
}  // namespace agent::cache
