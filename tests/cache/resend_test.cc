/*
 * Runs ResendBuffer on real directories against an in-process TransferServer, with a fake clock in
 * place of real waiting. Values that could not be sent are appended by startToStore to a file
 * named after the Unix second it was started; once the file is older than the split time,
 * ReplayOnce picks it up, sends it through ReadThroughBuff and deletes it. FillPointTimmer repeats
 * such passes on a timer until Stop. The tests compare the bytes on disk, the requests and calls
 * the server saw, and the figures the buffer reports. Configuration and connection cache are
 * shared by the whole process, so the fixture sets both anew before each test.
 */
#include "cache/resend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "absl/strings/match.h"
#include "cache/receive_data.h"
#include "cache/resend_codec.h"
#include "cache/resend_report.h"
#include "cache/test_env.h"
#include "define/counters.h"
#include "rpc/grpc_cache.h"
#include "rpc/transfer_server.h"
#include "support/wait.h"
#include "zorvik/log/logger.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::cache {
namespace {

using agent::testing::CountLines;
using agent::testing::FakeClock;
using agent::testing::ReadAll;
using agent::testing::TempDir;
using agent::testing::TransferServer;
using agent::testing::WriteAll;

// The clocks start here, and file names are given relative to it. A file named kT - 100 is 100 s
// old: past the 60 s split time, well within the 3600 s retention, and so ready for replay.
constexpr int64_t kT = 1700000000;
// The configured Ip. It is one of the inputs of ReplaySessionId, so the expected ids are computed
// with it.
constexpr char kIp[] = "10.1.2.3";

// The tag tells batches apart and its number gives a value's place in the batch. The first value
// is 0, so its line has no Value key.
rpc::MetricBatch Batch(int n, int64_t ts = kT, const std::string& tag = "i") {
  rpc::MetricBatch b;
  for (int i = 0; i < n; ++i) {
    MetricValue* v = b.Add();
    v->set_metric("sys.test");
    v->set_endpoint("10.1.2.3");
    v->set_tags(tag + "=" + std::to_string(i));
    v->set_value(i);
    v->set_timestamp(ts);
    v->set_metrictype("gauge");
    v->set_frequency(10);
  }
  return b;
}

// The exact bytes a store without a session id writes for the batch. Tests use it both as the
// expected content and to lay down files as an earlier run would have left them.
std::string Lines(const rpc::MetricBatch& b) {
  std::string out;
  for (const auto& v : b) AppendResendLine(v, &out);
  return out;
}

// Text after the last newline is dropped: "a\nb" gives just "a".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(text.substr(pos, nl - pos));
  }
  return out;
}

// A FakeClock that records every non-zero pause, in milliseconds.
class RecordingClock : public FakeClock {
 public:
  RecordingClock() : FakeClock(kT) {}
  void Sleep(absl::Duration d) override {
    FakeClock::Sleep(d);
    // Zero pauses are left out, so that the recorded list can be compared one to one with the
    // waits drawn.
    if (d == absl::ZeroDuration()) return;
    std::lock_guard<std::mutex> lock(mu_);
    pauses_.push_back(absl::ToInt64Milliseconds(d));
  }
  std::vector<int64_t> pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> pauses_;
};

// A FakeClock whose interruptible pauses last until they are interrupted;
// a pause that cannot be interrupted is counted.
class StoppableClock : public FakeClock {
 public:
  StoppableClock() : FakeClock(kT) {}
  void Sleep(absl::Duration d) override {
    // A pause taken through Sleep cannot be cut short by a stop, so a test that wants a prompt
    // stop expects this count to remain 0.
    if (d > absl::ZeroDuration()) bare_pauses_.fetch_add(1);
    FakeClock::Sleep(d);
  }
  bool SleepUnless(absl::Duration d, absl::Notification& stop) override {
    // True means the pause ran its course, false that the stop came. A zero pause must not block,
    // or a test would be held there instead of at the pause it wants to look at.
    if (d == absl::ZeroDuration()) return !stop.HasBeenNotified();
    // A Notification may be notified just once, so later pauses skip this. Check and call are two
    // steps, which is enough while a single thread pauses on this clock.
    if (!pausing_.HasBeenNotified()) pausing_.Notify();
    // There is no time limit here: a test has to call Stop before it joins the thread that pauses.
    stop.WaitForNotification();
    return false;
  }
  absl::Notification pausing_;
  std::atomic<int> bare_pauses_{0};
};

// Makes `file` impossible to open for writing or to delete, as on a
// read-only mount: by permissions for an ordinary user, by the immutable
// attribute for root (who passes permission checks).
class WriteProtect {
 public:
  WriteProtect(std::string dir, std::string file) : dir_(std::move(dir)), file_(std::move(file)) {
    if (geteuid() != 0) {
      // The file's own mode stops it from being opened for writing. Deleting depends on the
      // directory's mode, so the directory loses its write permission as well.
      chmod(file_.c_str(), 0444);
      chmod(dir_.c_str(), 0555);
    } else {
      SetImmutable(true);
    }
  }
  // Without this the directory could not be cleaned up after the test.
  ~WriteProtect() { Lift(); }

  // False when this file system or process cannot protect the file.
  bool effective() const {
    // SetImmutable ignores its errors, so whether the protection works is found out by trying to
    // open the file for writing.
    int fd = open(file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd < 0;
  }

  // Sets fixed modes instead of the earlier ones, and may run twice: once called by the test and
  // again from the destructor.
  void Lift() {
    if (geteuid() != 0) {
      chmod(dir_.c_str(), 0755);
      chmod(file_.c_str(), 0644);
    } else {
      SetImmutable(false);
    }
  }

 private:
  void SetImmutable(bool on) {
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    // The file may be gone by now: after the test lifts the protection, the replay deletes the
    // file, and the destructor then lifts once more.
    if (fd < 0) return;
    int flags = 0;
    // The flags are read first and just one bit is changed, so the file keeps its other
    // attributes.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
  }

  std::string dir_, file_;
};

class ResendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() + "/data";
    gray_dir_ = tmp_.path() + "/datagray";
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = kIp;
    cfg->Transfer.Addr = server_.addr();
    cfg->Transfer.Timeout = 5;
    cfg->Resender.Enabled = true;
    // With 60, a file aged exactly 60 s is not yet replayed, and one aged 61 s is.
    cfg->Resender.Splittime = 60;
    cfg->Resender.Retentiontime = 3600;
    cfg->Resender.Datadir = dir_;
    cfg->Resender.Datadirgray = gray_dir_;
    config::SetConfig(cfg);
    // Each test has a server of its own, so connections left in the process-wide cache by earlier
    // tests lead to servers that no longer exist.
    std::vector<std::string> stale;
    for (const auto& [addr, n] : rpc::GGrpcCache().GetConnNums()) stale.push_back(addr);
    rpc::GGrpcCache().ClearConn(stale);
  }

  // Covers the main directory only; paths in the gray one are put together by the tests
  // themselves.
  std::string File(int64_t name) const { return dir_ + "/" + std::to_string(name); }

  // Registers `gray` as the gray transfer service; false without a name
  // container.
  bool UseGray(TransferServer& gray) {
    nameservice::NameNodeContent node;
    node.set_ip("127.0.0.1");
    node.set_port(gray.port());
    nameservice::SetNameBatch("transfergray", {"/gray/n0"}, {node});
    // The lookup decides, not the registration: if the name set above cannot be found again, the
    // caller skips its test.
    return nameservice::GetAllServiceAddr("transfergray").ok();
  }

  // Declared first and so destroyed last, after the buffer that works on files below it.
  TempDir tmp_;
  TransferServer server_;
  std::string dir_, gray_dir_;
  FakeClock clock_{kT};
  // Declared last, so it is destroyed while the clock and the server it uses still exist. It is
  // also constructed before SetUp installs the configuration. The 10 ms are the time between two
  // scans of the replay loop.
  ResendBuffer buf_{agent::testing::FakeEnv(&clock_), absl::Milliseconds(10)};
};

