// Which transfer node a batch goes to: the consistent-hash ring of the
// current nodes keyed by the agent's ip, so that a fleet spreads over the
// nodes, about 1/N of it moves when a node joins or leaves, and every agent
// goes back to its node once it answers again. A node that failed one of the
// batch's attempts is passed over for the rest of that batch; a node whose
// call failed is passed over by every batch for a short hold-off, after
// which the next batch tries it again. Every method is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace agent::rpc {

class TransferRoute {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long a node whose call failed is passed over by new batches.
  static constexpr std::chrono::seconds kHoldOff{10};
  // Batches whose failed nodes are remembered; the least recently used go
  // first beyond this.
  static constexpr size_t kMaxBatches = 1024;

  explicit TransferRoute(Clock now = std::chrono::steady_clock::now);
  TransferRoute(const TransferRoute&) = delete;
  TransferRoute& operator=(const TransferRoute&) = delete;

  // The node for `key` on the ring of `nodes`, leaving out the nodes that
  // failed `batch` and those held off; when that leaves none, the held-off
  // ones come back, and when the batch failed on every node, all of them.
  // `batch` empty: a batch without later attempts. "empty circle" when
  // `nodes` is empty.
  absl::StatusOr<std::string> Pick(const std::set<std::string>& nodes, const std::string& key,
                                   const std::string& batch);

  // A call of `batch` to `node` failed / succeeded.
  void Failed(const std::string& batch, const std::string& node);
  void Succeeded(const std::string& batch, const std::string& node);

  // Nodes held off right now.
  std::set<std::string> HeldOff();

 private:
  struct Batch {
    std::set<std::string> failed;
    std::chrono::steady_clock::time_point used;
  };

  void dropOldBatch() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Clock now_;
  absl::Mutex mu_;
  std::map<std::string, Batch> batches_ ABSL_GUARDED_BY(mu_);
  // Node -> when its last call failed.
  std::map<std::string, std::chrono::steady_clock::time_point> failed_at_ ABSL_GUARDED_BY(mu_);
};

// The process-wide route of the transfer calls.
TransferRoute& GTransferRoute();

}  // namespace agent::rpc
