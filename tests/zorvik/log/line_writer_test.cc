/*
 * Checks how failed log writes are reported, first through WriteErrorReport alone, fed with chosen
 * error numbers and seconds, then through a real LineWriter on a device that has no room. In the
 * first test the reports go through Capture into the static vector behind Lines(), which outlives
 * a test and is therefore cleared before use. In the second they are read back from a temporary
 * file put in place of standard error.
 */
#include "zorvik/log/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  // Keeps the real standard error so it can be put back. The writer is flushed, stopped and
  // destroyed while descriptor 2 still points to the temporary file, so what it reports until then
  // lands there.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  {
    LineWriter writer(full, 1);
    writer.Push("[x] ", "a line the disk cannot take", true);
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

}  // namespace
}  // namespace agent::log
