// The metric push endpoints. "/api/update" takes a JSON array of values
// (numeric or text) and forwards it with the transfer calls, answering in
// plain text; "/api/upload" takes a whole transfer request, checks every
// value strictly and forwards it with the direct upload, answering with a
// JSON result record. Both forward within the request: nothing is queued,
// retried or buffered on disk. Safe from many threads at once.
#pragma once

#include <string_view>

#include "http/routes.h"

namespace agent::http {

// Return codes of the upload checks.
inline constexpr int64_t kRetOk = 0;
inline constexpr int64_t kRetErrorData = 110101;
inline constexpr int64_t kRetInvalidFormat = 110102;
inline constexpr int64_t kRetNoMetricOrEndpoint = 110103;
inline constexpr int64_t kRetBadEndpoint = 110110;
inline constexpr int64_t kRetBadMetric = 110111;
inline constexpr int64_t kRetBadTimestamp = 110112;
inline constexpr int64_t kRetBadTags = 110113;

Answer UpdateAnswer(std::string_view body);
Answer UploadAnswer(std::string_view body);

}  // namespace agent::http
