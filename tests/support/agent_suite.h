// The shape of an agent integration suite: one real ZooKeeper server shared
// by the tests of the suite, and per test a temporary directory that holds
// the configuration file (cfg.json) and is kept when the test failed.
// Header-only: it needs gtest, which agent_test_support does not link.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "gtest/gtest.h"
#include "support/subprocess.h"
#include "support/zk_server.h"

namespace agent::testing {

class AgentSuite : public ::testing::Test {
 protected:
  // Starts the suite's server; zk_ stays null when it does not start, and
  // MakeDir then fails the test.
  static void SetUpTestSuite() {
    zk_ = new ZkServer;
    if (!zk_->Start().ok()) {
      delete zk_;
      zk_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }

  // Creates dir_ ("/tmp/<prefix>-XXXXXX") and sets cfg_path_ inside it.
  // Call with ASSERT_NO_FATAL_FAILURE.
  void MakeDir(const std::string& prefix) {
    ASSERT_NE(zk_, nullptr) << "ZooKeeper did not start";
    auto tmp = MakeTempDir(prefix);
    ASSERT_TRUE(tmp.ok()) << tmp.status();
    dir_ = *tmp;
    cfg_path_ = dir_ + "/cfg.json";
  }

  // Replaces the configuration file with `text`.
  void WriteConfigText(const std::string& text) const {
    std::ofstream(cfg_path_, std::ios::trunc) << text;
  }

  // Removes dir_, or names it on standard output when the test failed.
  void RemoveDirUnlessFailed() const {
    if (::testing::Test::HasFailure()) {
      std::printf("agent files kept in %s\n", dir_.c_str());
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  inline static ZkServer* zk_ = nullptr;
  std::string dir_;
  std::string cfg_path_;
};

}  // namespace agent::testing
