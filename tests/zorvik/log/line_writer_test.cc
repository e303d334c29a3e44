#include "zorvik/log/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace agent::log {
namespace {

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
void Capture(std::string_view line) { Lines().emplace_back(line); }

TEST(WriteErrorReportTest, FirstFailureAtMostOnceAMinuteAndTheRecovery) {
  Lines().clear();
  WriteErrorReport report(Capture);
  report.Succeeded(0);  // healthy: nothing to say
  EXPECT_TRUE(Lines().empty());
  report.Failed(ENOSPC, 100);
  // Seconds 101 to 159 add 59 failures without a report. The call at 160 is the 61st, 1 + 59 + 1,
  // which is the count in the second report.
  for (int64_t t = 101; t < 160; ++t) report.Failed(ENOSPC, t);
  report.Failed(ENOSPC, 160);  // a minute on: reported again with the count
  report.Succeeded(170);
  report.Succeeded(171);
  report.Failed(EROFS, 172);  // a new episode is reported at once
  const std::vector<std::string> want = {
      "[log] writing the log file failed: No space left on device (1 batches of lines lost so "
      "far)\n",
      "[log] writing the log file failed: No space left on device (61 batches of lines lost so "
      "far)\n",
      "[log] writing the log file works again; 61 batches of lines were lost\n",
      "[log] writing the log file failed: Read-only file system (1 batches of lines lost so "
      "far)\n",
  };
  EXPECT_EQ(Lines(), want);
}

TEST(WriteErrorReportTest, FullDiskReachesStandardError) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  char path[] = "/tmp/line_writer_test.XXXXXX";
  int err_fd = ::mkstemp(path);
  ASSERT_GE(err_fd, 0);
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  {
    FileOutput out(full);
    LineWriter writer(&out, 1);
    writer.Push(1, "[x] ", "a line the disk cannot take", true, 0);
    writer.Flush();
    writer.Stop();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(err_fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  EXPECT_NE(text.str().find("[log] writing the log file failed: No space left on device"),
            std::string::npos)
      << text.str();
}

TEST(WriteErrorReportTest, DroppedLinesAtOnceThenAtMostOnceAMinute) {
  Lines().clear();
  WriteErrorReport report(Capture);
  report.Dropped(5, 100);
  report.Dropped(7, 130);  // held
  report.Succeeded(150);   // still within the minute
  report.Succeeded(160);   // the minute is over: the held count
  report.Dropped(1, 170);  // held again
  report.Dropped(2, 221);  // a minute after the last report
  const std::vector<std::string> want = {
      "[log] the log file did not answer and the queue was full: 5 lines were dropped\n",
      "[log] the log file did not answer and the queue was full: 7 lines were dropped\n",
      "[log] the log file did not answer and the queue was full: 3 lines were dropped\n",
  };
  EXPECT_EQ(Lines(), want);
}

// Keeps every batch; the first one waits until the test lets it go, as a
// write to a file system that stopped answering.
class StuckOutput final : public LineWriter::Output {
 public:
  void WriteBatch(std::string_view batch, const std::vector<LineWriter::Run>&) override {
    if (!entered_.HasBeenNotified()) {
      entered_.Notify();
      released_.WaitForNotification();
    }
    absl::MutexLock lock(&mu_);
    text_.append(batch);
  }
  void Finish() override {}

  absl::Notification entered_;
  absl::Notification released_;
  absl::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

// While the writer is stuck, pushes return: up to the bound the lines wait in
// the queue and are written once the writer goes on; beyond it they are
// dropped and counted.
TEST(LineWriterTest, StuckWriterQueuesUpToTheBoundThenDrops) {
  StuckOutput out;
  LineWriter writer(&out, 1);
  ASSERT_TRUE(writer.Push(1, "", "first", true, 0));
  out.entered_.WaitForNotification();
  constexpr int kOver = 50;
  absl::Notification pushed;
  std::thread caller([&] {
    for (int i = 0; i < LineWriter::kQueueLines + kOver; ++i) {
      writer.Push(1, "", "line " + std::to_string(i), true, 0);
    }
    pushed.Notify();
  });
  const bool returned = pushed.WaitForNotificationWithTimeout(absl::Seconds(60));
  EXPECT_TRUE(returned) << "a push waited for the stuck writer";
  EXPECT_EQ(writer.dropped(), uint64_t{kOver});
  out.released_.Notify();
  caller.join();
  writer.Flush();
  writer.Stop();
  std::string text;
  {
    absl::MutexLock lock(&out.mu_);
    text = out.text_;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + LineWriter::kQueueLines);
  EXPECT_EQ(text.substr(0, 13), "first\nline 0\n");
  EXPECT_NE(text.find("\nline 999\n"), std::string::npos);
  EXPECT_EQ(text.find("line 1000\n"), std::string::npos);
}

}  // namespace
}  // namespace agent::log
