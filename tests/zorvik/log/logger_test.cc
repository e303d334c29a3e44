/*
 * Checks the log library from the text of a single header up to rotating files written by several
 * threads. Tests of formatting and parsing compare return values; the others write real files
 * under a temporary folder, with a fake clock that makes dates and file names predictable. They
 * log through the macros and the installed logger, or through a RotateLogger of their own. Lines
 * are queued for a writer, so a test flushes before it reads files back, and then mostly compares
 * the messages with their headers cut off. The tests with several threads count how often each
 * message turns up, which shows lost and doubled lines alike.
 */
#include "zorvik/log/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"
#include "zorvik/log/rotate_logger.h"

namespace agent::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using TimePoint = std::chrono::system_clock::time_point;

// Microseconds since the epoch of a local wall-clock time.
int64_t LocalMicros(int year, int month, int day, int hour, int min, int sec, int64_t micros) {
  // The fields are read in the host's time zone. Expected texts such as "09:05:03" therefore hold
  // in whatever zone the tests run, since headers and file names are expected in local time too.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Lets mktime work out whether summer time applies on that date; a fixed 0 would be an hour off
  // where it does.
  tm.tm_isdst = -1;
  // Widened to 64 bits before the multiplication. `micros` is added unchecked, so it has to stay
  // within 0 to 999999 for the result to remain in the given second.
  return static_cast<int64_t>(std::mktime(&tm)) * 1000000 + micros;
}

// The conversion is implicit, so this compiles only where the system clock's tick is no coarser
// than a microsecond.
TimePoint AtMicros(int64_t micros) { return TimePoint(std::chrono::microseconds(micros)); }

// A clock that stands still until the test moves it.
struct FakeClock {
  // Atomic because a test may move the time while other threads are logging.
  std::atomic<int64_t> now_us{0};
  // The closure holds a bare pointer to this object: copies of it all follow the same `now_us`,
  // and the FakeClock has to outlive whoever calls them.
  Clock AsClock() {
    return [this] { return AtMicros(now_us.load()); };
  }
};

// A file that can't be opened reads as an empty text, so a missing log file shows up as a failed
// comparison of lines and not as an error here.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline at the end adds no empty line: "a\nb" and "a\nb\n" both give two entries. A last line
// cut short is thus not told apart from a complete one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// The set puts the names in order, as a directory is listed in no particular order and the tests
// compare whole lists.
std::vector<std::string> FileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

// Part of each line after the "[date time] [LEVEL]" header.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    size_t end = line.find("] [");
    // Text without a header, such as the "old" a test puts in a file beforehand, is kept whole, so
    // stray content shows in the comparison.
    if (end == std::string::npos) {
      out.push_back(line);
      continue;
    }
    // In "[2026-12-14 09:05:03.42] [INFO]a b" the "] [" is at 23, so the search starts at 26, the
    // "I" of the level, finds the bracket at 30 and keeps "a b". A message's own brackets, as in
    // "[main] start", come after that one and stay.
    out.push_back(line.substr(line.find(']', end + 3) + 1));
  }
  return out;
}

// Gives each test its own folder and a clock standing at 2026-12-14 09:05:03 and 42 microseconds,
// which is why "zorvik_202612140.log" and ".42" recur in the expected values.
class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    // Only the name is set. The loggers make the folder themselves; a test that needs files in it
    // beforehand has to create it first.
    dir_ = (root_ / "log").string();
    clock_.now_us = LocalMicros(2026, 12, 14, 9, 5, 3, 42);
    SetClockForTest(clock_.AsClock());
  }
  void TearDown() override {
    // The logger goes first, while the clock it may still ask is alive. The installed clock points
    // into this fixture, so it has to be replaced before the fixture is destroyed.
    ResetForTest();
    SetClockForTest({});
  }

  // Plain joining, so a name may also lead out of the folder, as "../log.old/..." does for a
  // renamed directory.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  agent::testing::TempDir tmp_{"logger_test."};
  fs::path root_;
  std::string dir_;
  FakeClock clock_;
};

