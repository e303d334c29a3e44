// Runs `promtool check metrics` on exposition text and splits its findings.
// Test helper; needs /usr/bin/promtool.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace agent::prom {

struct PromtoolResult {
  bool ran = false;                   // promtool started and ended normally
  int exit_code = -1;                 // 0 clean, 3 lint findings, 1 parse error
  std::string output;                 // standard output and error together
  std::vector<std::string> findings;  // one per output line
};

inline PromtoolResult RunPromtool(const std::string& text) {
  PromtoolResult r;
  char path[] = "/tmp/promtool_inputXXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return r;
  {
    std::ofstream f(path);
    f << text;
  }
  ::close(fd);
  std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 127) {
      r.ran = true;
      r.exit_code = WEXITSTATUS(status);
    }
  }
  ::unlink(path);
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) r.findings.push_back(line);
  }
  return r;
}

}  // namespace agent::prom