TEST_F(ResendTest, BatchesWithinSplitTimeShareAFile) {
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(2)).ok());
  clock_.Set(kT + 30);
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(3)).ok());
  // The file kT is now 61 s old, one more than the split time, so the next batch starts a new one.
  // The first file keeps 2 + 3 = 5 lines.
  clock_.Set(kT + 61);
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(4)).ok());
  EXPECT_EQ(CountLines(ReadAll(File(kT))), 5u);
  EXPECT_EQ(CountLines(ReadAll(File(kT + 61))), 4u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
  EXPECT_EQ(ReadAll(File(kT + 61)), Lines(Batch(4)));
  EXPECT_EQ(buf_.storeTimeStamp(dir_), kT + 61);
}

TEST_F(ResendTest, NewestFileIsReusedWhileYoung) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 20), "");
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(1)).ok());
  EXPECT_EQ(CountLines(ReadAll(File(kT - 20))), 1u);
  // The batch went into a file found on disk. The time stamp names a file this buffer started
  // itself, and there is none yet, so it is 0.
  EXPECT_EQ(buf_.storeTimeStamp(dir_), 0);
}

TEST_F(ResendTest, LostAndFoundIsNoResendFile) {
  std::filesystem::create_directories(dir_ + "/lost+found");
  // The name is no number, so the entry must not be taken for the newest file, listed for replay
  // or deleted as expired.
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(1)).ok());
  EXPECT_EQ(CountLines(ReadAll(File(kT))), 1u);
  clock_.Advance(100);
  EXPECT_EQ(buf_.getFileNameArr(clock_.NowUnix(), dir_), std::vector<int64_t>{kT});
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/lost+found"));
}

TEST_F(ResendTest, EachDirectoryStartsItsOwnFile) {
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(1)).ok());
  clock_.Set(kT + 10);
  ASSERT_TRUE(buf_.startToStore(gray_dir_, Batch(2)).ok());
  // Both files are still young, 30 s and 20 s old, so each directory goes on with its own. With a
  // single time stamp for both, one of them would get the other's file name.
  clock_.Set(kT + 30);
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(3)).ok());
  ASSERT_TRUE(buf_.startToStore(gray_dir_, Batch(4)).ok());
  EXPECT_EQ(ReadAll(File(kT)), Lines(Batch(1)) + Lines(Batch(3)));
  EXPECT_EQ(ReadAll(gray_dir_ + "/" + std::to_string(kT + 10)), Lines(Batch(2)) + Lines(Batch(4)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(gray_dir_), {}), 1);
  EXPECT_EQ(buf_.storeTimeStamp(dir_), kT);
  EXPECT_EQ(buf_.storeTimeStamp(gray_dir_), kT + 10);
}

TEST_F(ResendTest, ReusedNameRecreatesAVanishedDirectory) {
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(1)).ok());
  std::filesystem::remove_all(dir_);
  // After 10 s the buffer still uses the name kT, but neither file nor directory exists any more.
  // Both must be made again, and the file then holds the second batch alone.
  clock_.Set(kT + 10);
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(2)).ok());
  EXPECT_EQ(ReadAll(File(kT)), Lines(Batch(2)));
}

TEST_F(ResendTest, ReplayableAfterSplitTimeDeletedAfterRetention) {
  std::filesystem::create_directories(dir_);
  // Both limits are exclusive: age 60 is not replayable but 61 is, and age 3600 is kept but 3601
  // is deleted. The writing mark holds back a replay, yet does not save a file from deletion once
  // it is past retention.
  struct Case {
    int64_t age;
    bool writing;
    bool replayable;
    bool kept;
  } cases[] = {
      {30, false, false, true},   {60, false, false, true},  {61, false, true, true},
      {100, true, false, true},   {3600, false, true, true}, {3601, false, false, false},
      {3601, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "age " << c.age << " writing " << c.writing);
    std::string name = std::to_string(kT - c.age);
    WriteAll(dir_ + "/" + name, "{}\n");
    buf_.ModifyFileState(name, c.writing);
    // The listing also deletes expired files, which is why the file's existence is checked after
    // it.
    auto got = buf_.getFileNameArr(kT, dir_);
    EXPECT_EQ(got == std::vector<int64_t>{kT - c.age}, c.replayable);
    EXPECT_EQ(std::filesystem::exists(dir_ + "/" + name), c.kept);
    // Mark and file are cleared so that the next row's directory holds nothing but its own file.
    buf_.ModifyFileState(name, false);
    std::filesystem::remove(dir_ + "/" + name);
  }
}

TEST_F(ResendTest, TornLastLineIsEndedBeforeAppending) {
  std::filesystem::create_directories(dir_);
  // One whole line, then the beginning of a line whose write was cut off, with no newline.
  const std::string before = Lines(Batch(1, kT, "old")) + R"({"Metric":"sys.te)";
  WriteAll(File(kT - 20), before);
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(2)).ok());
  // Without the added newline the first new line would be glued to the torn piece and be lost with
  // it.
  ASSERT_EQ(ReadAll(File(kT - 20)), before + "\n" + Lines(Batch(2)));

  clock_.Advance(100);
  int64_t failed = counters::UnmarshalFailedNum.load();
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 20), false));
  EXPECT_EQ(counters::UnmarshalFailedNum.load() - failed, 1);  // only the torn piece
  // The whole old value and the two new ones arrive: 1 + 2.
  EXPECT_EQ(server_.values(), 3u);
}