// The part after the dot is a plain count of microseconds, not a decimal fraction: 42 gives ".42"
// while 420000 gives ".420000". Code that parses or sorts these headers must not treat the two as
// equal.
TEST(FormatHeader2Test, MicrosecondsUnpaddedAndLabels) {
  struct Case {
    const char* name;
    int64_t micros;
    int level;
    std::string want;
  };
  const Case cases[] = {
      {"42us", 42, kInfo, "[2026-12-14 09:05:03.42] [INFO]"},
      {"420000us", 420000, kInfo, "[2026-12-14 09:05:03.420000] [INFO]"},
      {"5us", 5, kDebug, "[2026-12-14 09:05:03.5] [DEBUG]"},
      {"zero", 0, kWarn, "[2026-12-14 09:05:03.0] [WARN]"},
      {"999999us", 999999, kError, "[2026-12-14 09:05:03.999999] [ERROR]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[kHeaderMax];
    size_t n = FormatHeader2(AtMicros(LocalMicros(2026, 12, 14, 9, 5, 3, c.micros)), c.level, buf);
    // The string is built from the returned length, so the test does not depend on a terminating
    // zero in the buffer.
    EXPECT_EQ(std::string(buf, n), c.want);
  }
  // Same second formatted again from the per-thread cache, then a new one.
  char buf[kHeaderMax];
  // All fields here have one digit: month, day, hour, minute and second are padded to two, the
  // microseconds are not. A stale cached second would show the December date of the table.
  size_t n = FormatHeader2(AtMicros(LocalMicros(2026, 1, 2, 3, 4, 5, 6)), kInfo, buf);
  EXPECT_EQ(std::string(buf, n), "[2026-01-02 03:04:05.6] [INFO]");
}

// The index follows the date without a separator: index 12 on 2026-12-14 ends in "2026121412".
// Since the date always takes eight digits, the index can still be found. Note that tm_mon counts
// from 0, so 11 is December.
TEST(LogNameTest, DateAndIndexUnpadded) {
  std::tm date{};
  date.tm_year = 2026 - 1900;
  date.tm_mon = 11;
  date.tm_mday = 14;
  EXPECT_EQ(LogName("log", "zorvik_", ".log", 0, date), "log/zorvik_202612140.log");
  EXPECT_EQ(LogName("log", "zorvik_", ".log", 2, date), "log/zorvik_202612142.log");
  EXPECT_EQ(LogName("/var/log", "a", ".txt", 12, date), "/var/log/a2026121412.txt");
  date.tm_mon = 0;
  date.tm_mday = 5;
  EXPECT_EQ(TodayLogPrefix("log", "zorvik_", date), "log/zorvik_20260105");
}

TEST(ParseIdxTest, Table) {
  struct Case {
    const char* name;
    std::string file, dir, prefix, suffix;
    int want;  // -1: error
    std::string error;
  };
  // What follows the eight digits of the date is the index, so "2026121412" gives 12. Folder,
  // prefix and suffix act as a regular expression searched for in the name: the dot of ".log"
  // accepts an "x", text around the match is ignored, and a lone "(" is an error. 4294967296 is 2
  // to the power of 32 and has to fail instead of wrapping to 0.
  const Case cases[] = {
      {"first", "log/zorvik_202612140.log", "log", "zorvik_", ".log", 0, ""},
      {"two digits", "log/zorvik_2026121412.log", "log", "zorvik_", ".log", 12, ""},
      {"dot matches any character", "log/zorvik_202612147xlog", "log", "zorvik_", ".log", 7, ""},
      {"not anchored", "log/old-zorvik_202612143.log.gz", "log", "zorvik_", ".log", 3, ""},
      {"empty dir", "zorvik_202612149.log", "", "zorvik_", ".log", 9, ""},
      {"dir missing", "other/zorvik_202612140.log", "var", "zorvik_", ".log", -1,
       "invalid log filename"},
      {"no date", "log/zorvik_2026.log", "log", "zorvik_", ".log", -1,
       "parse idx failed: invalid format"},
      {"index not a number", "log/zorvik_20261214x.log", "log", "zorvik_", ".log", -1, ""},
      {"empty index", "log/zorvik_20261214.log", "log", "zorvik_", ".log", -1, ""},
      {"index beyond 32 bits", "log/zorvik_202612144294967296.log", "log", "zorvik_", ".log", -1,
       ""},
      {"prefix not a valid pattern", "log/(_202612140.log", "log", "(", ".log", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<int> got = ParseIdx(c.file, c.dir, c.prefix, c.suffix);
    if (c.want >= 0) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      // Entries without a text only require that parsing fails; the wording is then left open.
      if (!c.error.empty()) {
        EXPECT_EQ(got.status().message(), c.error);
      }
    }
  }
}

// Only words wholly in upper or lower case are known. Anything else means INFO, so "Error" logs
// more than "ERROR" would.
TEST(ParseLevelTest, Words) {
  struct Case {
    const char* word;
    int want;
  };
  const Case cases[] = {{"DEBUG", 1}, {"debug", 1}, {"INFO", 2},  {"info", 2}, {"WARN", 3},
                        {"warn", 3},  {"ERROR", 4}, {"error", 4}, {"Info", 2}, {"Warn", 2},
                        {"Error", 2}, {"", 2},      {"TRACE", 2}, {"Debug", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ParseLevel(c.word), c.want);
  }
}

// The calls ending in F format like printf; the others join their arguments with blanks, print a
// bool as a word and a status as its message alone. A newline at the end of a message is not
// doubled.
TEST_F(LogDirTest, LineFormatOfBothCallStyles) {
  EXPECT_TRUE(InitLogger(dir_, "", "", 0, "DEBUG").ok());
  ERRORF("x=%d", 5);
  INFO("a", "b");
  INFOF("[main] start agent success");
  WARNF("ends with newline\n");
  INFOF("%s", "");
  DEBUG("n:", 7, true, absl::NotFoundError("no such file"));
  // Needed before the file is read: the log calls only queue their lines, and the writer may not
  // have reached them yet.
  Flush();
  const std::string file = Path("zorvik_202612140.log");
  EXPECT_EQ(CurrentFileForTest(), file);
  EXPECT_THAT(
      Lines(ReadFile(file)),
      ElementsAre("[2026-12-14 09:05:03.42] [ERROR]x=5", "[2026-12-14 09:05:03.42] [INFO]a b",
                  "[2026-12-14 09:05:03.42] [INFO][main] start agent success",
                  "[2026-12-14 09:05:03.42] [WARN]ends with newline",
                  "[2026-12-14 09:05:03.42] [INFO]",
                  "[2026-12-14 09:05:03.42] [DEBUG]n: 7 true no such file"));
}

TEST_F(LogDirTest, LevelsFilterLines) {
  struct Case {
    const char* word;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"DEBUG", {"d", "df", "i", "if", "w", "wf", "e", "ef"}},
      {"INFO", {"i", "if", "w", "wf", "e", "ef"}},
      {"WARN", {"w", "wf", "e", "ef"}},
      {"ERROR", {"e", "ef"}},
      {"Warn", {"i", "if", "w", "wf", "e", "ef"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The clock stands still, so the file name is the same for each case; a folder per level keeps
    // the lines of one case out of the next.
    const std::string dir = dir_ + "/" + c.word;
    EXPECT_TRUE(InitLogger(dir, "", "", 0, c.word).ok());
    int evaluated = 0;
    DEBUG("d");
    // The argument is always 0, and "%.0d" prints nothing for 0, so the message stays "df" while
    // the counter tells whether the argument was evaluated.
    DEBUGF("df%.0d", ++evaluated * 0);
    INFO("i");
    INFOF("if");
    WARN("w");
    WARNF("wf");
    ERROR("e");
    ERRORF("ef");
    Flush();
    std::vector<std::string> got = Messages(ReadFile(dir + "/zorvik_202612140.log"));
    EXPECT_EQ(got, c.want);
    // Arguments of a DEBUG call below the level are not even evaluated.
    EXPECT_EQ(evaluated, std::string(c.word) == "DEBUG" ? 1 : 0);
  }
}

TEST_F(LogDirTest, SetLogLevelKeepsTheFile) {
  EXPECT_TRUE(InitLogger(dir_, "", "", 0, "INFO").ok());
  INFOF("one");
  // The level is checked when a call is made, so no flush is needed between the level changes:
  // lines already queued are not affected by them.
  SetLogLevel("ERROR");
  INFOF("dropped");
  WARNF("dropped too");
  ERRORF("two");
  SetLogLevel("debug");
  DEBUGF("three");
  Flush();
  EXPECT_THAT(Messages(ReadFile(Path("zorvik_202612140.log"))), ElementsAre("one", "two", "three"));
  EXPECT_THAT(FileNames(dir_), ElementsAre("zorvik_202612140.log"));
}

TEST_F(LogDirTest, FirstCallCreatesDefaultLogger) {
  const fs::path cwd = fs::current_path();
  // The default logger writes to the relative folder "log", so the test moves into its temporary
  // folder to keep that out of the working directory.
  fs::current_path(root_);
  // Leaves no logger installed, so that the next call has to create one.
  ResetForTest();
  INFOF("hello");
  Flush();
  // Only after the flush: the log path is relative, and a file opened after this would land below
  // the old working directory.
  fs::current_path(cwd);
  EXPECT_EQ(CurrentFileForTest(), "log/zorvik_202612140.log");
  // Defaults: level DEBUG.
  EXPECT_THAT(Messages(ReadFile(root_ / "log/zorvik_202612140.log")), ElementsAre("hello"));
}

TEST_F(LogDirTest, RotatesOnSizeAtHundredthLine) {
  auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 1000, clock_.AsClock());
  ASSERT_TRUE(logger.ok()) << logger.status();
  RotateLogger& l = **logger;
  // Lines 1-99 exceed 1000 bytes, but only the hundredth line checks the size.
  for (int i = 1; i <= 99; ++i) l.Append(kInfo, "line " + std::to_string(i));
  l.Flush();
  // Shows that the limit really was passed: 9 lines of 38 bytes and 90 of 39, headers and newlines
  // included, make 3852 bytes.
  ASSERT_GE(fs::file_size(Path("zorvik_202612140.log")), 1000u);
  EXPECT_EQ(l.idx(), 0);
  // The size is checked before the line is written, so the hundredth line is already the first one
  // of the new file.
  l.Append(kInfo, "line 100");
  l.Flush();  // the writer checks the size
  EXPECT_EQ(l.idx(), 1);
  EXPECT_EQ(l.CurrentFile(), Path("zorvik_202612141.log"));
  for (int i = 101; i <= 150; ++i) l.Append(kInfo, "line " + std::to_string(i));
  l.Flush();
  std::vector<std::string> first = Messages(ReadFile(Path("zorvik_202612140.log")));
  std::vector<std::string> second = Messages(ReadFile(Path("zorvik_202612141.log")));
  ASSERT_EQ(first.size(), 99u);
  EXPECT_EQ(first.back(), "line 99");
  ASSERT_EQ(second.size(), 51u);
  EXPECT_EQ(second.front(), "line 100");
}

TEST_F(LogDirTest, StaysOnFileBelowSizeLimit) {
  auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 1 << 20, clock_.AsClock());
  ASSERT_TRUE(logger.ok()) << logger.status();
  for (int i = 0; i < 450; ++i) (*logger)->Append(kInfo, "x");
  (*logger)->Flush();
  EXPECT_EQ((*logger)->idx(), 0);
  EXPECT_EQ(Lines(ReadFile(Path("zorvik_202612140.log"))).size(), 450u);
}

