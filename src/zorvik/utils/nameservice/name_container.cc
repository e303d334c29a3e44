/*
 * Keeps two maps behind one lock: short name to a list of node paths, and node path to record. A
 * lookup goes through both in turn, so an update writes the records and the list under a single
 * writer lock and readers see either the old list or the new one. The free functions at the end
 * forward to one shared container, and some add logging or address formatting on top. Results are
 * returned by value, so callers hold nothing that a later update could change.
 */
#include "zorvik/utils/nameservice/name_container.h"

#include <map>
#include <random>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "zorvik/log/logger.h"

namespace agent::nameservice {
namespace {

// The process-wide record of resolved names.
class NameContainer {
 public:
  absl::StatusOr<std::pair<std::string, uint32_t>> GetName(const std::string& short_name) {
    absl::ReaderMutexLock lock(&mu_);
    auto it = MapNameValues.find(short_name);
    if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
    const std::vector<std::string>& paths = it->second;
    // An empty list must stop here, because RandIndex computes n - 1, which wraps around for zero.
    if (paths.empty()) return absl::NotFoundError("shortname length to zk node empty");
    const std::string& path = paths[RandIndex(paths.size())];
    if (path.empty()) {
      ERRORF("[name_container]no full name for short name %s", short_name.c_str());
      return absl::NotFoundError("no full name");
    }
    auto node = MapNNC.find(path);
    if (node == MapNNC.end()) {
      ERRORF("[name_container]no name node content for full name %s", path.c_str());
      return absl::NotFoundError("no name node");
    }
    return std::make_pair(node->second.ip(), node->second.port());
  }

  absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name) {
    absl::ReaderMutexLock lock(&mu_);
    auto it = MapNameValues.find(short_name);
    if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
    if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
    std::vector<NameNodeContent> out;
    out.reserve(it->second.size());
    for (const std::string& path : it->second) {
      auto node = MapNNC.find(path);
      // A path without a record yields a default record, so the result keeps the length and order
      // of the list.
      out.push_back(node == MapNNC.end() ? NameNodeContent() : node->second);
    }
    return out;
  }

  // Pairs paths and records by position and ignores the surplus of the longer vector: three paths
  // with two records store two nodes. Records are keyed by path alone, so short names that list
  // the same path share one record and the latest write wins.
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& paths,
                    const std::vector<NameNodeContent>& records) {
    absl::MutexLock lock(&mu_);
    std::vector<std::string>& list = MapNameValues[short_name];
    // Clearing comes before the empty check, so an empty update leaves the name known but without
    // nodes, and lookups then fail.
    list.clear();
    if (paths.empty() || records.empty()) return;
    const size_t n = std::min(paths.size(), records.size());
    for (size_t k = 0; k < n; ++k) {
      MapNNC[paths[k]] = records[k];
      list.push_back(paths[k]);
    }
  }

  std::string DebugString() {
    absl::ReaderMutexLock lock(&mu_);
    std::vector<std::string> nodes;
    for (const auto& [path, rec] : MapNNC) {
      nodes.push_back(absl::StrCat(path, ":{", rec.ip(), " ", rec.port(), "}"));
    }
    std::vector<std::string> names;
    for (const auto& [name, paths] : MapNameValues) {
      names.push_back(absl::StrCat(name, ":[", absl::StrJoin(paths, " "), "]"));
    }
    return absl::StrCat("{map[", absl::StrJoin(nodes, " "), "] map[", absl::StrJoin(names, " "),
                        "]}");
  }

  void Reset() {
    absl::MutexLock lock(&mu_);
    MapNNC.clear();
    MapNameValues.clear();
  }

 private:
  // Requires n > 0. Callers hold mu_ only as readers and may run in parallel, while each draw
  // changes the generator's state, hence the separate mutex. It is taken after mu_, never before
  // it.
  size_t RandIndex(size_t n) {
    absl::MutexLock lock(&rand_mu_);
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  absl::Mutex mu_;
  std::map<std::string, NameNodeContent> MapNNC ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> MapNameValues ABSL_GUARDED_BY(mu_);
  absl::Mutex rand_mu_;
  std::mt19937_64 rng_ ABSL_GUARDED_BY(rand_mu_){std::random_device{}()};
};

NameContainer& Container() {
  // Allocated once and never destroyed, so threads still running during process exit can keep
  // using it.
  static NameContainer* container = new NameContainer;
  return *container;
}

}  // namespace

absl::StatusOr<std::pair<std::string, uint32_t>> GetName(const std::string& short_name) {
  return Container().GetName(short_name);
}

std::pair<std::string, uint32_t> GetInstance(const std::string& short_name) {
  auto name = GetName(short_name);
  if (!name.ok()) {
    ERROR(std::string(name.status().message()));
    return {"", 0};
  }
  return *name;
}

std::string JoinHostPort(const std::string& host, uint32_t port) {
  // front() is reached only when a colon was found, so an empty host is fine. "::1" with port 8433
  // gives "[::1]:8433", while a host already in brackets is left as it is.
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return v6 ? absl::StrCat("[", host, "]:", port) : absl::StrCat(host, ":", port);
}

absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name) {
  return Container().GetNameBatch(short_name);
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const std::string& short_name) {
  auto batch = GetNameBatch(short_name);
  if (!batch.ok()) return batch.status();
  // The set merges nodes that share an address, so it can hold fewer entries than the batch.
  std::set<std::string> addrs;
  for (const NameNodeContent& rec : *batch) {
    addrs.insert(JoinHostPort(rec.ip(), rec.port()));
  }
  return addrs;
}

void SetNameBatch(const std::string& short_name, const std::vector<std::string>& paths,
                  const std::vector<NameNodeContent>& records) {
  Container().SetNameBatch(short_name, paths, records);
}

std::string NameContainerString() { return Container().DebugString(); }

void ResetNameContainerForTest() { Container().Reset(); }

}  // namespace agent::nameservice
