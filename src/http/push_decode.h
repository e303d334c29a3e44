// Decoding of the bodies pushed to "/api/update" and "/api/upload" into the
// wire messages, with the rules callers rely on: object keys name fields
// without regard to case (an exact match first), keys that name no field
// are ignored, null leaves a field as it is, and a value of the wrong JSON
// type is a mismatch. Decoding goes on after a mismatch; the first one in
// document order is reported. Pure functions, safe from any thread.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace agent::http {

using PushJson = nlohmann::ordered_json;

struct DecodeProblem {
  bool syntax = false;  // not JSON at all
  std::string field;    // the field a mismatched value was meant for; "" at the top
  PushJson::value_t got = PushJson::value_t::null;  // JSON type of that value
  std::string text;                                 // for the log
};

// Parses a pushed body. Bytes that are not UTF-8 read as U+FFFD.
std::optional<PushJson> ParsePushBody(std::string_view body, DecodeProblem* problem);

// Decodes `doc` (an object, or null for nothing) into `msg`, noting the
// first problem in `*first` unless one is noted already.
void DecodeInto(const PushJson& doc, google::protobuf::Message* msg,
                std::optional<DecodeProblem>* first);

// Decodes `doc`, which must be an array (or null), appending one element per
// array element (a null element gives an empty message).
template <typename Msg>
std::optional<DecodeProblem> DecodeArray(const PushJson& doc,
                                         google::protobuf::RepeatedPtrField<Msg>* out) {
  std::optional<DecodeProblem> first;
  if (doc.is_null()) return first;
  if (!doc.is_array()) {
    first = DecodeProblem{false, "", doc.type(),
                          std::string("cannot decode ") + doc.type_name() + " into an array of " +
                              std::string(Msg::descriptor()->name())};
    return first;
  }
  out->Reserve(static_cast<int>(doc.size()));
  for (const auto& e : doc) DecodeInto(e, out->Add(), &first);
  return first;
}

// Decodes `doc` into `msg`, which must then be an object (or null).
std::optional<DecodeProblem> DecodeMessage(const PushJson& doc, google::protobuf::Message* msg);

// True when the problem is a JSON string met where the "Value" field wants a
// number: the body may carry text values.
bool IsStringInValue(const DecodeProblem& p);

}  // namespace agent::http