TEST_F(LogDirTest, DeletedFileIsRecreated) {
  EXPECT_TRUE(InitLogger(dir_, "", "", 0, "DEBUG").ok());
  INFOF("before");
  Flush();
  const std::string file = Path("zorvik_202612140.log");
  // The logger still has the file open, so without noticing the deletion it would go on writing to
  // a file no one can find by name.
  ASSERT_EQ(unlink(file.c_str()), 0);
  INFOF("after");
  // A second line shows that the new file is kept, not created afresh for each line.
  INFOF("again");
  Flush();
  EXPECT_THAT(Messages(ReadFile(file)), ElementsAre("after", "again"));
  // The whole directory removed: both come back.
  fs::remove_all(dir_);
  INFOF("new directory");
  Flush();
  EXPECT_THAT(Messages(ReadFile(file)), ElementsAre("new directory"));
}

// Whatever takes the current file's name away makes the next line start a
// file under that name; what only touches the file does not. Both with the
// name watched through inotify and with a lookup on every line.
TEST_F(LogDirTest, NameTakenAwayStartsNewFile) {
  struct Case {
    const char* name;
    // An ASSERT inside one of these leaves only the lambda; the rest of the case still runs.
    std::function<void(const std::string& dir, const std::string& file)> change;
    std::vector<std::string> want_current;  // messages under the file's name
    std::string moved;                      // where the old file went, if anywhere
  };
  const Case cases[] = {
      {"deleted",
       [](const std::string&, const std::string& f) { ASSERT_EQ(unlink(f.c_str()), 0); },
       {"after", "again"},
       ""},
      {"renamed",
       [](const std::string& d, const std::string& f) {
         ASSERT_EQ(rename(f.c_str(), (d + "/kept.log").c_str()), 0);
       },
       {"after", "again"},
       "kept.log"},
      {"directory renamed",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
       },
       {"after", "again"},
       "../log.old/zorvik_202612140.log"},
      {"directory deleted",
       [](const std::string& d, const std::string&) { fs::remove_all(d); },
       {"after", "again"},
       ""},
      {"mode changed",
       [](const std::string&, const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0600), 0); },
       {"before", "after", "again"},
       ""},
      {"touched",
       [](const std::string&, const std::string& f) { ASSERT_EQ(utimes(f.c_str(), nullptr), 0); },
       {"before", "after", "again"},
       ""},
  };
  for (bool watch : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (watch ? " watched" : " looked up"));
      // Removes the files of the round before, which a new logger would otherwise continue. It
      // also makes the logger create the missing parent folder again.
      fs::remove_all(root_);
      auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 1 << 20, clock_.AsClock(), watch);
      ASSERT_TRUE(logger.ok()) << logger.status();
      RotateLogger& l = **logger;
      const std::string file = Path("zorvik_202612140.log");
      l.Append(kInfo, "before");
      l.Append(kInfo, "still before");
      l.Flush();
      // Comes after the flush, so both earlier lines are in the old file and only the later two
      // depend on what happens to the name.
      c.change(dir_, file);
      l.Append(kInfo, "after");
      l.Append(kInfo, "again");
      l.Flush();
      EXPECT_EQ(l.CurrentFile(), file);
      std::vector<std::string> want = c.want_current;
      // The table names just the first of the two earlier lines; {"before", "after", "again"}
      // becomes a list of four here.
      if (want.front() == "before") want.insert(want.begin() + 1, "still before");
      EXPECT_EQ(Messages(ReadFile(file)), want);
      if (!c.moved.empty()) {
        // For the renamed directory this path goes through the log folder and back out, so it also
        // needs the logger to have made that folder again.
        EXPECT_THAT(Messages(ReadFile(Path(c.moved))), ElementsAre("before", "still before"));
      }
    }
  }
}

