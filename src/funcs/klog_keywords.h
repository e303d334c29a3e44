// The kernel-log keyword list (KlogConfPointer): the heartbeat service's
// keywords followed by those of klog.keywords, matched against the message
// of every kernel line (klog.h follows the file and keeps the matches).
// The list is replaced whole under its lock; every function here is safe
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "config/config.h"
#include "telvar3.pb.h"

namespace agent::funcs {

// A kernel-log keyword record as the agent keeps it (no ModifyTime).
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
};

// The keyword list: the heartbeat service's keywords followed by those of
// klog.keywords not already among them, each pattern compiled once when the
// list is replaced.
class KlogConfCache {
 public:
  KlogConfCache();
  ~KlogConfCache();
  KlogConfCache(const KlogConfCache&) = delete;
  KlogConfCache& operator=(const KlogConfCache&) = delete;

  // Replaces the service's part of the list.
  void Replace(std::vector<KlogConf> items);
  // Replaces the configuration's part (no-op when unchanged).
  void SetLocal(const std::vector<config::KlogKeyword>& local);

  // The keywords in match order.
  std::vector<KlogConf> items() const;
  // The Name of the first keyword whose pattern occurs in `message`, or
  // nullopt; logs "klog conf pointer.items = nil!" when the list is empty.
  std::optional<std::string> Match(std::string_view message) const;

 private:
  struct Compiled;
  void Rebuild() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable absl::Mutex mu_;
  std::vector<KlogConf> remote_ ABSL_GUARDED_BY(mu_);
  std::vector<config::KlogKeyword> local_ ABSL_GUARDED_BY(mu_);
  // The list's patterns already reported as not compiling, so each is
  // logged once while it stays in the list (again when it comes back).
  std::vector<std::string> reported_ ABSL_GUARDED_BY(mu_);
  // Immutable once built; matching works on a snapshot without the lock.
  std::shared_ptr<const Compiled> compiled_ ABSL_GUARDED_BY(mu_);
};

KlogConfCache& KlogConfPointer();
// Set once the keyword list was loaded (from the service or the
// configuration); the follower waits for it.
extern std::atomic<bool> KlogConfInited;

// Replaces the service's keywords with those of a MineKernelLogKeywords
// reply (in reply order, ModifyTime left out) and sets KlogConfInited.
void SetHeartbeatKernelLogKeywords(const telvar3::KernelLogConfResponse& reply);

// The first matching keyword's Name (KlogConfPointer().Match).
std::optional<std::string> errorKeywordMatch(std::string_view message);

}  // namespace agent::funcs
