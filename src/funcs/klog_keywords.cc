/*
 * Merges keywords from two sources into one compiled list and finds the first that occurs in a
 * message. Replace and SetLocal each store their own part and call Rebuild, which makes a new
 * snapshot and swaps it in under the lock. Match copies the snapshot pointer and searches without
 * the lock, so a slow match does not hold up a replacement.
 */
#include "funcs/klog_keywords.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "common/utf8.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {

// The two vectors run in parallel: patterns[i] belongs to items[i].
struct KlogConfCache::Compiled {
  std::vector<KlogConf> items;
  // One per item; null for a pattern that does not compile.
  std::vector<std::unique_ptr<RE2>> patterns;
};

std::atomic<bool> KlogConfInited{false};

// Starts with an empty snapshot, so compiled_ is never null and Match needs no check for it.
KlogConfCache::KlogConfCache() : compiled_(std::make_shared<Compiled>()) {}
KlogConfCache::~KlogConfCache() = default;

KlogConfCache& KlogConfPointer() {
  static auto* cache = new KlogConfCache;
  return *cache;
}

// Service keywords come first and win on equal Name: service A, B with local B, C gives A, B, C,
// with B keeping the service's ShortName.
void KlogConfCache::Rebuild() {
  auto next = std::make_shared<Compiled>();
  next->items = remote_;
  for (const config::KlogKeyword& k : local_) {
    bool known = std::any_of(remote_.begin(), remote_.end(),
                             [&k](const KlogConf& r) { return r.Name == k.Name; });
    if (!known) next->items.push_back(KlogConf{0, k.Name, "", k.ShortName});
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  // Only the bad patterns of the new list stay remembered, so the memory
  // does not grow with every bad pattern a reply ever held.
  std::vector<std::string> reported;
  auto known = [](const std::vector<std::string>& v, const std::string& name) {
    return std::find(v.begin(), v.end(), name) != v.end();
  };
  for (const KlogConf& item : next->items) {
    auto re = std::make_unique<RE2>(item.Name, opts);
    if (!re->ok()) {
      // The same bad pattern may occur twice in one list; it is reported once.
      if (!known(reported, item.Name)) {
        if (!known(reported_, item.Name)) {
          ERRORF(
              "[sys][errorKeywordMatch] keyword %s is not a valid pattern and matches nothing: %s",
              item.Name.c_str(), re->error().c_str());
        }
        reported.push_back(item.Name);
      }
      re.reset();
    }
    // A null is pushed for a bad pattern too, or the later indexes would shift against items.
    next->patterns.push_back(std::move(re));
  }
  reported_ = std::move(reported);
  // Readers that hold the old snapshot keep it alive until they finish.
  compiled_ = std::move(next);
}

void KlogConfCache::Replace(std::vector<KlogConf> items) {
  absl::MutexLock lock(&mu_);
  remote_ = std::move(items);
  Rebuild();
}

void KlogConfCache::SetLocal(const std::vector<config::KlogKeyword>& local) {
  absl::MutexLock lock(&mu_);
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // local_.
  bool same = local.size() == local_.size() &&
              std::equal(local.begin(), local.end(), local_.begin(),
                         [](const config::KlogKeyword& a, const config::KlogKeyword& b) {
                           return a.Name == b.Name && a.ShortName == b.ShortName;
                         });
  if (same) return;
  local_ = local;
  Rebuild();
}

std::vector<KlogConf> KlogConfCache::items() const {
  absl::ReaderMutexLock lock(&mu_);
  return compiled_->items;
}

std::optional<std::string> KlogConfCache::Match(std::string_view message) const {
  std::shared_ptr<const Compiled> c;
  {
    absl::ReaderMutexLock lock(&mu_);
    c = compiled_;
  }
  if (c->items.empty()) {
    ERRORF("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  // Invalid UTF-8 reads as U+FFFD, so "." and classes see one character
  // per bad byte.
  std::string repaired;
  if (!utf8::Valid(message)) {
    repaired.assign(message);
    utf8::Repair(&repaired);
    // The view now points into repaired, which therefore is declared outside this block and
    // outlives the loop.
    message = repaired;
  }
  for (size_t i = 0; i < c->items.size(); ++i) {
    const RE2* re = c->patterns[i].get();
    // PartialMatch is unanchored, so the pattern may match anywhere in the message; list order
    // decides between several matches.
    if (re != nullptr && RE2::PartialMatch(message, *re)) return c->items[i].Name;
  }
  return std::nullopt;
}

void SetHeartbeatKernelLogKeywords(const telvar3::KernelLogConfResponse& reply) {
  std::vector<KlogConf> items;
  items.reserve(reply.klogconfs_size());
  for (const auto& k : reply.klogconfs()) {
    items.push_back(KlogConf{k.id(), k.name(), k.content(), k.shortname()});
  }
  KlogConfPointer().Replace(std::move(items));
  // Set after the list is in place, so a follower released by the flag finds the keywords. An
  // empty reply sets it as well.
  KlogConfInited.store(true);
}

std::optional<std::string> errorKeywordMatch(std::string_view message) {
  return KlogConfPointer().Match(message);
}

}  // namespace agent::funcs