TEST_F(ResendTest, FailedWriteLeavesTheFileAsItWas) {
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(2)).ok());
  const std::string before = ReadAll(File(kT));

  // Files may not grow past 1000 bytes beyond the current one: the batch
  // fails part-way through, as on a full disk.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Just the soft limit is lowered, because an ordinary process may raise that again up to the
  // hard limit.
  small.rlim_cur = before.size() + 1000;
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
  // the write returns an error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  absl::Status st = buf_.startToStore(dir_, Batch(500));
  // Restored before the first check: the limit holds for the whole process and would hit other
  // files too.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), absl::StatusCode::kResourceExhausted) << st;
  // The lines that did fit were taken back, so the file ends on a whole line and the caller can
  // store the same batch again without doubling values.
  EXPECT_EQ(ReadAll(File(kT)), before);
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(500)).ok());
  EXPECT_EQ(ReadAll(File(kT)), before + Lines(Batch(500)));
}

TEST_F(ResendTest, ConcurrentStoresKeepBatchesWhole) {
  // Batches of many 4096-byte writes each, started together.
  constexpr int kThreads = 4, kBatches = 8, kValues = 2000;
  std::atomic<int> ready{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Odd threads write to the gray directory and even ones to the main one, so two writers
      // compete for each file.
      const std::string& dir = t % 2 ? gray_dir_ : dir_;
      const rpc::MetricBatch batch = Batch(kValues, kT, "t" + std::to_string(t));
      // Each writer waits until all four have arrived, so that their stores really overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int b = 0; b < kBatches; ++b) EXPECT_TRUE(buf_.startToStore(dir, batch).ok());
    });
  }
  for (auto& w : writers) w.join();
  for (const std::string& dir : {dir_, gray_dir_}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    auto lines = SplitLines(ReadAll(dir + "/" + std::to_string(kT)));
    // Two writers with 8 batches of 2000 values make 32000 lines per directory. The clock stands
    // still, so they all go to the one file kT.
    ASSERT_EQ(lines.size(), size_t{kThreads / 2 * kBatches * kValues});
    // Every batch is a run of whole lines i=0..kValues-1 from one writer.
    for (size_t k = 0; k < lines.size(); ++k) {
      MetricValue v;
      ASSERT_TRUE(ParseResendLine(lines[k], &v).ok()) << "line " << k << ": " << lines[k];
      // The equals sign is part of the ending, or the tag t0=12 would pass for the number 2.
      std::string want = "=" + std::to_string(k % kValues);
      ASSERT_TRUE(v.tags().ends_with(want)) << "line " << k << ": " << v.tags();
      if (k % kValues != 0) {
        MetricValue prev;
        ASSERT_TRUE(ParseResendLine(lines[k - 1], &prev).ok());
        // The first two characters, such as t0, name the writer. They may change only where a new
        // batch begins, at a multiple of kValues.
        ASSERT_EQ(v.tags().substr(0, 2), prev.tags().substr(0, 2)) << "line " << k;
      }
    }
  }
}

TEST_F(ResendTest, FileIsSentInBatchesOfThousandThenDeleted) {
  std::filesystem::create_directories(dir_);
  // 2500 values make requests of 1000, 1000 and 500; the last value of the third is number 2 *
  // 1000 + 499 = 2499.
  WriteAll(File(kT - 100), Lines(Batch(2500)));
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 100), false));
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
  // The long line is valid JSON as a whole, but with 11 + 5000 + 2 = 5013 bytes it is read as
  // pieces of 4096 and 917, neither of which parses alone.
  std::string text = "not json\n\n" + std::string(R"({"Metric":")") + std::string(5000, 'a') +
                     "\"}\n" + Lines(Batch(2));
  WriteAll(File(kT - 100), text);
  int64_t before = counters::UnmarshalFailedNum.load();
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 100), false));
  // "not json", the empty line and the two pieces of the long line.
  EXPECT_EQ(counters::UnmarshalFailedNum.load() - before, 4);
  EXPECT_EQ(server_.values(), 2u);
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, LongUndecodableLineIsLoggedPieceByPiece) {
  TempDir logs;
  EXPECT_TRUE(log::InitLogger(logs.path(), "resend_", ".log", 50, "DEBUG").ok());
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), std::string(10000, 'x') + "\n" + Lines(Batch(1)));
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 100), false));
  // Flushed so that the file holds everything logged so far. It is read before the reset because
  // the logger supplies its path.
  log::Flush();
  const std::string text = ReadAll(log::CurrentFileForTest());
  // The logger is put back before the checks, as its directory goes away with this test.
  log::ResetForTest();
  EXPECT_EQ(server_.values(), 1u);
  // Pieces of 4096, 4096 and 1808 bytes, each shown whole.
  struct Piece {
    size_t bytes, times;
  } pieces[] = {{4096, 2}, {1808, 1}};
  for (const Piece& p : pieces) {
    SCOPED_TRACE(p.bytes);
    // The text on both sides pins the length of the run: without it, the 1808-byte piece would
    // also be found inside the longer ones.
    const std::string shown = "content: " + std::string(p.bytes, 'x') + ", err=";
    size_t count = 0;
    for (size_t pos = 0; (pos = text.find(shown, pos)) != std::string::npos; pos += shown.size()) {
      ++count;
    }
    EXPECT_EQ(count, p.times) << text.substr(0, 2000);
  }
  EXPECT_EQ(text.find(std::string(4097, 'x')), std::string::npos);
}

TEST_F(ResendTest, InvalidUtf8IsDeliveredAsReplacementCharacters) {
  std::filesystem::create_directories(dir_);
  // A mount point in Latin-1, written by something else than this agent.
  WriteAll(File(kT - 100), "{\"Metric\":\"df\",\"Tags\":\"mount=/mnt/\xE9t\xE9\",\"Value\":1}\n");
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 100), false));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Each bad byte is replaced on its own and the rest of the path survives. A protobuf string
  // field has to hold valid UTF-8, so the raw bytes could not go out as they were.
  EXPECT_EQ(reqs[0].metricvalues(0).tags(), "mount=/mnt/\xEF\xBF\xBDt\xEF\xBF\xBD");
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, AllLinesBadMakesAnEmptyFileDeletedWithoutCall) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), "x\ny\n");
  // A file with nothing left to send counts as done: the result is true and the file goes, without
  // a request.
  ASSERT_TRUE(buf_.ReadThroughBuff(File(kT - 100), false));
  EXPECT_EQ(server_.calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, GrayFileWithoutValuesSendsAnEmptyRequest) {
  TransferServer gray;
  if (!UseGray(gray)) GTEST_SKIP() << "no name container";
  std::filesystem::create_directories(gray_dir_);
  WriteAll(gray_dir_ + "/" + std::to_string(kT - 100), "x\n");
  // Unlike the main path, the gray one sends a request even when no line could be decoded.
  ASSERT_TRUE(buf_.ReadThroughBuff(gray_dir_ + "/" + std::to_string(kT - 100), true));
  ASSERT_EQ(gray.requests().size(), 1u);
  EXPECT_EQ(gray.requests()[0].metricvalues_size(), 0);
  EXPECT_EQ(server_.calls(), 0);
}

