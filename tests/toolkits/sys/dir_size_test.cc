/*
 * Builds a directory tree with the cases that make size totals hard, then checks that
 * DirectoryTotals returns the same numbers in the same order as the system's "du -b". The expected
 * values come from running du on the same path, so file system differences in directory sizes do
 * not matter.
 */
#include "toolkits/sys/dir_size.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;

// The size column of "du -b dir", in its order.
std::vector<uint64_t> Du(const std::string& dir) {
  // The quotes keep the blank in "data dir" within one argument. For a missing path no size lines
  // are read, so the expected list is empty.
  std::istringstream in(testing::CommandOutput("du -b '" + dir + "'"));
  std::vector<uint64_t> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(std::stoull(line.substr(0, line.find('\t'))));
  return out;
}

void WriteFile(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(DirectoryTotalsTest, SameAsDuB) {
  testing::TempDir tmp("dir-size-");
  const std::string root = tmp.path() + "/data dir";
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(root + "/empty");
  WriteFile(root + "/one", 3 * 1048576 + 17);
  WriteFile(root + "/a/two", 1000);
  WriteFile(root + "/a/b/c/three", 5);
  fs::create_hard_link(root + "/one", root + "/a/b/one-again");  // counted once
  fs::create_symlink("one", root + "/link");                     // the link itself
  fs::create_symlink(root + "/a", root + "/a-link");             // not followed
  {
    // Seeking past the end leaves a hole: the apparent size is 10485761 bytes, though few blocks
    // are used.
    std::ofstream sparse(root + "/sparse", std::ios::binary);
    sparse.seekp(10 * 1048576);
    sparse << 'x';
  }
  // The ".." puts f0 to f49 in the root, so "empty" stays empty; together they add 0 + 1 + ... +
  // 49 = 1225 bytes.
  for (int i = 0; i < 50; ++i) WriteFile(root + "/empty/../f" + std::to_string(i), i);
  struct Case {
    std::string name;
    std::string dir;
  };
  const Case cases[] = {
      {"a tree", root},
      {"a subfolder", root + "/a"},
      {"an empty folder", root + "/empty"},
      {"a file", root + "/one"},
      {"missing", root + "/absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint64_t> want = Du(c.dir);
    EXPECT_EQ(DirectoryTotals(c.dir), want);
    if (c.name == "a tree") EXPECT_EQ(want.size(), 5u);  // a/b/c, a/b, a, empty, the tree
  }
}

}  // namespace
}  // namespace agent::sys
