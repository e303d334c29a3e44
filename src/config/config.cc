#include "config/config.h"

#include <atomic>
#include <mutex>

namespace agent::config {
namespace {

std::mutex& WriterMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const GlobalConfig>& Current() {
  static std::shared_ptr<const GlobalConfig> cur = std::make_shared<const GlobalConfig>();
  return cur;
}

std::string& ConfigFilePath() {
  static std::string path;
  return path;
}

}  // namespace

std::shared_ptr<const GlobalConfig> Config() { return std::atomic_load(&Current()); }

void SetConfig(std::shared_ptr<const GlobalConfig> cfg) {
  std::lock_guard<std::mutex> lock(WriterMu());
  std::atomic_store(&Current(), std::move(cfg));
}

void UpdateConfig(const std::function<void(GlobalConfig&)>& edit) {
  std::lock_guard<std::mutex> lock(WriterMu());
  auto next = std::make_shared<GlobalConfig>(*std::atomic_load(&Current()));
  edit(*next);
  std::atomic_store(&Current(), std::shared_ptr<const GlobalConfig>(std::move(next)));
}

std::string ConfigFile() {
  std::lock_guard<std::mutex> lock(WriterMu());
  return ConfigFilePath();
}

// Placeholders until the loader lands.
void LoadConfig(const std::string& path, bool) {
  std::lock_guard<std::mutex> lock(WriterMu());
  ConfigFilePath() = path;
}

void InitLocalIp(bool) {}

}  // namespace agent::config