TEST_F(ResendTest, DestinationFollowsTheLoopNotThePath) {
  TransferServer gray;
  if (!UseGray(gray)) GTEST_SKIP() << "no name container";
  struct Case {
    const char* dir;
    bool gray;
  } cases[] = {
      {"second", true},      // gray loop on a path without "gray"
      {"grayhound", false},  // main loop on a path with "gray"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = tmp_.path() + "/" + c.dir;
    std::filesystem::create_directories(dir);
    WriteAll(dir + "/" + std::to_string(kT - 100), Lines(Batch(3)));
    // Both servers serve all rows, so each row counts from where the one before it ended.
    size_t main_before = server_.values(), gray_before = gray.values();
    buf_.ReplayOnce(dir, c.gray);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::to_string(kT - 100)));
    EXPECT_EQ(gray.values() - gray_before, c.gray ? 3u : 0u);
    EXPECT_EQ(server_.values() - main_before, c.gray ? 0u : 3u);
  }
}

TEST_F(ResendTest, ReplayLoopsKeepTheirOwnLatestFile) {
  TransferServer gray;
  if (!UseGray(gray)) GTEST_SKIP() << "no name container";
  // The main directory holds a newer replayable file than the gray one.
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(gray_dir_);
  WriteAll(File(kT - 100), Lines(Batch(3)));
  const std::string gray_file = gray_dir_ + "/" + std::to_string(kT - 300);
  WriteAll(gray_file, Lines(Batch(1500)));
  // The gray file's first batch needs the persistent retry, which goes on
  // as long as no newer file appears in the gray directory itself.
  gray.fail_next = 4;
  // The first three attempts fail, then the first of the persistent retry; the fifth goes through.
  // If the loops shared their latest file, the newer one in the main directory would make this
  // replay give up instead.
  buf_.ReplayOnce(gray_dir_, true);
  EXPECT_EQ(gray.values(), 1500u);
  EXPECT_FALSE(std::filesystem::exists(gray_file));
  EXPECT_EQ(buf_.LatestFileName(gray_dir_), kT - 300);
  // The main loop has not run yet, and the gray replay must leave no trace in its state.
  EXPECT_EQ(buf_.LatestFileName(dir_), 0);

  buf_.ReplayOnce(dir_, false);
  EXPECT_EQ(buf_.LatestFileName(dir_), kT - 100);
  EXPECT_EQ(buf_.LatestFileName(gray_dir_), kT - 300);
  EXPECT_EQ(server_.values(), 3u);
}