// The name is replaced by another file: the logger opens the name again so
// no line goes to the nameless old file; a later deletion of the replacement
// is seen like any other.
TEST_F(LogDirTest, ReplacedNameIsFollowed) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "looked up");
    fs::remove_all(root_);
    auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 1 << 20, clock_.AsClock(), watch);
    ASSERT_TRUE(logger.ok()) << logger.status();
    RotateLogger& l = **logger;
    const std::string file = Path("zorvik_202612140.log");
    l.Append(kInfo, "first");
    l.Flush();
    std::ofstream(Path("other")) << "other\n";
    // The rename swaps the file in one step, so the name exists the whole time. A check that only
    // asks whether the name is there would miss it.
    ASSERT_EQ(rename(Path("other").c_str(), file.c_str()), 0);
    l.Append(kInfo, "to the replaced file");
    l.Flush();
    // The line goes to the file that now has the name, not to the old one.
    const std::string replaced = ReadFile(file);
    // The replacement's own content is still at the front: the file is opened for appending and
    // not emptied.
    EXPECT_EQ(replaced.substr(0, 6), "other\n");
    EXPECT_THAT(Messages(replaced.substr(6)), ElementsAre("to the replaced file"));
    // Noticing this requires following the replacement, not the file that was opened first.
    ASSERT_EQ(unlink(file.c_str()), 0);
    l.Append(kInfo, "new file");
    l.Flush();
    EXPECT_THAT(Messages(ReadFile(file)), ElementsAre("new file"));
  }
}

