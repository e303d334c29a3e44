#include "common/file/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace agent::file
