/*
 * Checks the metrics text shown for the resend directories. A ResendCollector registered with a
 * prom::Registry turns the figures held by a ResendBuffer into series labelled main and gray.
 * SetUp installs the configuration, which tells the collector what to show, before it registers
 * the collector. A test then has the buffer look at a directory with TrackDir, may move the fake
 * clock, and compares what Render returns.
 */
#include "cache/resend_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "cache/resend_codec.h"
#include "cache/test_env.h"
#include "prom/promtool.h"

namespace agent::cache {
namespace {

using agent::testing::FakeClock;
using agent::testing::TempDir;
using agent::testing::WriteAll;

// The fake clock starts here, so the ages in the expected text follow from plain subtraction.
constexpr int64_t kT = 1700000000;

// Gives n lines that share one time stamp and differ in their tags, as the content of a file left
// by an earlier run.
std::string Lines(int n, int64_t ts) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    MetricValue v;
    v.set_metric("sys.test");
    v.set_tags("i=" + std::to_string(i));
    v.set_value(1);
    v.set_timestamp(ts);
    AppendResendLine(v, &out);
  }
  return out;
}

class ResendMetricsTest : public ::testing::Test {
 protected:
  // Both directories and a gray service are configured, so both labels appear unless a test takes
  // the service away.
  void SetUp() override {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Resender.Splittime = 60;
    cfg->Resender.Retentiontime = 3600;
    cfg->Resender.Datadir = tmp_.path() + "/resend";
    cfg->Resender.Datadirgray = tmp_.path() + "/resendgray";
    cfg->Transfer.Gray = "/gray";
    config::SetConfig(cfg);
    ASSERT_TRUE(reg_.Register(&collector_).ok());
  }

  TempDir tmp_;
  // The order of these members matters: the buffer keeps using the clock and the collector the
  // buffer, so each is declared after what it points to and destroyed before it.
  FakeClock clock_{kT};
  ResendBuffer buf_{agent::testing::FakeEnv(&clock_), absl::Seconds(1)};
  ResendCollector collector_{&buf_};
  prom::Registry reg_;
};

// The values are stamped kT - 250 and the clock moves on by 50, so the age is 300. The file is
// named kT - 200, and an age taken from the name would be 250 instead.
TEST_F(ResendMetricsTest, SeriesPerDirectoryFromTheBuffersFigures) {
  // Nothing is shown before the buffer has read a directory.
  EXPECT_EQ(reg_.Render(), "");

  const std::string main = config::Config()->Resender.Datadir;
  const std::string gray = config::Config()->Resender.Datadirgray;
  // The gray directory is not created. Tracking it still gives series, with zeros for its files
  // and bytes.
  std::filesystem::create_directories(main);
  const std::string text = Lines(3, kT - 250);
  WriteAll(main + "/" + std::to_string(kT - 200), text);
  buf_.TrackDir(main);
  buf_.TrackDir(gray);
  // A loss can be reported for a directory without any file, and it must show up under that
  // directory alone.
  buf_.CountLost(gray, 2);
  // The clock moves after TrackDir, so the expected 300 also shows that the age is worked out when
  // the text is rendered and not when the directory was read.
  clock_.Advance(50);

  const std::string size = std::to_string(text.size());
  // The whole text is compared, which also fixes the order: families by name, and gray before main
  // within each.
  EXPECT_EQ(reg_.Render(),
            "# HELP sys_host_resend_bytes bytes of the resend files in the directory\n"
            "# TYPE sys_host_resend_bytes gauge\n"
            "sys_host_resend_bytes{dir=\"gray\"} 0\n"
            "sys_host_resend_bytes{dir=\"main\"} " +
                size +
                "\n"
                "# HELP sys_host_resend_files resend files in the directory\n"
                "# TYPE sys_host_resend_files gauge\n"
                "sys_host_resend_files{dir=\"gray\"} 0\n"
                "sys_host_resend_files{dir=\"main\"} 1\n"
                "# HELP sys_host_resend_oldest_value_age_seconds seconds since the time stamp of "
                "the oldest value in the directory, 0 when it holds none\n"
                "# TYPE sys_host_resend_oldest_value_age_seconds gauge\n"
                "sys_host_resend_oldest_value_age_seconds{dir=\"gray\"} 0\n"
                "sys_host_resend_oldest_value_age_seconds{dir=\"main\"} 300\n"
                "# HELP sys_host_resend_replay_running 1 while the replay loop of the directory is "
                "working through its files, else 0\n"
                "# TYPE sys_host_resend_replay_running gauge\n"
                "sys_host_resend_replay_running{dir=\"gray\"} 0\n"
                "sys_host_resend_replay_running{dir=\"main\"} 0\n"
                "# HELP sys_host_resend_values_lost_total values of the directory given up since "
                "start: expired unread, undecodable, removed by someone else, or refused by the "
                "disk\n"
                "# TYPE sys_host_resend_values_lost_total counter\n"
                "sys_host_resend_values_lost_total{dir=\"gray\"} 2\n"
                "sys_host_resend_values_lost_total{dir=\"main\"} 0\n"
                "# HELP sys_host_resend_values_replayed_total values of the directory delivered by "
                "replay since start\n"
                "# TYPE sys_host_resend_values_replayed_total counter\n"
                "sys_host_resend_values_replayed_total{dir=\"gray\"} 0\n"
                "sys_host_resend_values_replayed_total{dir=\"main\"} 0\n"
                "# HELP sys_host_resend_values_stored_total values appended to the directory since "
                "start\n"
                "# TYPE sys_host_resend_values_stored_total counter\n"
                "sys_host_resend_values_stored_total{dir=\"gray\"} 0\n"
                "sys_host_resend_values_stored_total{dir=\"main\"} 0\n");

  prom::PromtoolResult r = prom::RunPromtool(reg_.Render());
  // Asserted before the findings, because an empty list from a tool that did not run would prove
  // nothing.
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_EQ(r.findings, std::vector<std::string>{}) << r.output;
}

// The buffer tracks both directories here, so the missing gray series come from the collector
// following the configuration and not from a lack of figures.
TEST_F(ResendMetricsTest, TheGrayDirectoryShowsOnlyWhileAGrayServiceIsConfigured) {
  config::UpdateConfig([](config::GlobalConfig& c) { c.Transfer.Gray.clear(); });
  buf_.TrackDir(config::Config()->Resender.Datadir);
  buf_.TrackDir(tmp_.path() + "/resendgray");
  const std::string text = reg_.Render();
  EXPECT_NE(text.find("sys_host_resend_files{dir=\"main\"} 0\n"), std::string::npos) << text;
  // Searching for the label instead of one series name covers all families at once.
  EXPECT_EQ(text.find("dir=\"gray\""), std::string::npos) << text;
}

}  // namespace
}  // namespace agent::cache
