// Renderings of the wire messages used by logs and the resend buffer:
// JSON keyed by field names in field order with default-valued fields left
// out, and single-line protobuf text format. Pure functions; thread-safe.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace agent::message {

// {"Metric":"a","Value":1.5,...}: fields in number order, defaults omitted.
std::string ToJson(const google::protobuf::Message& msg);

// Protobuf text format on one line. Fields named "Token" are never written.
std::string ToText(const google::protobuf::Message& msg);

}  // namespace agent::message
