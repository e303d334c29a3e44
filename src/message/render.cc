#include "message/render.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "absl/strings/escaping.h"

namespace agent::message {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(uint32_t cp, std::string* out) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(cp >> shift) & 0xF]);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(c, out); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(c, out);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Utf8SequenceLength(s, i, &cp);
    if (len == 0) {
      out->append("\\ufffd");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(cp, out);
      i += len;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
  out->push_back('"');
}

template <typename F>
bool AppendFloating(F v, std::string* out) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const F abs = std::fabs(v);
  const bool exponent =
      abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21));
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  if (exponent) {
    // "1e-07" -> "1e-7": a single-digit exponent keeps no leading zero.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out->append(text.substr(0, n - 2));
      out->push_back(text[n - 1]);
      return true;
    }
  }
  out->append(text);
  return true;
}

bool AppendMessage(const Message& msg, std::string* out);

bool AppendValue(const Message& msg, const Reflection* refl, const FieldDescriptor* f, int index,
                 std::string* out) {
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out->append(std::to_string(rep ? refl->GetRepeatedInt32(msg, f, index) : refl->GetInt32(msg, f)));
      return true;
    case FieldDescriptor::CPPTYPE_INT64:
      out->append(std::to_string(rep ? refl->GetRepeatedInt64(msg, f, index) : refl->GetInt64(msg, f)));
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
    case FieldDescriptor::CPPTYPE_ENUM:
      out->append(
          std::to_string(rep ? refl->GetRepeatedEnumValue(msg, f, index) : refl->GetEnumValue(msg, f)));
      return true;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? refl->GetRepeatedStringReference(msg, f, index, &scratch)
                                 : refl->GetStringReference(msg, f, &scratch);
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

bool HasTokenField(const Descriptor* d, std::set<const Descriptor*>* seen) {
  if (!seen->insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->name() == kTokenField) return true;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && HasTokenField(f->message_type(), seen)) {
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
        StripToken(refl->MutableMessage(msg, f));
      }
    }
  }
}

}  // namespace

bool AppendJson(const Message& msg, std::string* out) {
  const size_t mark = out->size();
  if (AppendMessage(msg, out)) return true;
  out->resize(mark);
  return false;
}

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
