#include "rpc/grpc_cache.h"

namespace agent::rpc {

void InitGrpcCaches() {}

}  // namespace agent::rpc