TEST_F(ResendTest, NewerFileInterruptsAFailingReplay) {
  // Fake pauses move the clock on; keep the files from expiring meanwhile.
  config::UpdateConfig(
      [](config::GlobalConfig& c) { c.Resender.Retentiontime = int64_t{1} << 40; });
  std::filesystem::create_directories(dir_);
  const std::string old_text = Lines(Batch(1500, kT - 200));
  WriteAll(File(kT - 200), old_text);
  server_.fail_all = true;
  // Runs on its own thread, because the pass does not return while the server fails and no newer
  // file appears.
  std::thread replay([&] { buf_.ReplayOnce(dir_, false); });
  ASSERT_TRUE(server_.WaitForCalls(6));  // sendData and one persistent retry failed
  EXPECT_EQ(buf_.LatestFileName(dir_), kT - 200);
  WriteAll(File(kT - 100), Lines(Batch(3, kT - 100)));
  replay.join();
  // Giving up leaves all 1500 lines in place, so the later pass can send the file whole.
  EXPECT_EQ(ReadAll(File(kT - 200)), old_text);
  EXPECT_GT(counters::TransferRetryNum.load(), 0);

  server_.fail_all = false;
  buf_.ReplayOnce(dir_, false);
  EXPECT_EQ(buf_.LatestFileName(dir_), kT - 100);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);  // newer file first, then the older one whole
  EXPECT_EQ(reqs[0].metricvalues(0).timestamp(), kT - 100);
  EXPECT_EQ(reqs[1].metricvalues_size(), 1000);
  EXPECT_EQ(reqs[2].metricvalues_size(), 500);
  EXPECT_FALSE(std::filesystem::exists(File(kT - 200)));
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, PersistentRetryWaitsAtRandomWithinGrowingWindows) {
  struct Case {
    int64_t window_unit;
    // The windows are 1, 2, 4 and then 10 times the unit and stay there: a unit of 30 gives 30,
    // 60, 120 and 300 s, passed to the draw in milliseconds.
    std::vector<int64_t> windows_ms;
  } cases[] = {
      {30, {30000, 60000, 120000, 300000, 300000, 300000}},
      {3, {3000, 6000, 12000, 30000, 30000, 30000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_unit);
    RecordingClock clock;
    Env env = agent::testing::FakeEnv(&clock);
    env.window_unit = c.window_unit;
    // Each wait is drawn within its window: what the draw gives is waited.
    std::vector<int64_t> windows;
    std::vector<int64_t> drawn;
    env.jitter = [&](int64_t n) {
      windows.push_back(n);
      // Any spread of numbers below n will do, as long as it is the same on each run; the first
      // draw from 30000 is 7919.
      drawn.push_back(static_cast<int64_t>(windows.size()) * 7919 % n);
      return drawn.back();
    };
    ResendBuffer buf(env, absl::Milliseconds(10));
    // Five windows whose three attempts all fail; the sixth succeeds.
    server_.fail_next = 5 * 3;
    rpc::MetricBatch batch = Batch(2);
    // The wait comes before the attempts: six windows are drawn for five failed rounds and the one
    // that succeeds.
    ASSERT_TRUE(buf.persistentSend(batch, dir_, false, "id"));
    EXPECT_EQ(windows, c.windows_ms);
    // Any other non-zero pause, such as one between the three attempts of a round, would show up
    // here as an extra entry.
    EXPECT_EQ(clock.pauses(), drawn);
    // The caller still owns a complete batch after the send.
    EXPECT_EQ(batch.size(), 2);
  }
}

// The windows belong to the directory's path, not to one batch: a newer
// file that interrupts a failing replay does not start them over, a send
// that succeeds does.
TEST_F(ResendTest, WindowsGrowAcrossFilesUntilASendSucceeds) {
  config::UpdateConfig(
      [](config::GlobalConfig& c) { c.Resender.Retentiontime = int64_t{1} << 40; });
  std::filesystem::create_directories(dir_);
  RecordingClock clock;
  Env env = agent::testing::FakeEnv(&clock);
  std::vector<int64_t> windows;
  // Steps run when the first to fourth window is drawn. At that moment the replay is inside the
  // call, so files appear and the service recovers at a known point, without a second thread.
  std::function<void()> on_draw[4];
  env.jitter = [&](int64_t n) {
    windows.push_back(n);
    if (windows.size() <= 4 && on_draw[windows.size() - 1]) on_draw[windows.size() - 1]();
    // The longest wait the window allows.
    return n - 1;
  };
  ResendBuffer buf(env, absl::Milliseconds(10));
  // Names are taken from the fake clock's present time, because each wait moves it forward by up
  // to minutes.
  const int64_t first = clock.NowUnix() - 200;
  int64_t second = 0, third = 0;
  WriteAll(File(first), Lines(Batch(3, first)));
  server_.fail_all = true;
  // During the second wait a newer file appears; the third wait comes with
  // it healed; the fourth after the success, on a new outage.
  on_draw[1] = [&] {
    second = clock.NowUnix() - 100;
    WriteAll(File(second), Lines(Batch(3, second, "second")));
  };
  on_draw[2] = [&] { server_.fail_all = false; };
  on_draw[3] = [&] { server_.fail_all = false; };
  buf.ReplayOnce(dir_, false);  // the first file, given up for the newer one
  EXPECT_EQ(server_.values(), 0u);
  buf.ReplayOnce(dir_, false);  // both files
  EXPECT_EQ(server_.values(), 6u);
  EXPECT_FALSE(std::filesystem::exists(File(first)));
  EXPECT_FALSE(std::filesystem::exists(File(second)));

  server_.fail_all = true;
  third = clock.NowUnix() - 100;
  WriteAll(File(third), Lines(Batch(3, third, "third")));
  buf.ReplayOnce(dir_, false);
  EXPECT_EQ(server_.values(), 9u);
  // The first file uses 30 s and 60 s and is then given up. The pass that follows goes on with 120
  // s instead of starting over, and succeeds. The new outage therefore begins at 30 s again.
  EXPECT_EQ(windows, (std::vector<int64_t>{30000, 60000, 120000, 30000}));
}

// A send on the path that goes through while the replay waits for a
// failing service (here a live batch of the receive queue sharing its Env)
// ends the wait at once: the replay sends right after it. A success on the
// other path does not; the stop does.
TEST_F(ResendTest, ASuccessOnThePathEndsTheReplayWaitAtOnce) {
  enum class Ending { kLiveSend, kGraySuccessThenStop };
  for (Ending ending : {Ending::kLiveSend, Ending::kGraySuccessThenStop}) {
    SCOPED_TRACE(static_cast<int>(ending));
    // The second ending leaves its file behind, so each round starts from an empty directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    WriteAll(File(kT - 100), Lines(Batch(5)));
    const size_t before = server_.values();
    // A pause on this clock really blocks the replay thread, so the test can act while the wait is
    // under way. timed_out tells whether a pause ended only because nobody woke it.
    agent::testing::BlockingClock clock(kT);
    Env env = agent::testing::FakeEnv(&clock);
    ResendBuffer buf(env, absl::Milliseconds(10));
    // Built from the same Env as the buffer, so both share env.paths, through which a success on
    // the path is made known.
    ReceiveData live(100, env, &buf);
    server_.fail_all = true;
    std::thread replay([&] { buf.ReplayOnce(dir_, false); });
    // Three failed attempts, then the first window's wait (30 s less 1 ms).
    ASSERT_TRUE(clock.WaitForPauses(1));
    EXPECT_EQ(clock.pauses()[0], absl::Milliseconds(29999));
    server_.fail_all = false;
    if (ending == Ending::kLiveSend) {
      auto v = std::make_unique<MetricValue>();
      v->set_metric("live");
      live.appendData(std::move(v));
      live.sendData();
      replay.join();
      EXPECT_EQ(clock.timed_out(), 0) << "the wait was not ended by the live send";
      // The five replayed values and the live one.
      EXPECT_EQ(server_.values() - before, 6u);
      EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
    } else {
      env.paths->Succeeded(/*gray=*/true);
      // That nothing happens cannot be waited for, so the replay gets some real time in which a
      // wrong wake-up would show as a second pause or a delivery.
      absl::SleepFor(absl::Milliseconds(200));
      EXPECT_EQ(clock.pauses().size(), 1u);
      EXPECT_EQ(server_.values(), before);
      buf.Stop();
      replay.join();
      EXPECT_EQ(clock.timed_out(), 0);
      EXPECT_EQ(server_.values(), before);
      // The stop leaves the undelivered file untouched for the next start.
      EXPECT_EQ(ReadAll(File(kT - 100)), Lines(Batch(5)));
    }
    live.Stop();
  }
}

// Lines stored with the session id of their batch: each such batch is
// replayed whole with its id, apart from the lines around it, which keep
// the ids of their place in the file.
TEST_F(ResendTest, StoredSessionIdsKeepTheirBatchesTogether) {
  std::filesystem::create_directories(dir_);
  const std::string name = std::to_string(kT - 100);
  // Gives the text a store with a session id writes: the same id on each line of the batch.
  auto with_id = [](const rpc::MetricBatch& b, const std::string& id) {
    std::string out;
    for (const auto& v : b) AppendResendLine(v, &out, id);
    return out;
  };
  const std::string head = Lines(Batch(3, kT, "head"));
  const std::string text = head + with_id(Batch(5, kT, "a"), "id-a") +
                           with_id(Batch(2, kT, "b"), "id-b") + Lines(Batch(4, kT, "tail"));
  WriteAll(File(kT - 100), text);
  buf_.ReplayOnce(dir_, false);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // All 14 values would fit into one request of 1000; only the change of id splits them into four.
  const std::vector<int> sizes = {3, 5, 2, 4};
  const std::vector<std::string> tags = {"head", "a", "b", "tail"};
  // Lines without an id get one derived from the byte offset at which their batch starts. For the
  // tail that is the length of the text before it, for the head it is 0.
  const uint64_t tail_start = text.size() - Lines(Batch(4, kT, "tail")).size();
  const std::vector<std::string> ids = {ReplaySessionId(dir_, name, 0, kIp), "id-a", "id-b",
                                        ReplaySessionId(dir_, name, tail_start, kIp)};
  for (size_t k = 0; k < reqs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(reqs[k].metricvalues_size(), sizes[k]);
    EXPECT_EQ(reqs[k].sessionid(), ids[k]);
    for (const auto& v : reqs[k].metricvalues())
      EXPECT_EQ(v.tags().substr(0, tags[k].size()), tags[k]);
  }
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
}

TEST_F(ResendTest, StoreKeepsTheSessionIdInEachLine) {
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(2), "0f1e2d3c-0000-4000-8000-000000000001").ok());
  // The clock has not moved, so this batch lands in the same file, behind the two lines that carry
  // an id.
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(1, kT, "plain")).ok());
  const std::vector<std::string> lines = SplitLines(ReadAll(File(kT)));
  ASSERT_EQ(lines.size(), 3u);
  for (size_t k = 0; k < lines.size(); ++k) {
    SCOPED_TRACE(lines[k]);
    MetricValue v;
    std::string id;
    ASSERT_TRUE(ParseResendLine(lines[k], &v, &id).ok());
    EXPECT_EQ(id, k < 2 ? "0f1e2d3c-0000-4000-8000-000000000001" : "");
    // A reader that knows no ids reads the same value.
    MetricValue plain;
    ASSERT_TRUE(ParseResendLine(lines[k], &plain).ok());
    EXPECT_EQ(plain.SerializeAsString(), v.SerializeAsString());
  }
  EXPECT_TRUE(absl::EndsWith(lines[0], R"(,"SessionId":"0f1e2d3c-0000-4000-8000-000000000001"})"));
}

