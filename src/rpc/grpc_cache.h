// gRPC connection pools of the transfer and heartbeat nodes.
#pragma once

namespace agent::rpc {

// Creates the two empty pools and starts their pruning threads.
void InitGrpcCaches();

}  // namespace agent::rpc
