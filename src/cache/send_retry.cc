#include "cache/send_retry.h"

#include "cache/resend.h"

namespace agent::cache {

bool SendWithRetry(const Env& env, rpc::MetricBatch& values, bool gray,
                   const std::function<void(int attempt)>& on_failure) {
  std::atomic<int64_t>& retries = gray ? TransferGrayRetryNum : TransferRetryNum;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      env.clock->Sleep(absl::Seconds(env.rand_int(attempt == 1 ? 5 : 30)));
    }
    absl::Status st = gray ? rpc::UpdateGary(values) : rpc::Update(values, attempt);
    if (st.ok()) return true;
    on_failure(attempt);
  }
  return false;
}

}  // namespace agent::cache