TEST_F(ResendTest, ReplayedBatchesCarryStableSessionIds) {
  std::filesystem::create_directories(dir_);
  const std::string text = Lines(Batch(2500));
  const std::string name = std::to_string(kT - 100);
  WriteAll(File(kT - 100), text);
  buf_.ReplayOnce(dir_, false);
  auto first = server_.requests();
  ASSERT_EQ(first.size(), 3u);
  // The second batch starts where the first 1000 lines end, and that offset goes into its id.
  const uint64_t second_batch = Lines(Batch(1000)).size();
  EXPECT_EQ(first[0].sessionid(), ReplaySessionId(dir_, name, 0, kIp));
  EXPECT_EQ(first[1].sessionid(), ReplaySessionId(dir_, name, second_batch, kIp));
  EXPECT_NE(first[0].sessionid(), first[1].sessionid());
  EXPECT_NE(first[1].sessionid(), first[2].sessionid());
  // Address and directory go into the id too, so equal file names on two hosts, or in the main and
  // the gray directory, do not share one.
  EXPECT_NE(ReplaySessionId(dir_, name, 0, "10.1.2.4"), first[0].sessionid());
  EXPECT_NE(ReplaySessionId(gray_dir_, name, 0, kIp), first[0].sessionid());

  // The same file after a restart, its first batch going through only on a
  // persistent retry: every batch carries the id it had before.
  WriteAll(File(kT - 100), text);
  // A new buffer knows nothing of the first replay, so equal ids can come only from directory,
  // file name, offset and address.
  ResendBuffer restarted(agent::testing::FakeEnv(&clock_), absl::Milliseconds(10));
  server_.fail_next = 4;
  restarted.ReplayOnce(dir_, false);
  auto all = server_.requests();
  ASSERT_EQ(all.size(), 6u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(all[3 + k].sessionid(), first[k].sessionid());
    EXPECT_EQ(all[3 + k].metricvalues_size(), first[k].metricvalues_size());
  }
  // Failed attempts included: five calls for the first batch, one each for
  // the others.
  auto ids = server_.session_ids();
  // This list also has the calls that failed, unlike requests. A retry must repeat the id of its
  // batch, so the first id appears five times.
  const std::vector<std::string> want = {
      first[0].sessionid(), first[0].sessionid(), first[0].sessionid(), first[0].sessionid(),
      first[0].sessionid(), first[1].sessionid(), first[2].sessionid()};
  // Three calls of the first replay, then these seven.
  ASSERT_EQ(ids.size(), 3 + want.size());
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 3, ids.end()), want);
}

TEST_F(ResendTest, ReadOnlyFileIsDeliveredOnceAndDeletedLater) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), Lines(Batch(3)));
  // Set up after the file is written, since nothing can write it from here on.
  WriteProtect protect(dir_, File(kT - 100));
  if (!protect.effective()) GTEST_SKIP() << "cannot write-protect a file here";

  buf_.ReplayOnce(dir_, false);
  EXPECT_EQ(server_.values(), 3u);
  EXPECT_TRUE(std::filesystem::exists(File(kT - 100)));
  // The file cannot be deleted, so the buffer has to remember that it was delivered; otherwise
  // each pass would send its three values again.
  buf_.ReplayOnce(dir_, false);
  EXPECT_EQ(server_.calls(), 1);  // not sent again

  protect.Lift();
  // Now the deletion is made good, still without another call.
  buf_.ReplayOnce(dir_, false);
  EXPECT_FALSE(std::filesystem::exists(File(kT - 100)));
  EXPECT_EQ(server_.calls(), 1);

  // A file written anew under the name of a delivered one is sent.
  WriteAll(File(kT - 80), Lines(Batch(3)));
  {
    // The inner scope ends the protection before the file is removed below.
    WriteProtect again(dir_, File(kT - 80));
    buf_.ReplayOnce(dir_, false);
    EXPECT_EQ(server_.calls(), 2);
  }
  // The name was delivered before, but the content is new. Remembering the name alone would drop
  // these two values unsent.
  std::filesystem::remove(File(kT - 80));
  WriteAll(File(kT - 80), Lines(Batch(2, kT, "new")));
  buf_.ReplayOnce(dir_, false);
  EXPECT_EQ(server_.calls(), 3);
  EXPECT_EQ(server_.requests().back().metricvalues(1).tags(), "new=1");
  EXPECT_FALSE(std::filesystem::exists(File(kT - 80)));
}

