// The process-wide logger pointed at a fresh temporary folder for one test:
// Text() flushes and returns everything logged since construction. The
// destructor closes the logger (the next log call makes a default one) and
// removes the folder. One per test at a time.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "zorvik/log/logger.h"

namespace agent::testing {

class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(log::InitLogger(dir_.path(), "test_", ".log", 50, "DEBUG").ok()); }
  // The logger closes before dir_ goes.
  ~LogCapture() { log::ResetForTest(); }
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
  TempDir dir_{"logcapture-"};
};

}  // namespace agent::testing
