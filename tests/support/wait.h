// Small helpers shared by the tests that watch another thread or process.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace agent::testing {

// Polls `pred` every `step` until it holds or `timeout` passes; true when it
// held (a real server's or process's pace, so no timing is asserted).
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The whole file; "" when it cannot be read.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of this process's threads that start with `prefix`.
inline std::vector<std::string> ThreadsNamed(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = ReadFileText(e.path().string() + "/comm");
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

#ifdef AGENT_BINARY_DIR
// The agent program of this build tree, or the one AGENT_E2E_AGENT names
// (to run a test against another build).
inline std::string AgentBinary() {
  const char* other = std::getenv("AGENT_E2E_AGENT");
  if (other != nullptr && *other != '\0') return other;
  return std::string(AGENT_BINARY_DIR) + "/bin/agent";
}
#endif

}  // namespace agent::testing