// A hundredth line only checks the size: a deletion just before it is seen
// by the line after it.
TEST_F(LogDirTest, HundredthLineAfterDeletionStaysInOldFile) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "looked up");
    fs::remove_all(root_);
    auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 1 << 20, clock_.AsClock(), watch);
    ASSERT_TRUE(logger.ok()) << logger.status();
    RotateLogger& l = **logger;
    const std::string file = Path("zorvik_202612140.log");
    for (int i = 1; i <= 99; ++i) l.Append(kInfo, "line");
    l.Flush();
    // Renamed and not deleted, so that the test can still read what the logger writes to the old
    // file.
    ASSERT_EQ(rename(file.c_str(), Path("kept.log").c_str()), 0);
    l.Append(kInfo, "hundredth");
    l.Append(kInfo, "next");
    l.Flush();
    EXPECT_EQ(Messages(ReadFile(Path("kept.log"))).back(), "hundredth");
    EXPECT_THAT(Messages(ReadFile(file)), ElementsAre("next"));
  }
}

// Files renamed away and a new day while several threads log: every line
// lands in exactly one file.
TEST_F(LogDirTest, NoLineLostAcrossRenamesAndNewDay) {
  // The 12000 lines make about 450 KB against a limit of 64 KiB, so changes of file by size can
  // mix with the renames and the new day.
  auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 64 << 10, clock_.AsClock());
  ASSERT_TRUE(logger.ok()) << logger.status();
  RotateLogger& l = **logger;
  constexpr int kThreads = 4, kLines = 3000;
  std::atomic<int> started{0}, finished{0}, renames{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        l.Append(kInfo, std::to_string(t) + "-" + std::to_string(i));
        if (i == 100) ++started;
        // Half of the lines wait for the first rename, so that it happens
        // while lines are coming.
        if (i == kLines / 2) {
          while (renames.load() == 0) std::this_thread::yield();
        }
      }
      ++finished;
    });
  }
  while (started < kThreads) std::this_thread::yield();
  // The number goes up even when a rename fails because the name is not there yet, so no moved
  // file replaces an earlier one and takes its lines along.
  for (int n = 0; finished < kThreads; ++n) {
    if (rename(l.CurrentFile().c_str(), Path("moved." + std::to_string(n)).c_str()) == 0) {
      // True for exactly one rename, so the date moves on once, and only if there are at least
      // three renames.
      if (++renames == 3) clock_.now_us += int64_t{86400} * 1000000;  // the next day
    }
  }
  for (auto& th : threads) th.join();
  l.Flush();
  // Holds by construction: the threads can't get past their middle line before the first rename.
  EXPECT_GE(renames.load(), 1);
  std::map<std::string, int> seen;
  for (const std::string& name : FileNames(dir_)) {
    for (const std::string& m : Messages(ReadFile(Path(name)))) ++seen[m];
  }
  // The size shows that no message is missing, the counts below that none was written twice.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
  for (const auto& [m, n] : seen) ASSERT_EQ(n, 1) << m;
}

