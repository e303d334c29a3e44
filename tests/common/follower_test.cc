#include "common/file/follower.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent::file {
namespace {

namespace fs = std::filesystem;

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/messages";
  }

  void Append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
  }
  // The next line as "<number>:<text>".
  std::string Next(Follower& f) {
    std::optional<Follower::Line> l = f.Next();
    if (!l) return "<stopped>";
    return std::to_string(l->number) + ":" + l->text;
  }

  agent::testing::TempDir tmp_{"follower-"};
  std::string dir_;
  std::string path_;
};

TEST_F(FollowerTest, ReadsFromTheStartThenFollowsAppends) {
  Append(path_, "a\r\nb\n");
  Follower f(path_);
  ASSERT_TRUE(f.Start().ok());
  EXPECT_EQ(Next(f), "1:a\r");  // only the "\n" is removed
  EXPECT_EQ(Next(f), "2:b");
  Append(path_, "par");
  Append(path_, "tial\n\n");
  EXPECT_EQ(Next(f), "3:partial");
  EXPECT_EQ(Next(f), "4:");
  EXPECT_EQ(f.OpensForTest(), 1);
}

TEST_F(FollowerTest, LongLinesAndNulBytesArriveWhole) {
  const std::string big(3 << 20, 'x');
  const std::string nul("a\0b", 3);
  Append(path_, big + "\n" + nul + "\n");
  Follower f(path_);
  ASSERT_TRUE(f.Start().ok());
  std::optional<Follower::Line> l = f.Next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, big);
  l = f.Next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, nul);
  EXPECT_EQ(l->number, 2);
}

TEST_F(FollowerTest, RotationByRenameFinishesTheOldFileAndRenumbers) {
  Append(path_, "old1\nold2\n");
  Follower f(path_);
  ASSERT_TRUE(f.Start().ok());
  EXPECT_EQ(Next(f), "1:old1");
  EXPECT_EQ(Next(f), "2:old2");
  fs::rename(path_, path_ + ".1");
  Append(path_ + ".1", "late\ncut");  // the writer still had the old file
  Append(path_, "new1\n");
  EXPECT_EQ(Next(f), "3:late");
  EXPECT_EQ(Next(f), "4:cut");  // a last line without terminator, left behind
  EXPECT_EQ(Next(f), "1:new1");
  EXPECT_EQ(f.OpensForTest(), 2);
}

TEST_F(FollowerTest, MissingThenDeletedAndRecreated) {
  Follower f(path_);
  ASSERT_TRUE(f.Start().ok());
  std::thread writer([this] { Append(path_, "first\n"); });
  EXPECT_EQ(Next(f), "1:first");
  writer.join();
  fs::remove(path_);
  Append(path_, "second\n");
  EXPECT_EQ(Next(f), "1:second");
  // Truncated in place: read again from the start.
  { std::ofstream trunc(path_, std::ios::trunc); }
  Append(path_, "x\n");
  EXPECT_EQ(Next(f), "1:x");
}

// Every change reaches the follower as a notification: with a re-check
// period of 1 ms, the pauses between the changes would otherwise see dozens
// of re-checks.
TEST_F(FollowerTest, NotificationsAloneCarryEveryChange) {
  Append(path_, "a\n");
  Follower f(path_, std::chrono::milliseconds(1));
  ASSERT_TRUE(f.Start().ok());
  EXPECT_EQ(Next(f), "1:a");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  const Case cases[] = {
      {"append", [&] { Append(path_, "b\n"); }, "2:b"},
      {"rotation by rename",
       [&] {
         fs::rename(path_, path_ + ".1");
         Append(path_, "c\n");
       },
       "1:c"},
      {"deletion then re-creation",
       [&] {
         fs::remove(path_);
         Append(path_, "dddddddd\n");
       },
       "1:dddddddd"},
      {"truncation in place",
       [&] {
         { std::ofstream trunc(path_, std::ios::trunc); }
         Append(path_, "e\n");  // shorter than what was read
       },
       "1:e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The follower is asleep in Next() while the change comes.
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      c.change();
    });
    EXPECT_EQ(Next(f), c.want);
    writer.join();
  }
  EXPECT_EQ(f.RechecksForTest(), 0);
}

// Without a directory to watch the follower looks again every period, and
// once the directory exists it is back on notifications.
TEST_F(FollowerTest, MissingDirectoryIsLookedForUntilItExists) {
  const std::string sub = dir_ + "/sub";
  const std::string path = sub + "/messages";
  Follower f(path, std::chrono::milliseconds(1));
  ASSERT_TRUE(f.Start().ok());
  std::thread writer([&] {
    ASSERT_TRUE(agent::testing::WaitUntil([&] { return f.RechecksForTest() >= 2; }));
    fs::create_directory(sub);
    Append(path, "first\n");
  });
  EXPECT_EQ(Next(f), "1:first");
  writer.join();
  const int64_t looked = f.RechecksForTest();
  writer = std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Append(path, "second\n");
  });
  EXPECT_EQ(Next(f), "2:second");
  writer.join();
  EXPECT_EQ(f.RechecksForTest(), looked);
  // The directory goes and comes back: looked for again.
  fs::remove_all(sub);
  fs::create_directory(sub);
  Append(path, "again\n");
  EXPECT_EQ(Next(f), "1:again");
}

TEST_F(FollowerTest, DirectoryInPlaceOfTheFileIsNotRead) {
  fs::create_directory(path_);
  Follower f(path_);
  ASSERT_TRUE(f.Start().ok());
  std::thread stopper([&f] { f.Stop(); });
  EXPECT_EQ(Next(f), "<stopped>");
  stopper.join();
  EXPECT_EQ(f.OpensForTest(), 0);
}

TEST_F(FollowerTest, StopWakesAWaitingReader) {
  Append(path_, "a\n");
  Follower f(path_);
  ASSERT_TRUE(f.Start().ok());
  EXPECT_EQ(Next(f), "1:a");
  std::thread stopper([&f] { f.Stop(); });
  EXPECT_EQ(Next(f), "<stopped>");
  stopper.join();
  EXPECT_EQ(Next(f), "<stopped>");
}

}  // namespace
}  // namespace agent::file
