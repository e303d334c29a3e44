// The built agent against a real ZooKeeper and the development server: its
// collected values arrive; with the server down its batches go to the resend
// directory and, after ten failing batches, the pause window starts; when
// the server is back, every value it produced is delivered.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "cache/resend_codec.h"
#include "support/dev_server.h"
#include "support/subprocess.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using Key = std::tuple<std::string, std::string, int64_t>;  // metric, tags, timestamp

Key KeyOf(const MetricValue& v) { return {v.metric(), v.tags(), v.timestamp()}; }

// Polls `pred` every 100 ms for up to `timeout`: the agent is another
// process, so there is nothing to wait on but its files.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Occurrences of `needle` in every file of `dir`.
size_t CountInDir(const std::string& dir, const std::string& needle) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string text = ReadAll(e.path());
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
      ++n;
    }
  }
  return n;
}

// Reads every resend file again and again and keeps each value it saw, so
// that values which pass through the buffer are known even after replay
// deleted their file.
class ResendWatcher {
 public:
  explicit ResendWatcher(std::string dir) : dir_(std::move(dir)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~ResendWatcher() {
    stop_ = true;
    thread_.join();
  }

  std::set<Key> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  bool empty_now() {
    std::error_code ec;
    return std::filesystem::is_empty(dir_, ec) || ec;
  }

 private:
  void Scan() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      std::istringstream in(ReadAll(e.path()));
      std::string line;
      while (std::getline(in, line)) {
        MetricValue v;
        if (cache::ParseResendLine(line, &v).ok()) {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.insert(KeyOf(v));
        }
      }
    }
  }

  std::string dir_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<Key> seen_;
  std::thread thread_;
};

TEST(TransportEndToEnd, ValuesSurviveTheServerGoingDown) {
  const std::string agent_bin = std::string(AGENT_BINARY_DIR) + "/bin/agent";
  ASSERT_TRUE(std::filesystem::exists(agent_bin));
  testing::ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  testing::DevServer dev;
  testing::DevServerOptions options;
  options.zk = zk.ConnectString();
  options.transfer_dir = "/e2e/transfer";
  options.heartbeat_dir = "/e2e/heartbeat";
  ASSERT_TRUE(dev.Start(options).ok());

  auto tmp = testing::MakeTempDir("transport-e2e");
  ASSERT_TRUE(tmp.ok());
  const std::string resend_dir = *tmp + "/resend";
  const std::string log_dir = *tmp + "/log";
  std::filesystem::create_directories(resend_dir);
  const std::string cfg_path = *tmp + "/cfg.json";
  std::ofstream(cfg_path) << R"({
  "ip": "10.1.2.3",
  "zk": ")" << zk.ConnectString() << R"(",
  "heartbeat": {"addr": "", "ns": "/e2e/heartbeat", "enabled": false, "interval": 60,
                "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": "/e2e/transfer", "gray": "", "enabled": true,
               "interval": 60, "timeout": 3, "token": "e2etoken01"},
  "interval": {"cpu": 1, "net": 3600, "mem": 3600, "load": 3600, "diskio": 3600, "agent": 3600},
  "log": {"logdir": ")" << log_dir << R"(", "logprefix": "agent_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 2, "retentiontime": 86400,
             "datadir": ")" << resend_dir << R"(", "datadirgray": ")" << *tmp << R"(/resendgray"}
})";

  // No random retry and replay pauses, so that the run takes seconds.
  setenv("AGENT_NO_RANDOM_PAUSE_FOR_TEST", "1", 1);
  testing::Subprocess agent_proc;
  ASSERT_TRUE(agent_proc.Start({agent_bin, "-c", cfg_path}, *tmp + "/agent.out", true).ok());
  ResendWatcher watcher(resend_dir);

  // Collected values arrive.
  ASSERT_TRUE(dev.WaitForValues(1, std::chrono::seconds(30)).ok()) << "no value arrived";
  ASSERT_TRUE(agent_proc.Running());

  // Server down: batches fail three times each and go to disk; after ten
  // such batches the pause window starts and calls stop.
  ASSERT_TRUE(dev.Down().ok());
  const std::string failed_line = "ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ";
  ASSERT_TRUE(WaitUntil([&] { return CountInDir(log_dir, failed_line) >= 30; },
                        std::chrono::seconds(60)))
      << CountInDir(log_dir, failed_line);
  // Inside the window batches keep going to disk without any call: stored
  // values grow while the failure lines stand still (outside it every
  // 1 s batch adds three).
  bool window = false;
  for (int round = 0; round < 20 && !window; ++round) {
    size_t failures = CountInDir(log_dir, failed_line);
    size_t stored = watcher.seen().size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    window = CountInDir(log_dir, failed_line) == failures && watcher.seen().size() > stored;
  }
  ASSERT_TRUE(window) << "no pause window";
  EXPECT_GE(CountInDir(log_dir, failed_line), 30u);

  // Server back: the window ends, the resend files are replayed, and every
  // value the agent produced reaches the server.
  ASSERT_TRUE(dev.Up().ok());
  std::set<Key> received;
  auto all_delivered = [&] {
    auto values = dev.ReceivedValues();
    if (!values.ok()) return false;
    received.clear();
    for (const auto& v : *values) received.insert(KeyOf(v));
    auto produced = watcher.seen();
    if (produced.empty()) return false;
    for (const auto& k : produced) {
      if (!received.contains(k)) return false;
    }
    return watcher.empty_now();
  };
  EXPECT_TRUE(WaitUntil(all_delivered, std::chrono::seconds(90)));
  auto produced = watcher.seen();
  size_t missing = 0;
  for (const auto& k : produced) missing += !received.contains(k);
  EXPECT_EQ(missing, 0u) << "of " << produced.size() << " values that went through the buffer";
  EXPECT_GT(produced.size(), 0u);
  std::printf("%zu values went through the resend buffer, %zu distinct values received\n",
              produced.size(), received.size());
  // Values sent after the window are delivered directly again.
  size_t before = dev.ReceivedLines().size();
  EXPECT_TRUE(dev.WaitForValues(before + 1, std::chrono::seconds(30)).ok());
  EXPECT_TRUE(agent_proc.Running());
  agent_proc.Stop();
  unsetenv("AGENT_NO_RANDOM_PAUSE_FOR_TEST");
  std::filesystem::remove_all(*tmp);
}

}  // namespace
}  // namespace agent
