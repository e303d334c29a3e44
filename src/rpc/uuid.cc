#include "rpc/uuid.h"

#include <cstdint>
#include <random>

namespace agent::rpc {

std::string NewUUID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t hi = gen();
  uint64_t lo = gen();
  hi = (hi & ~0xF000ull) | 0x4000ull;                               // version 4
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);               // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  int pos = 0;
  for (int i = 0; i < 32; ++i) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
    uint64_t word = i < 16 ? hi : lo;
    int shift = 60 - 4 * (i % 16);
    out[pos++] = kHex[(word >> shift) & 0xF];
  }
  return out;
}

}  // namespace agent::rpc
