/*
 * Tests the kernel log collector from a single syslog line up to a follower that tails a growing
 * file. analysisKlogString picks out kernel messages, errorKeywordMatch looks for a keyword in
 * them, appendData stores the hit, and KernelLog turns the stored hits into values and clears
 * them. The keyword list, its initialised flag, the configuration and the hit list are shared by
 * the whole process, so tests install their own keywords and drain old hits. Follower tests wait
 * for a running line count before they look at results, since the file is read in the background.
 */
#include "funcs/klog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::funcs {
namespace {

namespace fs = std::filesystem;
using agent::testing::LogCapture;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// A string literal with its NUL bytes.
template <size_t N>
std::string Lit(const char (&s)[N]) {
  // N counts the closing NUL as well, hence N - 1: a literal of three characters has N = 4.
  // Without the explicit length the string would end at its first NUL byte.
  return std::string(s, N - 1);
}

void SetKeywords(std::vector<KlogConf> items) {
  // Local keywords are kept apart from the list that Replace sets and follow it in items(), so
  // leftovers from another test have to be cleared too.
  KlogConfPointer().SetLocal({});
  KlogConfPointer().Replace(std::move(items));
  KlogConfInited.store(true);
}

// Collector output as "tag=value" strings, in order.
std::vector<std::string> Collect() {
  // KernelLog empties the hit list as it reports, so a second Collect without new hits returns
  // zeros.
  std::vector<std::string> out;
  CollectorResult values = KernelLog();
  EXPECT_TRUE(values.has_value());
  if (!values) return out;
  for (const MetricValue& v : *values) {
    EXPECT_EQ(v.metric(), "sys.host.kernel.log");
    std::ostringstream s;
    s << v.tags() << "=" << v.value();
    out.push_back(s.str());
  }
  return out;
}

TEST(KlogParseTest, KernelLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;
  };
  // Splitting at single blanks turns the padded day into an extra empty field, so the too-short
  // padded line has six pieces, as many as a complete unpadded one; the padding must not count. An
  // empty string and nullopt differ: a kernel line with only a machine time has an empty message,
  // while a rejected line has none. A machine time with a blank inside its brackets is not
  // recognised and stays in the text.
  const Case cases[] = {
      {"padded day with machine time",
       "Jan  2 03:04:05 host kernel: [123.456] EXT4-fs error (device sda1): bad",
       "EXT4-fs error (device sda1): bad"},
      {"two-digit day", "Dec 12 23:59:59 h kernel: [0.5] Out of memory", "Out of memory"},
      {"no machine time keeps the field", "Mar 10 10:00:00 h kernel: Out of memory: Killed",
       "Out of memory: Killed"},
      {"facility cut at colon", "Mar 10 10:00:00 h kernel:x [1.2] msg", "msg"},
      {"another facility", "Mar 10 10:00:00 h sshd[123]: [1.2] Accepted", std::nullopt},
      {"kernel prefix only", "Mar 10 10:00:00 h kernelx: [1.2] msg", std::nullopt},
      {"too few fields", "Mar 10 10:00:00 h kernel:", std::nullopt},
      {"padded day too few fields", "Mar  1 10:00:00 h kernel:", std::nullopt},
      {"bad month", "Foo 10 10:00:00 h kernel: [1.2] msg", std::nullopt},
      {"bad time", "Mar 10 25:00:00 h kernel: [1.2] msg", std::nullopt},
      {"day out of month", "Feb 30 10:00:00 h kernel: [1.2] msg", std::nullopt},
      {"machine time alone", "Mar 10 10:00:00 h kernel: [1.2]", ""},
      {"empty fields kept", "Mar 10 10:00:00 h kernel: [1.2] a  b", "a  b"},
      {"padded machine time is text", "Mar 10 10:00:00 h kernel: [ 1.2] x", "[ 1.2] x"},
      {"invalid UTF-8 kept", "Mar 10 10:00:00 h kernel: [1.2] \xff\xfe bad", "\xff\xfe bad"},
      {"NUL bytes kept", Lit("Mar 10 10:00:00 h kernel: [1.2] a\0b"), Lit("a\0b")},
      {"empty line", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysisKlogString(c.line), c.want);
  }
}

