// Calls to the transfer service: Update over the pooled transfer connections,
// UpdateGary and StringUpdate over fresh ones. Safe to call from any thread;
// they share only the transfer pool, the name container and the counters.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "common/outcome.h"
#include "message/metric_value.h"
#include "telvar3.pb.h"

namespace agent::rpc {

using MetricBatch = google::protobuf::RepeatedPtrField<MetricValue>;

// Sends a batch to a transfer node: transfer.addr when set, else the node
// the transfer route (rpc/transfer_route.h) picks for the agent's ip, over a
// pooled connection to that node. `values` is lent to the request for the
// call and handed back unchanged. `attempt` 0 logs the request; 1 and 2 are
// retries. `session_id` is the request's SessionId: every attempt of one
// batch passes the same id so that the server can drop repeats, and the
// route passes over the nodes that failed the batch before; empty draws a
// new one. An empty batch succeeds without any network activity.
absl::Status Update(MetricBatch& values, int attempt, const std::string& session_id = "");
absl::Status Update(const std::vector<MetricValue>& values, int attempt);

// Sends a batch (even an empty one) to a gray transfer node; `session_id` as
// for Update.
absl::Status UpdateGary(MetricBatch& values, const std::string& session_id = "");
absl::Status UpdateGary(const std::vector<MetricValue>& values);

// Cancels every transfer call in flight and makes later calls fail at once
// with CANCELLED: used by the stop, which must not wait on the network.
void CancelTransferCalls();
// The stop's grace: calls in flight, and calls started meanwhile (whose
// deadline is then `grace` away at most), may finish within `grace`; then
// CancelTransferCalls, from a thread of its own. A call the service has
// taken is then answered rather than cut short and sent again.
void CancelTransferCallsAfter(absl::Duration grace);
// True after CancelTransferCalls.
bool TransferCallsCancelled();
// Lets calls through again after CancelTransferCalls.
void ResumeTransferCallsForTest();

// How the calls of Update went (the node of each, the error of the last
// that failed), and the values of the calls that failed.
common::Outcome& TransferOutcome();
int64_t TransferFailedValues();

// Sends values whose value is text, to the node Update would choose, over a
// fresh connection.
absl::Status StringUpdate(const std::vector<telvar3::TransferStringRequest_MetricValue>& values);

// {"sessionid":..,"ip":..,"metricvalues":[{"metric":..,...}]} for the log;
// the token is not part of it.
std::string formatTransferStringRequest(const telvar3::TransferStringRequest& req);

// {"Total":..,"Invalid":..,"Latency":..,"Message":..,"SessionId":..}.
std::string ResponseJson(int64_t total, int64_t invalid, int64_t latency,
                         const std::string& message, const std::string& session_id);

}  // namespace agent::rpc