// The file under the current name is replaced by a FIFO: the writer's open
// of the name waits for a reader, as a call into a file system that stopped
// answering. Log calls return meanwhile; the lines queued up to the bound are
// written once the open returns, the rest are dropped and counted, and no
// line is written out of order or twice.
TEST_F(LogDirTest, LogCallsReturnWhileTheWriterIsStuck) {
  auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 1 << 20, clock_.AsClock());
  ASSERT_TRUE(logger.ok()) << logger.status();
  RotateLogger& l = **logger;
  const std::string file = Path("zorvik_202612140.log");
  l.Append(kInfo, "before");
  l.Flush();
  ASSERT_EQ(rename(file.c_str(), Path("kept.log").c_str()), 0);
  // Possible only after the rename, as mkfifo refuses a name that exists. Opening a FIFO for
  // writing blocks until someone opens it for reading, and this is what holds the writer up.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);

  constexpr int kLines = 2500;
  absl::Notification returned;
  // The calls run in a thread of their own, so that one that blocks fails the timed wait below
  // instead of hanging the test there.
  std::thread caller([&] {
    l.Append(kInfo, "after");
    for (int i = 0; i < kLines; ++i) l.Append(kInfo, "line " + std::to_string(i));
    returned.Notify();
  });
  EXPECT_TRUE(returned.WaitForNotificationWithTimeout(absl::Seconds(30)))
      << "a log call waited for the writer";
  const uint64_t dropped = l.DroppedLines();
  // The writer may hold one batch already taken from the queue while a second full queue waits
  // behind it, hence twice the bound. With a bound of 1000 lines, at least 501 of the 2501 are
  // dropped.
  EXPECT_GE(dropped, uint64_t{kLines + 1 - 2 * LineWriter::kQueueLines});

  // A reader lets the writer's open return.
  const int fifo = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  // The lines that were accepted: "after" and the numbered ones, less those dropped.
  const size_t want = kLines + 1 - dropped;
  std::string text;
  // Waits for data once and reads once. False means nothing came in time, an error or the end of
  // the stream; true means text was added.
  auto read_some = [&](int timeout_ms) {
    pollfd p{fifo, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = read(fifo, buf, sizeof(buf));
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < want &&
         std::chrono::steady_clock::now() < deadline) {
    // The result is ignored on purpose: a pause in the data is not the end, and only the line
    // count or the deadline stops the loop.
    read_some(200);
  }
  caller.join();
  l.Flush();
  l.Close();
  // Collects what is still in the pipe after the logger is closed, so that lines beyond the
  // expected number, such as repeated ones, fail the comparison.
  while (read_some(0)) {
  }
  close(fifo);

  std::vector<std::string> expected = {"after"};
  for (size_t i = 0; i + 1 < want; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(Messages(text), expected);
  EXPECT_THAT(Messages(ReadFile(Path("kept.log"))), ElementsAre("before"));
}

TEST_F(LogDirTest, MidnightKeepsIndex) {
  // A file of today with index 5 is continued at start.
  fs::create_directories(dir_);
  std::ofstream(Path("zorvik_202612145.log")) << "old\n";
  clock_.now_us = LocalMicros(2026, 12, 14, 23, 59, 59, 999999);
  EXPECT_TRUE(InitLogger(dir_, "", "", 0, "DEBUG").ok());
  INFOF("before midnight");
  // No flush before this: the line above may still be queued, yet belongs to the old day, because
  // a line counts by the time of its call and not of its writing.
  clock_.now_us = LocalMicros(2026, 12, 15, 0, 0, 0, 1);
  INFOF("after midnight");
  INFOF("later");
  Flush();
  EXPECT_THAT(Messages(ReadFile(Path("zorvik_202612145.log"))),
              ElementsAre("old", "before midnight"));
  // Only the date in the name changes. Index 5 is carried over, so the new day starts with
  // "202612155" and not with index 0.
  EXPECT_THAT(Lines(ReadFile(Path("zorvik_202612155.log"))),
              ElementsAre("[2026-12-15 00:00:00.1] [INFO]after midnight",
                          "[2026-12-15 00:00:00.1] [INFO]later"));
  EXPECT_THAT(FileNames(dir_), ElementsAre("zorvik_202612145.log", "zorvik_202612155.log"));
}

TEST_F(LogDirTest, HundredthLineAfterMidnightStaysInOldFile) {
  auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 1 << 20, clock_.AsClock());
  ASSERT_TRUE(logger.ok()) << logger.status();
  for (int i = 1; i <= 99; ++i) (*logger)->Append(kInfo, "day one");
  clock_.now_us = LocalMicros(2026, 12, 15, 0, 0, 1, 0);
  (*logger)->Append(kInfo, "hundredth");  // size check only
  (*logger)->Append(kInfo, "next");       // finds no file for the new date
  (*logger)->Flush();
  // The limit of 1 MiB is far away, so the size check changes nothing, and the date is not looked
  // at until the line after it.
  EXPECT_EQ(Messages(ReadFile(Path("zorvik_202612140.log"))).back(), "hundredth");
  EXPECT_THAT(Messages(ReadFile(Path("zorvik_202612150.log"))), ElementsAre("next"));
}