TEST_F(ResendTest, OnlyRegularFilesAreReplayed) {
  std::filesystem::create_directories(dir_);
  const std::string outside = tmp_.path() + "/outside";
  WriteAll(outside, Lines(Batch(2)));
  // Opening a FIFO for reading blocks until someone opens it for writing, so a replay that tried
  // would hang.
  ASSERT_EQ(mkfifo(File(kT - 100).c_str(), 0666), 0);
  std::filesystem::create_symlink(outside, File(kT - 200));
  std::filesystem::create_directories(File(kT - 300));
  ASSERT_EQ(buf_.getFileNameArr(kT, dir_), std::vector<int64_t>{});
  for (int64_t name : {kT - 100, kT - 200, kT - 300}) {
    SCOPED_TRACE(name);
    // Refused here as well, so the reader does not depend on the listing having filtered the
    // entry.
    EXPECT_FALSE(buf_.ReadThroughBuff(File(name), false));
  }
  buf_.ReplayOnce(dir_, false);
  EXPECT_EQ(server_.calls(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(File(kT - 200)));
  // Neither the link nor the file it points to was sent, emptied or removed.
  EXPECT_EQ(ReadAll(outside), Lines(Batch(2)));
}

TEST_F(ResendTest, RepeatedReadErrorGivesTheFileUp) {
  // Reading /proc/self/mem at offset 0 fails with EIO every time.
  EXPECT_FALSE(buf_.ReadThroughBuff("/proc/self/mem", false));
  EXPECT_EQ(server_.calls(), 0);
}

TEST_F(ResendTest, ReplayLoopDeliversAndStops) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), Lines(Batch(5)));
  buf_.FillPointTimmer(dir_, false);
  ASSERT_TRUE(server_.WaitForRequests(1));
  buf_.Stop();
  EXPECT_EQ(server_.values(), 5u);
}

// Between scans with something to do the loop holds no thread of its own:
// its looks are short runs on the timer's pool.
TEST_F(ResendTest, IdleReplayLoopHoldsNoThread) {
  std::filesystem::create_directories(dir_);
  buf_.FillPointTimmer(dir_, false);
  // Both conditions are needed: before the first look there is no such thread either, and the
  // totals show that a look has taken place.
  ASSERT_TRUE(agent::testing::WaitUntil([&] {
    return buf_.Totals(dir_).has_value() && agent::testing::ThreadsNamed("FillPoint").empty();
  }));
  WriteAll(File(kT - 100), Lines(Batch(5)));
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_TRUE(
      agent::testing::WaitUntil([&] { return agent::testing::ThreadsNamed("FillPoint").empty(); }));
  buf_.Stop();
  EXPECT_EQ(server_.values(), 5u);
}

TEST_F(ResendTest, StopEndsAPersistentRetryAtOnce) {
  StoppableClock clock;
  ResendBuffer buf(agent::testing::FakeEnv(&clock), absl::Milliseconds(10));
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), Lines(Batch(5)));
  server_.fail_all = true;
  buf.FillPointTimmer(dir_, false);
  // The first persistent window would last 30 s.
  ASSERT_TRUE(clock.pausing_.WaitForNotificationWithTimeout(absl::Seconds(20)));
  // The clock's pause ends on nothing but the stop, so this returning at all shows that the retry
  // was interrupted.
  buf.Stop();
  // The three attempts of the first send; being woken by the stop does not lead to another try.
  EXPECT_EQ(server_.calls(), 3);
  EXPECT_EQ(clock.bare_pauses_.load(), 0);
  EXPECT_EQ(ReadAll(File(kT - 100)), Lines(Batch(5)));
}

TEST_F(ResendTest, FilesAreWorldReadableAndWritableLessUmask) {
  // Cleared so that the modes the buffer asks for reach the disk unchanged. The umask belongs to
  // the whole process, so it is put back before anything is checked.
  mode_t old = umask(0);
  absl::Status st = buf_.startToStore(dir_, Batch(1));
  umask(old);
  ASSERT_TRUE(st.ok()) << st;
  struct stat s;
  ASSERT_EQ(stat(File(kT).c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(dir_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0777u);
}

TEST_F(ResendTest, ProcessBufferFollowsNopause) {
  // The first use builds the process-wide buffer from the configuration.
  config::UpdateConfig([](config::GlobalConfig& c) { c.Transfer.Nopause = true; });
  const Env& env = GResendBuffer().EnvForTest();
  // With Nopause the unit is 3 instead of 30, so the persistent windows are ten times shorter.
  EXPECT_EQ(env.window_unit, 3);
  std::set<int64_t> draws;
  for (int k = 0; k < 20; ++k) {
    // A draw of 0 means no ordinary pause at all.
    EXPECT_EQ(env.rand_int(1000), 0);
    draws.insert(env.jitter(1000));
  }
  // The persistent replay's waits are still drawn at random.
  EXPECT_GT(draws.size(), 1u);
}

// Made signed to match the int64 figures it is compared with.
int64_t FileSize(const std::string& path) {
  return static_cast<int64_t>(std::filesystem::file_size(path));
}

TEST_F(ResendTest, FiguresFollowStoresReplaysAndDeletions) {
  // A file left by an earlier run is found when the directory is first used.
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 100), Lines(Batch(3, kT - 150)));
  // The first use of the directory reads what is already there. That file is 100 s old, too old to
  // be appended to, so the batch starts the file kT.
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(2, kT - 10)).ok());
  clock_.Set(kT + 30);
  ASSERT_TRUE(buf_.startToStore(dir_, Batch(3, kT - 5)).ok());

  ResendDirView view = buf_.View("main", dir_);
  EXPECT_EQ(view.label, "main");
  EXPECT_EQ(view.path, dir_);
  EXPECT_FALSE(view.replay.has_value());  // no replay ran yet
  // Each entry is name, bytes, lines, then the oldest and the newest value time. The file kT has
  // two values from kT - 10 and three from kT - 5.
  const std::vector<ResendFile> want = {
      {kT - 100, FileSize(File(kT - 100)), 3, kT - 150, kT - 150},
      {kT, FileSize(File(kT)), 5, kT - 10, kT - 5},
  };
  EXPECT_EQ(view.files, want);
  EXPECT_EQ(static_cast<size_t>(want[1].lines), CountLines(ReadAll(File(kT))));

  std::optional<ResendTotals> t = buf_.Totals(dir_);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->files, 2);
  EXPECT_EQ(t->bytes, FileSize(File(kT - 100)) + FileSize(File(kT)));
  EXPECT_EQ(t->oldest_age, 180);  // now kT + 30, oldest value kT - 150
  EXPECT_EQ(t->stored, 5);        // the earlier run's values are not counted
  EXPECT_EQ(t->replayed, 0);
  EXPECT_EQ(t->lost, 0);
  EXPECT_FALSE(t->replaying);
  clock_.Advance(10);
  // The age is worked out when asked for, so it grows with the clock although nothing was stored.
  EXPECT_EQ(buf_.Totals(dir_)->oldest_age, 190);

  // The file kT is now 100 s old too, so one pass sends both files, 3 + 5 values.
  clock_.Set(kT + 100);
  buf_.ReplayOnce(dir_, false);
  EXPECT_EQ(server_.values(), 8u);
  t = buf_.Totals(dir_);
  EXPECT_EQ(t->files, 0);
  EXPECT_EQ(t->bytes, 0);
  EXPECT_EQ(t->oldest_age, 0);
  // Replayed values include those of the earlier run, so this figure can exceed the stored one,
  // here 8 against 5.
  EXPECT_EQ(t->replayed, 8);
  EXPECT_EQ(t->lost, 0);
  view = buf_.View("main", dir_);
  EXPECT_TRUE(view.files.empty());
  ASSERT_TRUE(view.replay.has_value());
  EXPECT_EQ(view.replay->phase, ReplayPhase::kIdle);
  // An unknown directory has no figures until it is looked at.
  EXPECT_FALSE(buf_.Totals(tmp_.path() + "/other").has_value());
}

