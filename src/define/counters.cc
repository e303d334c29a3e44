/*
 * Gives the counters declared in the header their single storage, all starting at zero; the code
 * that raises and reads them works on these objects directly, without a lock.
 */
#include "define/counters.h"

namespace agent::counters {

// The constant initializers set these before any dynamic initialization, so static constructors
// elsewhere can already use them.
std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

// Separate atomics: a reader loading several may combine values from different calls.
std::atomic<int64_t> TransferSuccessNum{0};
std::atomic<int64_t> TransferCurrentLatency{0};
std::atomic<int64_t> TransferMaxLatency{0};
std::atomic<int64_t> TransferCreateGrpcConnections{0};

std::atomic<int64_t> HbsCreateGrpcConnections{0};

std::atomic<int64_t> ThirdPartSuccessNum{0};
std::atomic<int64_t> ThirdPartCurrentLatency{0};
std::atomic<int64_t> ThirdPartMaxLatency{0};
std::atomic<int64_t> ThirdPartInvalidPoints{0};
std::atomic<int64_t> ThirdPartGraySuccessNum{0};
std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};

std::atomic<int64_t> ThirdPartFailedNum{0};
std::atomic<int64_t> ThirdPartGrayFailedNum{0};
std::atomic<int64_t> PluginProcesNum{0};

std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};
std::atomic<int64_t> UnmarshalFailedNum{0};
std::atomic<int64_t> LostValueNum{0};

}  // namespace agent::counters
