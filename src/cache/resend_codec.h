// The line format of the resend files: one JSON object per metric value,
// keys in field order with default-valued fields left out. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "message/metric_value.h"

namespace agent::cache {

// Appends the JSON line of `v` and its line feed to `out`. A value that is
// not a finite number has no JSON form: only the line feed is appended. A
// non-empty `session_id` (the id the value's batch was sent with) is the
// line's last key, "SessionId"; readers that do not know it ignore it.
void AppendResendLine(const MetricValue& v, std::string* out);
void AppendResendLine(const MetricValue& v, std::string* out, std::string_view session_id);

// Decodes one line (without its line feed) into `out`, which must be clear.
// Keys match fields regardless of letter case; unknown keys are ignored;
// null leaves a field at its default; each byte of a string that is not
// part of valid UTF-8 reads as U+FFFD. With `session_id`, the line's
// "SessionId" (a string; empty when absent or null) is put there.
absl::Status ParseResendLine(std::string_view line, MetricValue* out);
absl::Status ParseResendLine(std::string_view line, MetricValue* out, std::string* session_id);

// The resend lines' numbers and strings: json::AppendNumber and the
// HTML-safe json::AppendString of the common JSON layer.
void AppendJsonNumber(double value, std::string* out);
void AppendJsonString(std::string_view s, std::string* out);

}  // namespace agent::cache
