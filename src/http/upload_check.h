// The checks of one value of an uploaded transfer request, shared by
// "/api/upload" (every check) and the mini hosts' "/upload" (the first three:
// metric and endpoint present, endpoint characters, timestamp). Pure
// functions, safe from any thread.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "http/push.h"
#include "telvar3.pb.h"

namespace agent::http {

enum class UploadChecks { kAll, kMiniHost };

// The first '=' is neither the first nor the last character, and there is
// no ':' at all.
inline bool ValidTags(const std::string& tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string::npos && eq != 0 && eq != tags.size() - 1;
}

inline const RE2& MetricPattern() {
  static const RE2* re = new RE2("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return *re;
}

// The code and message of the first check `v` fails, or nullopt.
inline std::optional<std::pair<int64_t, const char*>> CheckUploadValue(
    const telvar3::TransferRequest_MetricValue& v, UploadChecks which = UploadChecks::kAll) {
  const bool all = which == UploadChecks::kAll;
  if (v.metric().empty() || v.endpoint().empty()) {
    return std::pair{kRetNoMetricOrEndpoint, "metric or endpoint is null"};
  }
  if (v.endpoint().find_first_of("\n|") != std::string::npos) {
    return std::pair{kRetBadEndpoint, "Endpoint contains invalid character, /n or |"};
  }
  if (all && !RE2::FullMatch(v.metric(), MetricPattern())) {
    return std::pair{kRetBadMetric, "metric invalid"};
  }
  if (v.timestamp() <= 0) {
    return std::pair{kRetBadTimestamp, "timestamp invalid, less than or equal zero"};
  }
  if (all && !ValidTags(v.tags())) return std::pair{kRetBadTags, "tags invalid, not in a=b format"};
  return std::nullopt;
}

}  // namespace agent::http
