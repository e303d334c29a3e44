// The one JSON text layer of the agent: string literals, numbers and whole
// documents written the same way by every writer (wire renderings, resend
// lines, the metric catalogue, the CPU cache, the configuration and the
// answers shown in logs). Strings: quote and backslash escaped, \n \r \t as
// two-character escapes, every other control character as \u00XX, bytes
// that are not valid UTF-8 as \ufffd, U+2028 and U+2029 escaped, and (the
// HTML-safe form, on by default) <, > and & as \u003c, \u003e, \u0026.
// Numbers: the shortest decimal that reads back to the same value, in
// exponent form only below 1e-6 and from 1e21 on ("1e-7", "1e+21").
// Pure functions; safe from any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent::json {

void AppendString(std::string_view s, std::string* out, bool html = true);

// False, with nothing appended, for a NaN or an infinity (no JSON form).
bool AppendNumber(double v, std::string* out);
// The shortest form for the float type (a float field read back as float).
bool AppendNumber(float v, std::string* out);

void AppendInt(int64_t v, std::string* out);
void AppendUint(uint64_t v, std::string* out);

// A whole document from nlohmann values, compact, object members in their
// stored order, strings and numbers as above; a non-finite number is null.
template <typename BasicJson>
void AppendDocument(const BasicJson& v, std::string* out, bool html = true) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out->append("null");
      return;
    case T::boolean:
      out->append(v.template get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      AppendInt(v.template get<int64_t>(), out);
      return;
    case T::number_unsigned:
      AppendUint(v.template get<uint64_t>(), out);
      return;
    case T::number_float:
      if (!AppendNumber(v.template get<double>(), out)) out->append("null");
      return;
    case T::string:
      AppendString(v.template get_ref<const std::string&>(), out, html);
      return;
    case T::binary:
      out->append("null");
      return;
    case T::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        AppendDocument(e, out, html);
      }
      out->push_back(']');
      return;
    }
    case T::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        AppendString(it.key(), out, html);
        out->push_back(':');
        AppendDocument(it.value(), out, html);
      }
      out->push_back('}');
      return;
    }
  }
}

template <typename BasicJson>
std::string Dump(const BasicJson& v, bool html = true) {
  std::string out;
  AppendDocument(v, &out, html);
  return out;
}

}  // namespace agent::json
