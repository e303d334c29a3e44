// Direct upload: a whole TransferRequest pushed by a program on the host (or
// a mini host) is forwarded at once to a transfer node, without queueing,
// batching or the resend buffer. Each call dials its own plaintext
// connection and closes it when done. Safe to call from many threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "telvar3.pb.h"

namespace agent::rpc {

// Return codes of ThirdPartUpload's result map.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoTransferAddr = 110105;
inline constexpr int64_t kRetDialFailed = 110106;
inline constexpr int64_t kRetEmptyToken = 110107;
inline constexpr int64_t kRetCallFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

// The result map: an object whose keys render sorted ("Invalid", "Message",
// "RetCode", "SessionId", "Total", "Valid").
using ResultMap = nlohmann::json;

struct UploadOutcome {
  absl::Status status;
  ResultMap result = ResultMap::object();
};

// Forwards `req` to transfer.addr or a "transferns" node. The request's
// empty Ip and SessionId are filled in; the map keeps the SessionId as
// received. `retry` 0 logs the request (never its token).
UploadOutcome ThirdPartUpload(telvar3::TransferRequest& req, int retry);

// Forwards `req` to a "transfergray" node; same contract, without RetCode.
UploadOutcome ThirdPartGaryUpload(telvar3::TransferRequest& req, int retry);

}  // namespace agent::rpc