TEST_F(LogDirTest, RestartChoosesFileByModificationTime) {
  struct File {
    std::string name;
    size_t size;
    int mtime_offset;  // seconds relative to the clock
  };
  // A file over the limit is not continued but gives the next index: with 60 bytes and the
  // unreadable index "abc" counted as 0, the logger starts index 1.
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string want;
  };
  // Limit 50 bytes stands for 50 MiB: 20 is continued, 51 starts the next.
  const Case cases[] = {
      {"empty directory", {}, "zorvik_202612140.log"},
      {"below limit is continued", {{"zorvik_202612140.log", 20, -10}}, "zorvik_202612140.log"},
      {"exactly the limit is continued",
       {{"zorvik_202612143.log", 50, -10}},
       "zorvik_202612143.log"},
      {"above limit starts next index",
       {{"zorvik_202612140.log", 51, -10}},
       "zorvik_202612141.log"},
      {"newest wins over highest index",
       {{"zorvik_202612143.log", 5, -100}, {"zorvik_202612141.log", 5, -10}},
       "zorvik_202612141.log"},
      {"equal seconds: later name wins",
       {{"zorvik_202612141.log", 5, -10}, {"zorvik_202612142.log", 5, -10}},
       "zorvik_202612142.log"},
      {"other days and prefixes ignored",
       {
           {"zorvik_202612134.log", 5, 0},
           {"other_202612147.log", 5, 0},
           {"zorvik_202612142.log", 5, -50},
       },
       "zorvik_202612142.log"},
      {"unparsable index counts as 0",
       {{"zorvik_20261214abc.log", 60, -10}},
       "zorvik_202612141.log"},
  };
  // The files' ages are set relative to the fake clock, in whole seconds, so that two of them can
  // be given exactly the same time.
  const int64_t now_s = clock_.now_us / 1000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table, 0 for the first case, names the folder, so that files of one case
    // do not influence the next.
    const std::string dir = dir_ + "/" + std::to_string(&c - cases);
    fs::create_directories(dir);
    for (const File& f : c.files) {
      const std::string path = dir + "/" + f.name;
      // The unnamed stream is closed at the end of this statement. Were it still open, a later
      // write could replace the modification time set below.
      std::ofstream(path) << std::string(f.size, 'x');
      struct timeval times[2] = {{now_s + f.mtime_offset, 0}, {now_s + f.mtime_offset, 0}};
      ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    // The folder is passed with a slash at its end, while the expected name has only one slash
    // there.
    auto logger = RotateLogger::New(dir + "/", "zorvik_", ".log", 50, clock_.AsClock());
    ASSERT_TRUE(logger.ok()) << logger.status();
    EXPECT_EQ((*logger)->CurrentFile(), dir + "/" + c.want);
  }
}

