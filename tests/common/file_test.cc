/*
 * Checks path cleaning, line splitting, whole-file reads and repeated reads of one path. The
 * expected values for AbsPath are built from the process's working directory, so that test holds
 * wherever it is started. The RereadFile tests count the entries of /proc/self/fd around reads to
 * tell whether a descriptor was kept, so another thread opening or closing files meanwhile would
 * upset them.
 */
#include "common/file/file.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace agent::file {
namespace {

TEST(PathTest, CleanAndDir) {
  struct Case {
    std::string in, clean, dir;
  } cases[] = {
      {"", ".", "."},
      {"agent", "agent", "."},
      {"bin/agent", "bin/agent", "bin"},
      {"./bin/agent", "bin/agent", "bin"},
      {"/opt/agent/bin/agent", "/opt/agent/bin/agent", "/opt/agent/bin"},
      {"/agent", "/agent", "/"},
      {"//a//b/./c/..", "/a/b", "/a/b/c"},
      {"../../x", "../../x", "../.."},
      {"/../x", "/x", "/"},
      {"a/../..", "..", "a/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    // The last element is cut off before cleaning, so the two columns can differ: //a//b/./c/..
    // cleans to /a/b, but its directory part cleans to /a/b/c. The dir column is cleaned too,
    // which turns a/.. into a single dot.
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir));
  }
}

TEST(PathTest, AbsJoinsWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
  std::string cwd = buf;
  EXPECT_EQ(*AbsPath("."), cwd);
  EXPECT_EQ(*AbsPath("x/../y"), CleanPath(cwd + "/y"));
  EXPECT_EQ(*AbsPath("/a/./b"), "/a/b");
}

TEST(LineReaderTest, SplitsOnNewlineAndDropsCarriageReturn) {
  std::string long_line(100000, 'x');
  // The final line has no newline, yet it must come out whole at 100000 characters.
  std::string text = "a\r\n\nb\r" + std::string("\n") + long_line;
  LineReader r(text);
  std::vector<std::string> got;
  while (auto line = r.ReadLine()) got.emplace_back(*line);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b", long_line}));
}

TEST(FileTest, ToStringReportsMissingFile) {
  auto text = ToString("/nonexistent/dir/file");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.status().code(), absl::StatusCode::kNotFound);
  EXPECT_FALSE(IsExist("/nonexistent/dir/file"));
  EXPECT_TRUE(IsExist("/"));
}

// Descriptors this process holds now.
size_t OpenDescriptors() {
  size_t n = 0;
  // The iterator's own descriptor is listed too, so only the difference between two calls means
  // anything.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RereadFileTest, AProcFileIsReadAnewThroughOneKeptDescriptor) {
  // /proc/self/task/<tid>/comm follows the thread's name.
  const std::string comm = "/proc/self/task/" + std::to_string(::gettid()) + "/comm";
  // Linux thread names take at most 16 bytes with the terminator. The old name is put back at the
  // end so later tests keep it.
  char saved[16] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), saved, sizeof(saved)), 0);
  RereadFile file;
  const size_t before = OpenDescriptors();
  ASSERT_EQ(pthread_setname_np(pthread_self(), "reread-one"), 0);
  EXPECT_EQ(*file.Read(comm), "reread-one\n");
  EXPECT_EQ(OpenDescriptors(), before + 1);  // kept
  ASSERT_EQ(pthread_setname_np(pthread_self(), "reread-two"), 0);
  EXPECT_EQ(*file.Read(comm), "reread-two\n");
  EXPECT_EQ(OpenDescriptors(), before + 1);  // the same one
  pthread_setname_np(pthread_self(), saved);
}

TEST(RereadFileTest, AnyOtherFileIsOpenedForEveryRead) {
  agent::testing::TempDir dir;
  const std::string path = dir.Write("stat", "first\n");
  RereadFile file;
  const size_t before = OpenDescriptors();
  EXPECT_EQ(*file.Read(path), "first\n");
  EXPECT_EQ(OpenDescriptors(), before);  // nothing kept
  // Replaced by a rename, as a test or a tool writes a file: the new one is
  // read, not the old one a kept descriptor would still see.
  const std::string next = dir.Write("stat.new", "second\n");
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  EXPECT_EQ(*file.Read(path), "second\n");

  // A failed read does not spoil the reader: it reads the path again once the file exists, and
  // then accepts a different path.
  std::filesystem::remove(path);
  auto gone = file.Read(path);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().code(), absl::StatusCode::kNotFound);
  dir.Write("stat", "back\n");
  EXPECT_EQ(*file.Read(path), "back\n");
  const std::string other = dir.Write("other", "other\n");
  EXPECT_EQ(*file.Read(other), "other\n");
}

}  // namespace
}  // namespace agent::file
