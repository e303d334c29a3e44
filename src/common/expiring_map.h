// In-memory key-value map whose entries expire a fixed time after they were
// last set; expired entries are purged at most once per purge interval, on
// a later Set. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace agent::common {

template <typename K, typename V>
class ExpiringMap {
 public:
  ExpiringMap(
      absl::Duration ttl, absl::Duration purge_every,
      std::function<absl::Time()> now = [] { return absl::Now(); })
      : ttl_(ttl), purge_every_(purge_every), now_(std::move(now)), last_purge_(now_()) {}

  // Stores the value; its expiry restarts.
  void Set(const K& key, V value) {
    absl::Time now = now_();
    absl::MutexLock lock(&mu_);
    entries_[key] = Entry{std::move(value), now + ttl_};
    if (now - last_purge_ >= purge_every_) {
      last_purge_ = now;
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.expires <= now ? entries_.erase(it) : std::next(it);
      }
    }
  }

  // The value, or nullopt when absent or expired.
  std::optional<V> Get(const K& key) const {
    absl::Time now = now_();
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  // Entries held, expired or not (purged ones are gone).
  size_t SizeForTest() const {
    absl::MutexLock lock(&mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    absl::Time expires;
  };

  const absl::Duration ttl_;
  const absl::Duration purge_every_;
  const std::function<absl::Time()> now_;
  mutable absl::Mutex mu_;
  absl::Time last_purge_ ABSL_GUARDED_BY(mu_);
  std::map<K, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::common
