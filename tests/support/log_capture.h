// The process-wide logger pointed at a fresh temporary folder for one test:
// Text() flushes and returns everything logged since construction. The
// destructor closes the logger (the next log call makes a default one) and
// removes the folder. One per test at a time.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zorvik/log/logger.h"

namespace agent::testing {

class LogCapture {
 public:
  LogCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logcapture-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    EXPECT_TRUE(log::InitLogger(dir_, "test_", ".log", 50, "DEBUG").ok());
  }
  ~LogCapture() {
    log::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    log::Flush();
    std::ifstream in(log::CurrentFileForTest());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_;
};

}  // namespace agent::testing
