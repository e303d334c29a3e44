// Renderings of the wire messages used by logs and the resend buffer:
// JSON keyed by field names in field order with default-valued fields left
// out, and single-line protobuf text format. Pure functions; thread-safe.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace agent::message {

// {"Metric":"a","Value":1.5,...}: set fields in field-number order (proto3
// defaults are never set, so they are left out), nested messages as objects,
// repeated fields as arrays. Strings are escaped as encoding/json-style
// writers do (<, > and & as \u003c, \u003e, \u0026; invalid UTF-8 as
// \ufffd); bytes as standard base64; doubles in the shortest form that reads
// back to the same value, in exponent form only below 1e-6 and from 1e21 on.
// A message holding a NaN or an infinity has no JSON form: the result is "".
std::string ToJson(const google::protobuf::Message& msg);

// Appends the JSON form of `msg` to `out`; false (and `out` unchanged) when
// the message holds a non-finite number.
bool AppendJson(const google::protobuf::Message& msg, std::string* out);

// The shortest round-trip JSON number for `v` (finite only), as ToJson
// writes doubles.
std::string FormatDouble(double v);

// Protobuf text format on one line. Fields named "Token" are never written,
// at any depth.
std::string ToText(const google::protobuf::Message& msg);

}  // namespace agent::message