TEST(KlogParseTest, FormatTime) {
  struct Case {
    const char* month;
    const char* day;
    const char* time;
    bool want;
  };
  // No year is passed in, so Feb 29 is accepted and Feb 30 is not. Hours may have one digit, but
  // minutes need two. A fraction after the seconds is allowed, while other trailing text is not.
  const Case cases[] = {
      {"Jan", "2", "03:04:05", true},    {"jan", "02", "3:04:05", true},
      {"Feb", "29", "23:59:59", true},   {"Feb", "30", "00:00:00", false},
      {"Apr", "31", "00:00:00", false},  {"Sep", "0", "00:00:00", false},
      {"Jan", "", "00:00:00", false},    {"Jan", "1", "24:00:00", false},
      {"Jan", "1", "00:60:00", false},   {"Jan", "1", "00:00:60", false},
      {"Jan", "1", "00:0:00", false},    {"Jan", "1", "00:00:00.123", true},
      {"Jan", "1", "00:00:00x", false},  {"January", "1", "00:00:00", false},
      {"Jan", "123", "00:00:00", false}, {"Jan", "1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.month) + " " + c.day + " " + c.time);
    EXPECT_EQ(formatTime(c.month, c.day, c.time), c.want);
  }
}

// The result is the entry's pattern, not its short name. The invalid second entry is passed over
// and the entries after it still work: the last message gets past it to the third. That message
// also shows that the text need not be valid UTF-8.
TEST(KlogMatchTest, ListOrderFirstMatchAndInvalidPattern) {
  LogCapture log;
  // A pattern of its own per run: each bad pattern is reported once per process.
  static int run = 0;
  const std::string bad = "(unclosed" + std::to_string(++run);
  SetKeywords({
      {1, "EXT4-fs error", "", "ext4"},
      {2, bad, "", "bad"},
      {3, "error", "", "err"},
      {4, R"(I/O error, dev \w+)", "", "io"},
  });
  struct Case {
    const char* message;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"EXT4-fs error (device sda1)", "EXT4-fs error"},
      {"Buffer I/O error, dev sdb", "error"},   // list order: "error" comes first
      {"(unclosed1 (unclosed2", std::nullopt},  // the bad pattern matches nothing
      {"all fine", std::nullopt},
      {"\xff error", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(errorKeywordMatch(c.message), c.want);
  }
  // Replacing the list again does not report the same pattern again.
  SetKeywords(KlogConfPointer().items());
  std::string text = log.Text();
  size_t first = text.find(bad);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("is not a valid pattern", text.find("is not a valid pattern") + 1),
            std::string::npos)
      << text;
}

TEST(KlogMatchTest, EmptyListIsLoggedAndNothingIsEmitted) {
  LogCapture log;
  SetKeywords({});
  EXPECT_EQ(errorKeywordMatch("EXT4-fs error"), std::nullopt);
  EXPECT_NE(log.Text().find("[sys][errorKeywordMatch]klog conf pointer.items = nil!"),
            std::string::npos);
  // The hit belongs to no listed keyword, so there is no short name to report it under. The result
  // is then present but holds no values.
  KernelLogCollector().appendData("EXT4-fs error");
  EXPECT_TRUE(Collect().empty());
}

// Hits are stored by pattern and reported by short name. Two hits on one keyword give two values
// of 1, not one value of 2, and a keyword without hits gives a single 0.
TEST(KlogCollectorTest, OneValuePerMatchThenZero) {
  SetKeywords({{1, "EXT4", "", "ext4"}, {2, "oom", "", "oom"}});
  (void)KernelLog();  // drain anything earlier tests left
  KernelLogCollector().appendData("EXT4");
  KernelLogCollector().appendData("EXT4");
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=1", "type=ext4=1", "type=oom=0"}));
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=0", "type=oom=0"}));
}

