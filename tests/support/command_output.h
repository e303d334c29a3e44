// The standard output of a shell line, for tests that compare the agent's
// in-process readers with the commands they replace. Header-only.
#pragma once

#include <stdio.h>

#include <string>

namespace agent::testing {

// Runs `line` with "sh -c" and returns what it printed; "" when it could
// not start.
inline std::string CommandOutput(const std::string& line) {
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace agent::testing
