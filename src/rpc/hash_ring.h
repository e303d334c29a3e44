// Consistent-hash ring over node addresses: 20 points per member, each the
// CRC-32 (IEEE) of the decimal point index followed by the member. Built
// anew for each lookup; not safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::rpc {

class HashRing {
 public:
  static constexpr int kPointsPerMember = 20;

  // Adds the member's points; a point already taken passes to this member.
  void Add(const std::string& member);

  // The member of the first point strictly above CRC-32(key), wrapping to
  // the smallest point; "empty circle" when the ring has no member.
  absl::StatusOr<std::string> Get(std::string_view key) const;

  const std::map<uint32_t, std::string>& points() const { return points_; }

 private:
  std::map<uint32_t, std::string> points_;
};

uint32_t Crc32Ieee(std::string_view text);

}  // namespace agent::rpc