TEST_F(ResendTest, LossesAreCounted) {
  std::filesystem::create_directories(dir_);
  WriteAll(File(kT - 4000), Lines(Batch(4)));           // beyond retention
  WriteAll(File(kT - 100), "x\n\n" + Lines(Batch(2)));  // two lines do not decode
  WriteAll(File(kT - 200), Lines(Batch(6)));            // removed by someone else
  // Reads the directory while all three files exist, so that the six values of the one removed
  // next are known and can be missed.
  buf_.TrackDir(dir_);
  ASSERT_TRUE(std::filesystem::remove(File(kT - 200)));
  buf_.CountLost(dir_, 7);  // refused by the disk and given up by the writer
  buf_.ReplayOnce(dir_, false);
  std::optional<ResendTotals> t = buf_.Totals(dir_);
  ASSERT_TRUE(t.has_value());
  // Four expired, two undecodable lines (the empty one counts), six in the vanished file and seven
  // reported by the writer: 19.
  EXPECT_EQ(t->lost, 4 + 2 + 6 + 7);
  EXPECT_EQ(t->replayed, 2);
  EXPECT_EQ(t->files, 0);
}

TEST_F(ResendTest, ReplayPositionAndNextAttempt) {
  struct Case {
    const char* name;
    bool fail;
    ReplayPhase phase;
    int64_t lines;
    int64_t next;
  } cases[] = {
      {"paced pause after a batch", false, ReplayPhase::kPausing, 1000, kT + 7},
      {"persistent retry of a batch", true, ReplayPhase::kRetrying, 0, kT + 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the replay inside its first non-zero pause, so that the view below is taken from a
    // state that does not move.
    StoppableClock clock;
    Env env = agent::testing::FakeEnv(&clock);
    // Only the pacing draw gives a pause, of 7 s. The others are 0, so nothing else can stop the
    // clock before the point each row is about.
    env.rand_int = [](int64_t n) { return n == kReplayPacing ? int64_t{7} : int64_t{0}; };
    ResendBuffer buf(env, absl::Seconds(1));
    const std::string dir = tmp_.path() + "/" + std::to_string(c.fail);
    std::filesystem::create_directories(dir);
    WriteAll(dir + "/" + std::to_string(kT - 100), Lines(Batch(1500)));
    server_.fail_all = c.fail;
    std::thread replay([&] { buf.ReplayOnce(dir, false); });
    ASSERT_TRUE(clock.pausing_.WaitForNotificationWithTimeout(absl::Seconds(20)));

    ResendDirView view = buf.View("main", dir);
    ASSERT_TRUE(view.replay.has_value());
    EXPECT_EQ(view.replay->phase, c.phase);
    EXPECT_EQ(view.replay->file, kT - 100);
    EXPECT_EQ(view.replay->lines, c.lines);
    // Position and count move together: after one batch the offset is the length of its 1000
    // lines, and during a retry both are still 0.
    EXPECT_EQ(view.replay->offset, c.lines == 0 ? 0 : int64_t(Lines(Batch(1000)).size()));
    // A failing service is tried again after the first 30 s window; a paced replay goes on after
    // the 7 s drawn above.
    EXPECT_EQ(view.replay->next_attempt, c.next);
    EXPECT_TRUE(buf.Totals(dir)->replaying);
    EXPECT_EQ(buf.Totals(dir)->replayed, c.lines);

    // Must come before the join, since the replay is still held in its pause.
    buf.Stop();
    replay.join();
    server_.fail_all = false;
    view = buf.View("main", dir);
    EXPECT_EQ(view.replay->phase, ReplayPhase::kIdle);
    // With the replay idle the next attempt is the next scan, 1 s away as given to the
    // constructor.
    EXPECT_EQ(view.replay->next_attempt, kT + 1);  // the next scan
    EXPECT_FALSE(buf.Totals(dir)->replaying);
  }
}

TEST_F(ResendTest, FsyncBatchMakesEachBatchAndNewFileDurable) {
  struct Case {
    const char* mode;
    // Three stores make three batch syncs. Only two of them start a file, and a new file's name is
    // durable only once its directory is synced, hence two directory syncs.
    int64_t batch_syncs, dir_syncs;
  } cases[] = {{"none", 0, 0}, {"batch", 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set before the buffer below is built and used, so its first store already follows the mode.
    config::UpdateConfig([&](config::GlobalConfig& g) { g.Resender.Fsync = c.mode; });
    FakeClock clock(kT);
    ResendBuffer buf(agent::testing::FakeEnv(&clock), absl::Seconds(1));
    const std::string dir = tmp_.path() + "/" + c.mode;
    ASSERT_TRUE(buf.startToStore(dir, Batch(2)).ok());
    ASSERT_TRUE(buf.startToStore(dir, Batch(2)).ok());  // same file
    clock.Advance(61);
    ASSERT_TRUE(buf.startToStore(dir, Batch(2)).ok());  // a new file
    EXPECT_EQ(buf.BatchSyncsForTest(), c.batch_syncs);
    EXPECT_EQ(buf.DirSyncsForTest(), c.dir_syncs);
    // The mode changes when data reaches the disk, not what is written: the first two batches
    // share the file in both rows.
    EXPECT_EQ(CountLines(ReadAll(dir + "/" + std::to_string(kT))), 4u);
  }
}

}  // namespace
}  // namespace agent::cache