// Five hits in a list of three push out k0 and k1. dropped() is a running total that Drain does
// not reset: four more hits lose m0 and bring it from 2 to 3. Drain does end the overflow, so the
// next one is logged again.
TEST(KlogCollectorTest, FullMatchListDropsTheOldestAndCountsThem) {
  LogCapture log;
  kernelLogAlarm alarm(3);
  for (int i = 0; i < 5; ++i) alarm.appendData("k" + std::to_string(i));
  EXPECT_EQ(alarm.dropped(), 2);
  EXPECT_EQ(alarm.Drain(), (std::vector<std::string>{"k2", "k3", "k4"}));
  const std::string full = "[sys][CollectKernelLog] match list full (3)";
  auto count = [&] {
    const std::string text = log.Text();
    size_t n = 0;
    for (size_t at = text.find(full); at != std::string::npos; at = text.find(full, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(), 1u);  // once per overflow, not per dropped match
  for (int i = 0; i < 4; ++i) alarm.appendData("m" + std::to_string(i));
  EXPECT_EQ(alarm.dropped(), 3);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(alarm.Drain(), (std::vector<std::string>{"m1", "m2", "m3"}));

  // The process-wide list, which nothing drains while collection is off.
  (void)KernelLogCollector().Drain();
  // Other tests may already have raised the total in this process, so only the difference is
  // checked.
  const int64_t dropped = KernelLogCollector().dropped();
  for (size_t i = 0; i < kMaxKernelLogMatches + 7; ++i) KernelLogCollector().appendData("x");
  EXPECT_EQ(KernelLogCollector().dropped() - dropped, 7);
  EXPECT_EQ(KernelLogCollector().Drain().size(), kMaxKernelLogMatches);
}

TEST(KlogRecordTest, RecordIsInTheLoggersDirectory) {
  struct Case {
    std::string log_dir, want;
  };
  const Case cases[] = {
      {"", "log/kernel.record"},
      {"/var/log/agent", "/var/log/agent/kernel.record"},
      {"logs", "logs/kernel.record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_dir);
    EXPECT_EQ(KernelRecordPath(c.log_dir), c.want);
  }
}

TEST(KlogConfigTest, LocalKeywordsFollowTheServiceOnesWithoutDuplicates) {
  SetKeywords({{1, "EXT4", "", "ext4"}});
  // EXT4 is already in the service list, so the local entry with the short name dup is left out
  // and ext4 stays. MCE is new and goes to the end.
  KlogConfPointer().SetLocal({{"EXT4", "dup"}, {"MCE", "mce"}});
  std::vector<KlogConf> items = KlogConfPointer().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ShortName, "ext4");
  EXPECT_EQ(items[1].Name, "MCE");
  EXPECT_EQ(items[1].ShortName, "mce");
  EXPECT_EQ(errorKeywordMatch("Machine check MCE"), "MCE");
  KlogConfPointer().SetLocal({});
}

// The second argument selects the action: 0 reads the record, 1 replaces it with the given text,
// and 2 is refused as a bad option.
TEST(KlogRecordTest, ReadWriteAndBadPaths) {
  LogCapture log;
  agent::testing::TempDir tmp("klog-");
  const std::string dir = tmp.path();
  std::string path = dir + "/kernel.record";

  // Missing: the read error, logged.
  absl::StatusOr<std::string> r = readOrWriteData("", 0, path);
  EXPECT_TRUE(absl::IsNotFound(r.status())) << r.status();
  EXPECT_NE(log.Text().find("[sys][readOrWriteData] Read record file failed or empty file,error: "),
            std::string::npos);

  // Written 0644 whatever the umask, by rename: no temporary file remains.
  mode_t old = ::umask(0077);
  ASSERT_TRUE(readOrWriteData("Mar 10 10:00:00 h kernel: x", 1, path).ok());
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(Slurp(path), "Mar 10 10:00:00 h kernel: x");  // no terminator added
  r = readOrWriteData("", 0, path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Mar 10 10:00:00 h kernel: x");

  // Empty: an empty record without error.
  ASSERT_TRUE(readOrWriteData("", 1, path).ok());
  r = readOrWriteData("", 0, path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");

  EXPECT_EQ(readOrWriteData("", 2, path).status().message(), "bad option");

  // A directory in the record's place: reads fail, writes fail and log.
  std::string as_dir = dir + "/dir.record";
  fs::create_directory(as_dir);
  EXPECT_FALSE(readOrWriteData("", 0, as_dir).ok());
  EXPECT_FALSE(readOrWriteData("x", 1, as_dir).ok());
  EXPECT_NE(log.Text().find("[sys][WriteDataToFile]Write data to file failed,error: "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(as_dir + ".tmp"));
}

TEST(KlogRecordTest, ScansStopAtOverlongLine) {
  LogCapture log;
  agent::testing::TempDir tmp("klog-");
  const std::string dir = tmp.path();
  std::string path = dir + "/messages";
  Append(path, "a\nb\n\n" + std::string(65535, 'x') + "\nc\n" + std::string(65536, 'y') + "\nd\n");
  EXPECT_EQ(filescanline(path, "b"), 2);
  EXPECT_EQ(filescanline(path, "\nb\n"), 2);  // line feeds trimmed at either end
  EXPECT_EQ(filescanline(path, ""), 3);       // the first empty line
  EXPECT_EQ(filescanline(path, "c"), 5);
  EXPECT_EQ(filescanline(path, "d"), 0);  // beyond the overlong line
  EXPECT_EQ(filescaneof(path), 5);
  EXPECT_NE(log.Text().find("[sys][klog][filescaneof] scanner err: "), std::string::npos);

  std::string plain = dir + "/plain";
  Append(plain, "1\n2\n3");  // last line without terminator counts
  EXPECT_EQ(filescaneof(plain), 3);
  EXPECT_EQ(filescanline(plain, "3"), 3);
  EXPECT_EQ(filescaneof(dir + "/missing"), 0);
}

// A follower on a log file the test grows, with its record in the same
// temporary folder.
class KlogFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    messages_ = dir_ + "/messages";
    record_ = dir_ + "/kernel.record";
    // Starts from a fresh configuration, so that keywords another test put there do not reach this
    // follower.
    config::SetConfig(std::make_shared<config::GlobalConfig>());
    SetKeywords({{1, "EXT4-fs error", "", "ext4"}, {2, "Out of memory", "", "oom"}});
    (void)KernelLog();
  }
  void TearDown() override { follower_.reset(); }
  void StartFollower() {
    follower_ = std::make_unique<KernelLogFollower>(
        KernelLogFollower::Options{dir_, messages_, std::chrono::milliseconds(10)});
    follower_->Start();
  }
  // Waits until `n` lines in all were delivered.
  void WaitLines(int64_t n) {
    // The count runs from the start of the follower and includes lines it skips or does not match,
    // so tests add up the lines written so far.
    ASSERT_TRUE(follower_->WaitForLinesForTest(n, absl::Seconds(30))) << "lines: " << n;
  }

  // The number in the machine time makes lines distinct, so that a recorded line can be found
  // again in the file. The text ends with a line feed, which the record does not keep.
  static std::string Kernel(int i, const std::string& msg) {
    return "Jan  2 03:04:05 host kernel: [" + std::to_string(i) + ".5] " + msg + "\n";
  }

  // Declared first and so destroyed last, after the follower that uses the directory.
  agent::testing::TempDir tmp_{"klog-"};
  std::string dir_, messages_, record_;
  std::unique_ptr<KernelLogFollower> follower_;
};

TEST_F(KlogFollowTest, GrownFileIsMatchedAndRecorded) {
  LogCapture log;
  // No record: the lines present at opening are skipped.
  Append(messages_, Kernel(1, "EXT4-fs error old") + Kernel(2, "old"));
  StartFollower();
  WaitLines(2);
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=0", "type=oom=0"}));

  // Longer than the 65536 characters at which the file scans give up; the follower still delivers
  // this line and matches it.
  const std::string big(70000, 'z');
  Append(messages_, Kernel(3, "EXT4-fs error (device sda1)") +
                        "Jan  2 03:04:05 host sshd[1]: EXT4-fs error not kernel\n" +
                        Kernel(4, "Out of memory: " + big) + Kernel(5, "\xff\xfe EXT4-fs error") +
                        "Jan  2 03:04:05 host kernel: Out of memory no machine time\n" +
                        Lit("Jan  2 03:04:05 host kernel: [6.1] nul\0byte\n"));
  WaitLines(8);
  // The hits arrive as ext4, oom, ext4, oom but are reported in keyword order. The sshd line is
  // not counted, while the kernel line without a machine time is.
  EXPECT_EQ(Collect(),
            (std::vector<std::string>{"type=ext4=1", "type=ext4=1", "type=oom=1", "type=oom=1"}));
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=0", "type=oom=0"}));
  // The record takes the last kernel line although it matches no keyword, with its NUL byte and
  // without the line feed.
  EXPECT_EQ(Slurp(record_), Lit("Jan  2 03:04:05 host kernel: [6.1] nul\0byte"));
  std::string text = log.Text();
  EXPECT_NE(text.find("[sys][CollectKernelLog] Klog Config init finished,start to collect!"),
            std::string::npos);
  EXPECT_NE(text.find("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found "
                      "kernel.record file offset: 2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[sys][CollectKernelLog] match success update alarm,"), std::string::npos);

  // A non-kernel line leaves the record as it is.
  Append(messages_, "Jan  2 03:04:05 host cron[2]: Out of memory\n");
  WaitLines(9);
  EXPECT_EQ(Slurp(record_), Lit("Jan  2 03:04:05 host kernel: [6.1] nul\0byte"));

  // A truncated last line waits for its terminator.
  Append(messages_, Kernel(7, "EXT4-fs error half").substr(0, 30));
  Append(messages_, Kernel(7, "EXT4-fs error half").substr(30));
  WaitLines(10);
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=1", "type=oom=0"}));
}

TEST_F(KlogFollowTest, RestartSkipsThroughTheRecordedLine) {
  LogCapture log;
  std::string text;
  for (int i = 1; i <= 130; ++i) text += Kernel(i, i == 121 || i == 100 ? "EXT4-fs error" : "ok");
  Append(messages_, text);
  ASSERT_TRUE(
      readOrWriteData(Kernel(120, "ok").substr(0, Kernel(120, "ok").size() - 1), 1, record_).ok());
  StartFollower();
  WaitLines(130);
  // Line 100 was skipped, line 121 examined.
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=1", "type=oom=0"}));
  EXPECT_NE(log.Text().find("found [" + Kernel(120, "ok").substr(0, Kernel(120, "ok").size() - 1) +
                            "] in messages offset: 120"),
            std::string::npos);
  EXPECT_EQ(Slurp(record_) + "\n", Kernel(130, "ok"));
}

TEST_F(KlogFollowTest, RotationAndRecreation) {
  LogCapture log;
  // This text occurs nowhere in the log. With such a record a single line found at opening is
  // examined, whereas with no record at all it would be skipped.
  ASSERT_TRUE(readOrWriteData("none", 1, record_).ok());
  StartFollower();  // the file does not exist yet
  Append(messages_, Kernel(1, "EXT4-fs error first"));
  WaitLines(1);
  // One line in a file without the record in it: examined.
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=1", "type=oom=0"}));

  // Rotation by rename: the old file's late line is still read, then the
  // new file, whose lines present at opening are skipped (two lines).
  fs::rename(messages_, messages_ + ".1");
  Append(messages_ + ".1", Kernel(2, "Out of memory late"));
  Append(messages_, Kernel(3, "EXT4-fs error new1") + Kernel(4, "EXT4-fs error new2"));
  // One line from before the rename, the late line and the two skipped lines make 4.
  WaitLines(4);
  Append(messages_, Kernel(5, "Out of memory after"));
  WaitLines(5);
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=0", "type=oom=1", "type=oom=1"}));

  // Deleted, then created again with a single line: examined.
  fs::remove(messages_);
  Append(messages_, Kernel(6, "EXT4-fs error again"));
  WaitLines(6);
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=ext4=1", "type=oom=0"}));
  EXPECT_NE(log.Text().find("[sys][CollectKernelLog] Tail file, firstopen or reopen\n"),
            std::string::npos);
}

TEST_F(KlogFollowTest, WaitsForKeywordsFromTheConfiguration) {
  // SetUp has already installed keywords, so the flag and the list are both taken back before the
  // follower starts; MCE can then come only from the configuration.
  KlogConfInited.store(false);
  KlogConfPointer().Replace({});
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Klog.Keywords = {{"MCE", "mce"}};
  config::SetConfig(cfg);
  // With a record present, the single line is examined whether it was written before or after the
  // follower opened the file.
  ASSERT_TRUE(readOrWriteData("none", 1, record_).ok());
  StartFollower();
  Append(messages_, Kernel(1, "Machine check MCE"));
  WaitLines(1);
  EXPECT_EQ(Collect(), (std::vector<std::string>{"type=mce=1"}));
  KlogConfPointer().SetLocal({});
}

TEST_F(KlogFollowTest, EmptyLogDirKeepsTheRecordInTheLogFolder) {
  // log.logdir empty: the logger writes to "log" in the working directory,
  // and the record goes there too.
  fs::create_directories(dir_ + "/log");
  ASSERT_TRUE(readOrWriteData("none", 1, dir_ + "/log/kernel.record").ok());
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  follower_ = std::make_unique<KernelLogFollower>(
      KernelLogFollower::Options{"", messages_, std::chrono::milliseconds(10)});
  follower_->Start();
  Append(messages_, Kernel(1, "EXT4-fs error"));
  WaitLines(1);
  // The follower has to be gone before the working directory changes back, because its record path
  // is relative and a later write would go to another folder.
  follower_.reset();
  fs::current_path(cwd);
  EXPECT_EQ(Slurp(dir_ + "/log/kernel.record") + "\n", Kernel(1, "EXT4-fs error"));
}

}  // namespace
}  // namespace agent::funcs
