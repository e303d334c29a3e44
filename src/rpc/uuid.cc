#include "rpc/uuid.h"

#include <cstdint>
#include <random>

namespace agent::rpc {
namespace {

std::string Format(uint64_t hi, uint64_t lo) {
  hi = (hi & ~0xF000ull) | 0x4000ull;                  // version 4
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);  // RFC 4122 variant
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

// FNV-1a over the bytes from `basis`, then the splitmix64 finaliser so that
// every input bit reaches every output bit.
uint64_t Hash64(std::string_view s, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

}  // namespace

std::string NewUUID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t hi = gen();
  uint64_t lo = gen();
  return Format(hi, lo);
}

std::string KeyedUUID(std::string_view key) {
  return Format(Hash64(key, 0xcbf29ce484222325ull), Hash64(key, 0x84222325cbf29ce4ull));
}

}  // namespace agent::rpc
