#include "cache/send_retry.h"

#include "cache/resend.h"
#include "define/counters.h"
#include "rpc/uuid.h"

namespace agent::cache {

bool SendWithRetry(const Env& env, rpc::MetricBatch& values, bool gray,
                   const std::string& session_id, const absl::Notification& stop,
                   const std::function<void(int attempt)>& on_failure) {
  std::atomic<int64_t>& retries =
      gray ? counters::TransferGrayRetryNum : counters::TransferRetryNum;
  // The main path's empty batch makes no call and needs no id.
  const std::string id =
      !session_id.empty() || (values.empty() && !gray) ? session_id : rpc::NewUUID();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      const absl::Duration pause = absl::Seconds(env.rand_int(attempt == 1 ? 5 : 30));
      if (env.paths->Wait(*env.clock, pause, gray, stop) == SendPaths::WaitEnd::kStopped) {
        return false;
      }
    }
    absl::Status st = gray ? rpc::UpdateGary(values, id) : rpc::Update(values, attempt, id);
    if (st.ok()) {
      if (gray || !values.empty()) env.paths->Succeeded(gray);
      return true;
    }
    on_failure(attempt);
  }
  return false;
}

}  // namespace agent::cache
