/*
 * Renders any protobuf message through reflection, with no code per message type, either as
 * compact JSON or as one line of protobuf text. For JSON, one function writes the braces and field
 * names and another writes single values, calling each other for nested messages. A value that
 * cannot be written makes both return false up to the public entry, which cuts the partial output
 * off. The text side first removes every set field called Token, at any depth, from a copy; the
 * JSON side writes all set fields as they are. Nothing is kept between calls.
 */
#include "message/render.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "absl/strings/escaping.h"
#include "common/json.h"

namespace agent::message {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void AppendJsonString(std::string_view s, std::string* out) { json::AppendString(s, out); }

template <typename F>
bool AppendFloating(F v, std::string* out) {
  return json::AppendNumber(v, out);
}

bool AppendMessage(const Message& msg, std::string* out);

// Appends one value, without its name. `index` picks the element of a repeated field and is
// ignored for a singular one, where the caller passes -1. On false, `out` may already hold part of
// a nested message.
bool AppendValue(const Message& msg, const Reflection* refl, const FieldDescriptor* f, int index,
                 std::string* out) {
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out->append(
          std::to_string(rep ? refl->GetRepeatedInt32(msg, f, index) : refl->GetInt32(msg, f)));
      return true;
    // 64-bit integers are written as bare digits, not as the quoted strings of protobuf's own JSON
    // mapping. A reader that keeps numbers as doubles turns 9007199254740993 into
    // 9007199254740992.
    case FieldDescriptor::CPPTYPE_INT64:
      out->append(
          std::to_string(rep ? refl->GetRepeatedInt64(msg, f, index) : refl->GetInt64(msg, f)));
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      out->append(
          std::to_string(rep ? refl->GetRepeatedUInt32(msg, f, index) : refl->GetUInt32(msg, f)));
      return true;
    case FieldDescriptor::CPPTYPE_UINT64:
      out->append(
          std::to_string(rep ? refl->GetRepeatedUInt64(msg, f, index) : refl->GetUInt64(msg, f)));
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return AppendFloating(rep ? refl->GetRepeatedDouble(msg, f, index) : refl->GetDouble(msg, f),
                            out);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return AppendFloating(rep ? refl->GetRepeatedFloat(msg, f, index) : refl->GetFloat(msg, f),
                            out);
    case FieldDescriptor::CPPTYPE_BOOL:
      out->append((rep ? refl->GetRepeatedBool(msg, f, index) : refl->GetBool(msg, f)) ? "true"
                                                                                       : "false");
      return true;
    // Enums go out as their number, so a value without a name in the schema still renders.
    case FieldDescriptor::CPPTYPE_ENUM:
      out->append(std::to_string(rep ? refl->GetRepeatedEnumValue(msg, f, index)
                                     : refl->GetEnumValue(msg, f)));
      return true;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into `scratch`, which therefore has to live as long as
      // `s`.
      std::string scratch;
      const std::string& s = rep ? refl->GetRepeatedStringReference(msg, f, index, &scratch)
                                 : refl->GetStringReference(msg, f, &scratch);
      // Bytes need not be valid UTF-8, so they travel as base64: the two bytes "hi" become "aGk=".
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        AppendJsonString(absl::Base64Escape(s), out);
      } else {
        AppendJsonString(s, out);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendMessage(rep ? refl->GetRepeatedMessage(msg, f, index) : refl->GetMessage(msg, f),
                           out);
  }
  return false;
}

bool AppendMessage(const Message& msg, std::string* out) {
  const Reflection* refl = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);  // set fields only, in field-number order
  out->push_back('{');
  bool first = true;
  for (const FieldDescriptor* f : fields) {
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(f->name(), out);
    out->push_back(':');
    // A map field also counts as repeated and comes out as an array of entry objects.
    if (f->is_repeated()) {
      out->push_back('[');
      const int n = refl->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        if (i) out->push_back(',');
        if (!AppendValue(msg, refl, f, i, out)) return false;
      }
      out->push_back(']');
    } else if (!AppendValue(msg, refl, f, -1, out)) {
      return false;
    }
  }
  out->push_back('}');
  return true;
}

constexpr char kTokenField[] = "Token";

// Searches the type, not the values, so true means a Token could be set somewhere below. `seen`
// ends the recursion on types that contain themselves; false for a visited type is right, because
// a find there has already returned true through every caller.
bool HasTokenField(const Descriptor* d, std::set<const Descriptor*>* seen) {
  if (!seen->insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->name() == kTokenField) return true;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
        HasTokenField(f->message_type(), seen)) {
      return true;
    }
  }
  return false;
}

void StripToken(Message* msg) {
  const Reflection* refl = msg->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(*msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->name() == kTokenField) {
      refl->ClearField(msg, f);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(*msg, f); ++i) {
          StripToken(refl->MutableRepeatedMessage(msg, f, i));
        }
      } else {
        // Only set fields are listed, so this never creates an empty submessage.
        StripToken(refl->MutableMessage(msg, f));
      }
    }
  }
}

}  // namespace

// On failure `out` returns to its former length, keeping what the caller had in it.
bool AppendJson(const Message& msg, std::string* out) {
  const size_t mark = out->size();
  if (AppendMessage(msg, out)) return true;
  out->resize(mark);
  return false;
}

// Failure gives an empty string, distinct from the "{}" of a message with nothing set.
std::string ToJson(const Message& msg) {
  std::string out;
  AppendJson(msg, &out);
  return out;
}

std::string FormatDouble(double v) {
  std::string out;
  AppendFloating(v, &out);
  return out;
}

std::string ToText(const Message& msg) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  std::set<const Descriptor*> seen;
  if (HasTokenField(msg.GetDescriptor(), &seen)) {
    // The caller's message is const and stays whole; the copy is paid for only when the type can
    // hold a Token.
    std::unique_ptr<Message> copy(msg.New());
    copy->CopyFrom(msg);
    StripToken(copy.get());
    printer.PrintToString(*copy, &out);
  } else {
    printer.PrintToString(msg, &out);
  }
  // Single-line mode ends with a separating blank.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace agent::message
