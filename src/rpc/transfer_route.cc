/*
 * Narrows the candidate nodes under the lock, then hashes the key over those that remain. Pick
 * works from two records that Failed and Succeeded keep up to date: when each node last failed,
 * shared by all batches, and which nodes each batch has failed on. A retry therefore moves to
 * another node only if the failure was reported before Pick runs again.
 */
#include "rpc/transfer_route.h"

#include <algorithm>
#include <utility>

#include "rpc/hash_ring.h"

namespace agent::rpc {

TransferRoute::TransferRoute(Clock now) : now_(std::move(now)) {}

absl::StatusOr<std::string> TransferRoute::Pick(const std::set<std::string>& nodes,
                                                const std::string& key, const std::string& batch) {
  std::set<std::string> members;
  {
    absl::MutexLock lock(&mu_);
    const auto now = now_();
    // Expired entries go first, so that below, mere presence in failed_at_ means held off: a
    // failure at second 0 counts at 9 and is gone at 10.
    std::erase_if(failed_at_, [&](const auto& e) { return now - e.second >= kHoldOff; });
    const std::set<std::string>* failed = nullptr;
    auto it = batch.empty() ? batches_.end() : batches_.find(batch);
    if (it != batches_.end()) {
      it->second.used = now;
      failed = &it->second.failed;
    }
    auto passed_over = [&](const std::string& node) {
      return failed != nullptr && failed->contains(node);
    };
    for (const auto& node : nodes) {
      if (!passed_over(node) && !failed_at_.contains(node)) members.insert(node);
    }
    // With nodes a, b and c, a batch that failed on a while b and c are held off gets b and c back
    // here, but not a.
    if (members.empty()) {
      for (const auto& node : nodes) {
        if (!passed_over(node)) members.insert(node);
      }
    }
    if (members.empty()) {
      // The batch failed on every node: it starts over.
      members = nodes;
      if (it != batches_.end()) it->second.failed.clear();
    }
  }
  // Works on the local copy, so hashing does not keep other callers waiting for the lock.
  HashRing ring;
  for (const auto& node : members) ring.Add(node);
  return ring.Get(key);
}

void TransferRoute::Failed(const std::string& batch, const std::string& node) {
  absl::MutexLock lock(&mu_);
  const auto now = now_();
  failed_at_[node] = now;
  if (batch.empty()) return;
  Batch& b = batches_[batch];
  b.failed.insert(node);
  b.used = now;
  // A call adds at most one entry, so dropping one restores the limit.
  if (batches_.size() > kMaxBatches) dropOldBatch();
}

void TransferRoute::Succeeded(const std::string& batch, const std::string& node) {
  absl::MutexLock lock(&mu_);
  failed_at_.erase(node);
  if (!batch.empty()) batches_.erase(batch);
}

std::set<std::string> TransferRoute::HeldOff() {
  absl::MutexLock lock(&mu_);
  const auto now = now_();
  std::set<std::string> out;
  for (const auto& [node, at] : failed_at_) {
    if (now - at < kHoldOff) out.insert(node);
  }
  return out;
}

void TransferRoute::dropOldBatch() {
  auto oldest =
      std::min_element(batches_.begin(), batches_.end(),
                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
  if (oldest != batches_.end()) batches_.erase(oldest);
}

TransferRoute& GTransferRoute() {
  // Never deleted, so calls still running at process exit can use it.
  static TransferRoute* route = new TransferRoute();
  return *route;
}

}  // namespace agent::rpc
