/*
 * Walks a JSON document and a protobuf message side by side, using reflection so that one decoder
 * serves several message types. DecodeInto matches the keys of an object to fields, DecodeField
 * stores scalars and calls DecodeInto again for nested messages and array elements. The `first`
 * slot is handed down through the whole walk and Note fills it once; as PushJson keeps keys in the
 * order they were sent, that is the earliest mismatch in the body.
 */
#include "http/push_decode.h"

#include <google/protobuf/descriptor.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/utf8.h"

namespace agent::http {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Folds A-Z only; other bytes, those of multi-byte characters included, must be equal.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  // The exact pass runs over all fields before the folded one; in a single pass, a field declared
  // earlier that differs only in case would take the key.
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->name() == key) return d->field(i);
  }
  for (int i = 0; i < d->field_count(); ++i) {
    if (AsciiEqualFold(d->field(i)->name(), key)) return d->field(i);
  }
  return nullptr;
}

// These cases mirror the types DecodeField can store. A field of another scalar type needs a case
// in both; until then a non-null value for it is noted as a mismatch.
const char* WantedType(const FieldDescriptor* f) {
  if (f->is_repeated()) return "array";
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return "string";
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return "float64";
    case FieldDescriptor::CPPTYPE_INT64:
      return "int64";
    default:
      return "object";
  }
}

void Note(std::optional<DecodeProblem>* first, const Descriptor* owner, const FieldDescriptor* f,
          const PushJson& v) {
  if (first->has_value()) return;
  DecodeProblem p;
  p.got = v.type();
  if (f != nullptr) {
    p.field = std::string(f->name());
    p.text = std::string("cannot decode ") + v.type_name() + " into field " +
             std::string(owner->name()) + "." + p.field + " of type " + WantedType(f);
  } else {
    p.text = std::string("cannot decode ") + v.type_name() + " into " + std::string(owner->name());
  }
  *first = std::move(p);
}

// An integer that fits int64, as a JSON number without fraction or exponent.
std::optional<int64_t> AsInt64(const PushJson& v) {
  // The parser stores non-negative integers as unsigned, so -5 returns here and 5 takes the branch
  // below. The library counts unsigned values as integers too, hence the second test: without it
  // 18446744073709551615 would wrap to -1.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 is the largest value accepted; one more gives nullopt and so a mismatch.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}

void DecodeField(const PushJson& v, Message* m, const FieldDescriptor* f,
                 std::optional<DecodeProblem>* first) {
  // Leaves before MutableMessage is reached, so a null message field also stays unset.
  if (v.is_null()) return;
  const Reflection* r = m->GetReflection();
  const Descriptor* owner = m->GetDescriptor();
  if (f->is_repeated()) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !v.is_array()) {
      Note(first, owner, f, v);
      return;
    }
    // The element is added before it is decoded, so it keeps its place even if it is null or of
    // the wrong type: [{}, null, 3] gives three elements and notes the 3.
    for (const auto& e : v) DecodeInto(e, r->AddMessage(m, f), first);
    return;
  }
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      if (v.is_string()) {
        r->SetString(m, f, v.get<std::string>());
        return;
      }
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // Integers are numbers as well: 3 is stored as 3.0.
      if (v.is_number() && std::isfinite(v.get<double>())) {
        r->SetDouble(m, f, v.get<double>());
        return;
      }
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      if (auto i = AsInt64(v)) {
        r->SetInt64(m, f, *i);
        return;
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      DecodeInto(v, r->MutableMessage(m, f), first);
      return;
    default:
      break;
  }
  Note(first, owner, f, v);
}

}  // namespace

std::optional<PushJson> ParsePushBody(std::string_view body, DecodeProblem* problem) {
  std::string text(body);
  // The parser throws on ill-formed UTF-8, so without the repair one bad byte in a tag would cost
  // the whole body.
  utf8::Repair(&text);
  try {
    return PushJson::parse(text);
  } catch (const PushJson::exception& e) {
    problem->syntax = true;
    problem->field.clear();
    problem->text = e.what();
    return std::nullopt;
  }
}

void DecodeInto(const PushJson& doc, Message* msg, std::optional<DecodeProblem>* first) {
  if (doc.is_null()) return;
  const Descriptor* d = msg->GetDescriptor();
  if (!doc.is_object()) {
    Note(first, d, nullptr, doc);
    return;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const FieldDescriptor* f = FindField(d, it.key());
    // Keys that differ only in case can name the same field: after "Value": 1, "value": 2 the
    // field holds 2, while arrays for a repeated field are appended.
    if (f != nullptr) DecodeField(it.value(), msg, f, first);
  }
}

std::optional<DecodeProblem> DecodeMessage(const PushJson& doc, Message* msg) {
  std::optional<DecodeProblem> first;
  DecodeInto(doc, msg, &first);
  return first;
}

bool IsStringInValue(const DecodeProblem& p) {
  // The field is compared by its name in the message, not by the key sent, so a body that writes
  // "value" matches too. A bare string as an array element, as in ["x"], has an empty field and
  // does not match.
  return !p.syntax && p.field == "Value" && p.got == PushJson::value_t::string;
}

}  // namespace agent::http
