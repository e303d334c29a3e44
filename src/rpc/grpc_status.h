// gRPC errors as absl::Status values with the text the logs show:
// "rpc error: code = Unavailable desc = ...". Pure; safe from any thread.
#pragma once

#include <grpcpp/support/status.h>

#include "absl/status/status.h"

namespace agent::rpc {

absl::Status FromGrpc(const grpc::Status& s);

}  // namespace agent::rpc