TEST_F(LogDirTest, EveryLineLandsOnceAcrossRotations) {
  // A hundred lines are about 3800 bytes, just under this limit, so roughly every second size
  // check starts a new file and the threads cross many rotations.
  auto logger = RotateLogger::New(dir_, "zorvik_", ".log", 4096, clock_.AsClock());
  ASSERT_TRUE(logger.ok()) << logger.status();
  constexpr int kThreads = 4, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (*logger)->Append(kInfo, std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  (*logger)->Flush();
  EXPECT_GT((*logger)->idx(), 0);
  std::map<std::string, int> seen;
  for (const std::string& name : FileNames(dir_)) {
    for (const std::string& m : Messages(ReadFile(Path(name)))) ++seen[m];
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
  for (const auto& [m, n] : seen) ASSERT_EQ(n, 1) << m;
}

TEST_F(LogDirTest, ConcurrentCallersDuringReplacement) {
  const std::string dirs[] = {dir_ + "/a", dir_ + "/b"};
  EXPECT_TRUE(InitLogger(dirs[0], "", "", 0, "INFO").ok());
  constexpr int kThreads = 4, kLines = 4000;
  std::atomic<int> started{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        INFOF("%d-%d", t, i);
        if (i == 100) ++started;
      }
      ++finished;
    });
  }
  while (started < kThreads) std::this_thread::yield();
  int replacements = 0;
  // Goes on until the threads are done, but for at least four replacements, should they finish
  // early.
  while (finished < kThreads || replacements < 4) {
    // Alternates between the folders, starting with the second, so later loggers continue files
    // that earlier ones wrote.
    EXPECT_TRUE(InitLogger(dirs[++replacements % 2], "", "", 0, "INFO").ok());
  }
  for (auto& th : threads) th.join();
  // Reaches the logger installed last. Lines given to those replaced before must have been written
  // by then, or the count below falls short.
  Flush();
  std::map<std::string, int> seen;
  for (const std::string& dir : dirs) {
    for (const std::string& m : Messages(ReadFile(dir + "/zorvik_202612140.log"))) ++seen[m];
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
  for (const auto& [m, n] : seen) ASSERT_EQ(n, 1) << m;
}

TEST_F(LogDirTest, FailedCreationKeepsTheRunningLogger) {
  ASSERT_TRUE(InitLogger(dir_, "", "", 0, "INFO").ok());
  const std::string running = CurrentFile();
  // A plain file stands where a folder is needed, so creating "log" below it fails.
  std::ofstream(root_ / "plain") << "not a directory";
  absl::Status st = InitLogger((root_ / "plain/log").string(), "", "", 0, "DEBUG");
  EXPECT_THAT(std::string(st.message()),
              MatchesRegex("Init Logger fail: mkdir .*plain.*: Not a directory"));
  EXPECT_EQ(CurrentFile(), running);
  // The failed call asked for DEBUG; the level must not change when no new logger takes over.
  EXPECT_FALSE(Enabled(kDebug));
  INFO("still here");
  Flush();
  EXPECT_THAT(Messages(ReadFile(running)), ::testing::Contains("still here"));
}

TEST_F(LogDirTest, ReplacedLoggerIsFreed) {
  absl::StatusOr<std::shared_ptr<RotateLogger>> first = NewLogger(dir_, "", "", 0, "INFO");
  ASSERT_TRUE(first.ok());
  // Observes the logger without keeping it alive.
  std::weak_ptr<RotateLogger> watch = *first;
  // Moved and not copied: a reference left in `first` would keep the logger alive, and the check
  // at the end could not hold.
  InstallLogger(*std::move(first));
  INFO("to the first");
  ASSERT_TRUE(InitLogger(dir_, "second_", "", 0, "INFO").ok());
  EXPECT_TRUE(watch.expired());
}

TEST(StdLogTest, LineFormat) {
  std::string tmpl = (fs::temp_directory_path() / "stdlog.XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  // Kept so that standard error can be put back. Nothing in between may leave the test early, or
  // later output would go to the temporary file.
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  STDLOGF("[INFO][config][LoadConfig] read config file: %s success", "etc/cfg.json");
  STDLOGF("[main] stop begin.Signal: %s\n", "terminated");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  // No flush comes before this: the lines have to be out by the time the calls return.
  std::vector<std::string> lines = Lines(ReadFile(tmpl));
  unlink(tmpl.c_str());
  // The real time and the line number of the call vary, so only their shape is checked; the source
  // file appears without its folder.
  const std::string head =
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} logger_test\.cc:[0-9]+: )";
  // Has to stop the test on failure, because both entries are accessed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::ContainsRegex(
                  "^" + head +
                  R"(\[INFO\]\[config\]\[LoadConfig\] read config file: etc/cfg\.json success$)"));
  EXPECT_THAT(lines[1],
              ::testing::ContainsRegex("^" + head + R"(\[main\] stop begin\.Signal: terminated$)"));
}

}  // namespace
}  // namespace agent::log
