/*
 * Maps keys to members through a sorted map of hash points, so a new member takes over only the
 * keys just below its points.
 */
#include "rpc/hash_ring.h"

#include <zlib.h>

#include "absl/status/status.h"

namespace agent::rpc {

uint32_t Crc32Ieee(std::string_view text) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

void HashRing::Add(const std::string& member) {
  for (int i = 0; i < kPointsPerMember; ++i) {
    // Member "n1" is hashed as "0n1" up to "19n1".
    points_[Crc32Ieee(std::to_string(i) + member)] = member;
  }
}

absl::StatusOr<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return absl::NotFoundError("empty circle");
  auto it = points_.upper_bound(Crc32Ieee(key));
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace agent::rpc
