// What development servers recorded, read as their output files grow: per
// agent (the value's endpoint is its agent's ip), each value's metric and
// collection second, with the wall time at which the test first saw it.
// Also the lines of an agent's resend directory. Header-only, one owner
// thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cache/resend_codec.h"
#include "support/wait.h"

namespace agent::testing {

class Receipts {
 public:
  using Clock = std::chrono::steady_clock;
  // One recorded value: its metric and tags, and its collection second.
  using Key = std::tuple<std::string, std::string, int64_t>;

  struct Seen {
    Key key;
    Clock::time_point at;  // when Poll first found it
  };

  void Add(std::string path) { files_.push_back({std::move(path), 0}); }

  // Reads what the files gained since the last call.
  void Poll() {
    const Clock::time_point now = Clock::now();
    for (auto& f : files_) {
      std::ifstream in(f.path, std::ios::binary);
      if (!in) continue;
      in.seekg(f.offset);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t start = 0;
      for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        MetricValue v;
        if (cache::ParseResendLine(std::string_view(text).substr(start, nl - start), &v).ok()) {
          by_agent_[v.endpoint()].push_back({Key{v.metric(), v.tags(), v.timestamp()}, now});
        }
        start = nl + 1;
      }
      f.offset += static_cast<std::streamoff>(start);
    }
  }

  // Every value recorded for `ip`, in the order seen.
  const std::vector<Seen>& Of(const std::string& ip) const {
    static const std::vector<Seen> kNone;
    auto it = by_agent_.find(ip);
    return it == by_agent_.end() ? kNone : it->second;
  }

  // The newest collection second of `ip`'s values, 0 before any.
  int64_t Newest(const std::string& ip) const {
    int64_t newest = 0;
    for (const Seen& s : Of(ip)) newest = std::max(newest, std::get<2>(s.key));
    return newest;
  }

  // Values of `ip` recorded more than once.
  int64_t Duplicates(const std::string& ip) const {
    std::map<Key, int> count;
    int64_t n = 0;
    for (const Seen& s : Of(ip)) n += count[s.key]++ > 0 ? 1 : 0;
    return n;
  }

  // Values of `ip` per collection second.
  std::map<int64_t, int> PerSecond(const std::string& ip) const {
    std::map<int64_t, int> out;
    for (const Seen& s : Of(ip)) ++out[std::get<2>(s.key)];
    return out;
  }

 private:
  struct File {
    std::string path;
    std::streamoff offset;
  };
  std::vector<File> files_;
  std::map<std::string, std::vector<Seen>> by_agent_;
};

// The values in the files of a resend directory, per collection second.
inline std::map<int64_t, int> StoredPerSecond(const std::string& dir) {
  std::map<int64_t, int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::istringstream in(ReadFileText(e.path().string()));
    for (std::string line; std::getline(in, line);) {
      MetricValue v;
      if (cache::ParseResendLine(line, &v).ok()) ++out[v.timestamp()];
    }
  }
  return out;
}

// Lines in the files of a resend directory.
inline size_t StoredLines(const std::string& dir) {
  size_t n = 0;
  for (const auto& [ts, count] : StoredPerSecond(dir)) n += static_cast<size_t>(count);
  return n;
}

}  // namespace agent::testing
