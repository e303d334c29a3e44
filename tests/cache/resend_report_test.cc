/*
 * Tests how resend files are summed up from disk and shown as one JSON document. ReadResendFile
 * gives the size, line count and time stamp range of a file, and ReadResendDir gives such figures
 * for the resend files of a directory. RenderResendDocument turns views of directories into text,
 * and OfflineResendDocument produces the same text from a configuration alone. No ResendBuffer
 * takes part, so the offline document has no replay position.
 */
#include "cache/resend_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cache/resend_codec.h"
#include "cache/test_env.h"

namespace agent::cache {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteAll;

std::string Line(int64_t ts, double value = 1) {
  MetricValue v;
  v.set_metric("sys.test");
  v.set_value(value);
  v.set_timestamp(ts);
  std::string out;
  AppendResendLine(v, &out);
  return out;
}

// A line counts whether or not it decodes, is empty or lacks its line feed. The time stamps are
// the smallest and largest of the decoded lines, with 0 meaning none, so an undecodable line adds
// to the count but leaves the range alone.
TEST(ResendReportTest, FileFigures) {
  TempDir tmp;
  // The time stamp stands behind 70000 letters, so it is found only if the pieces of the line are
  // put together before decoding.
  const std::string long_line = R"({"Metric":")" + std::string(70000, 'm') + R"(","Timestamp":5})";
  struct Case {
    const char* name;
    std::string text;
    int64_t lines, first, last;
  } cases[] = {
      {"empty", "", 0, 0, 0},
      {"values out of order", Line(300) + Line(100) + Line(200), 3, 100, 300},
      {"no time stamps", Line(0) + Line(0), 2, 0, 0},
      {"empty line of a value without a number", Line(100) + "\n" + Line(101), 3, 100, 101},
      {"undecodable line", "not json\n" + Line(7), 2, 7, 7},
      {"last line without its line feed", Line(10) + R"({"Timestamp":20})", 2, 10, 20},
      {"torn last line", Line(10) + R"({"Metr)", 2, 10, 10},
      {"line longer than a read", long_line + "\n" + Line(9), 2, 5, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.path() + "/1700000000";
    // The cases share one path, and each replaces the content left by the one before.
    WriteAll(path, c.text);
    absl::StatusOr<ResendFile> f = ReadResendFile(path, 1700000000);
    ASSERT_TRUE(f.ok()) << f.status();
    // The number comes from the caller, who has already turned the file name into an integer.
    EXPECT_EQ(f->number, 1700000000);
    EXPECT_EQ(f->bytes, static_cast<int64_t>(c.text.size()));
    EXPECT_EQ(f->lines, c.lines);
    EXPECT_EQ(f->first_timestamp, c.first);
    EXPECT_EQ(f->last_timestamp, c.last);
  }
}

// A name counts when it is a decimal number that fits int64, and the entry must be a regular file
// itself. The two good files are written newest first, so the expected order shows that the result
// is sorted by number.
TEST(ResendReportTest, DirectoryHoldsOnlyRegularFilesWithResendNames) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/data";
  std::filesystem::create_directories(dir + "/1700000005");  // a directory
  std::filesystem::create_directories(dir + "/lost+found");
  WriteAll(dir + "/1700000009", Line(1700000001));
  WriteAll(dir + "/1700000002", Line(1700000000) + Line(1700000001));
  WriteAll(dir + "/17000x", Line(1));
  WriteAll(dir + "/99999999999999999999", Line(1));  // beyond int64
  WriteAll(tmp.path() + "/outside", Line(1));
  // The link has a valid name and leads to a readable line, so following it would add a third
  // file.
  ASSERT_EQ(symlink((tmp.path() + "/outside").c_str(), (dir + "/1700000003").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that opened it
  // like a file could hang here.
  ASSERT_EQ(mkfifo((dir + "/1700000004").c_str(), 0600), 0);

  absl::StatusOr<std::vector<ResendFile>> files = ReadResendDir(dir);
  ASSERT_TRUE(files.ok()) << files.status();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].number, 1700000002);
  EXPECT_EQ((*files)[0].lines, 2);
  EXPECT_EQ((*files)[1].number, 1700000009);

  // A directory that does not exist reads as an empty one, since nothing may have been stored yet.
  absl::StatusOr<std::vector<ResendFile>> missing = ReadResendDir(tmp.path() + "/none");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// Fixes the exact text: file names are strings, an absent replay is null, the error key appears
// only for the view that has one, and < and > are escaped.
TEST(ResendReportTest, Document) {
  ResendDirView main;
  main.label = "main";
  main.path = "/data/resend";
  // The fields are number, bytes, lines, first and last time stamp. The totals in the document are
  // their sums, here 120 + 0 bytes and 2 + 0 lines.
  main.files = {{1700000000, 120, 2, 1699999990, 1700000001}, {1700000060, 0, 0, 0, 0}};
  main.replay = ReplayPosition{ReplayPhase::kRetrying, 1700000000, 60, 1, 1700000090};
  ResendDirView gray;
  gray.label = "gray";
  gray.path = "/data/resend<gray>";
  gray.error = "open /data/resend<gray>: Permission denied";
  EXPECT_EQ(RenderResendDocument({main, gray}),
            R"({"main":{"path":"/data/resend","files":[)"
            R"({"name":"1700000000","bytes":120,"lines":2,)"
            R"("first_timestamp":1699999990,"last_timestamp":1700000001},)"
            R"({"name":"1700000060","bytes":0,"lines":0,"first_timestamp":0,"last_timestamp":0}],)"
            R"("total_files":2,"total_bytes":120,"total_lines":2,)"
            R"("replay":{"phase":"retrying","file":"1700000000","offset":60,"lines":1,)"
            R"("next_attempt":1700000090}},)"
            R"("gray":{"path":"/data/resend\u003cgray\u003e","files":[],)"
            R"("total_files":0,"total_bytes":0,"total_lines":0,"replay":null,)"
            R"("error":"open /data/resend\u003cgray\u003e: Permission denied"}})");
}

TEST(ResendReportTest, OfflineDocumentReadsTheConfiguredDirectories) {
  TempDir tmp;
  config::GlobalConfig cfg;
  cfg.Resender.Datadir = tmp.path() + "/resend";
  std::filesystem::create_directories(cfg.Resender.Datadir);
  // The later value comes first, so the expected range 1700000001 to 1700000003 cannot come from
  // simply taking the first and last line.
  WriteAll(cfg.Resender.Datadir + "/1700000000", Line(1700000003) + Line(1700000001));

  ResendDirView want;
  want.label = "main";
  want.path = cfg.Resender.Datadir;
  const int64_t bytes = static_cast<int64_t>((Line(1700000003) + Line(1700000001)).size());
  want.files = {{1700000000, bytes, 2, 1700000001, 1700000003}};
  // Comparing with the renderer keeps this test to what is read and which directories are shown,
  // as the text itself is fixed by the Document test.
  EXPECT_EQ(OfflineResendDocument(cfg), RenderResendDocument({want}));

  // A gray directory is shown while a gray service is configured, also
  // before it exists.
  cfg.Resender.Datadirgray = tmp.path() + "/resendgray";
  // Naming a gray directory is not enough to show it: the document stays the same until a gray
  // service is set.
  EXPECT_EQ(OfflineResendDocument(cfg), RenderResendDocument({want}));
  cfg.Transfer.Gray = "/gray";
  ResendDirView gray;
  gray.label = "gray";
  gray.path = cfg.Resender.Datadirgray;
  // The gray directory does not exist at this point and is shown with no files and no error.
  EXPECT_EQ(OfflineResendDocument(cfg), RenderResendDocument({want, gray}));
}

}  // namespace
}  // namespace agent::cache
