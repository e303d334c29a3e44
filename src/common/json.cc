/*
 * Appends JSON strings and numbers to a caller's buffer without building any tree. Strings are
 * copied in runs of unchanged bytes, with a lookup table picking out the bytes that need a closer
 * look. Numbers go through std::to_chars, which ignores the locale.
 */
#include "common/json.h"

#include <cmath>

#include "common/utf8.h"

namespace agent::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 for bytes a string cannot carry as they are: control characters, quote,
// backslash, every non-ASCII byte (checked on the slow path) and, in the
// HTML-safe table, <, > and &.
struct EscapeTable {
  bool special[256];
  // Evaluated at compile time, so both tables are constants and the string loop costs one lookup
  // per byte.
  constexpr explicit EscapeTable(bool html) : special() {
    for (int c = 0; c < 256; ++c) {
      special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' ||
                   (html && (c == '<' || c == '>' || c == '&'));
    }
  }
};
constexpr EscapeTable kHtml(true);
constexpr EscapeTable kPlain(false);

void AppendUnicodeEscape(uint32_t u, std::string* out) {
  char buf[6] = {
      '\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
  out->append(buf, 6);
}

// Kept generic so that a float is written with its own shortest digits: 0.1f gives 0.1, whereas
// widening it to double first would give 0.10000000149011612.
template <typename F>
bool AppendShortest(F v, std::string* out) {
  // JSON has no form for NaN or infinity; `out` is left untouched.
  if (!std::isfinite(v)) return false;
  char buf[64];
  const F a = std::fabs(v);
  const bool exp_form = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  auto r = std::to_chars(buf, buf + sizeof(buf), v,
                         exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
  return true;
}

}  // namespace

void AppendString(std::string_view s, std::string* out, bool html) {
  const EscapeTable& table = html ? kHtml : kPlain;
  out->push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!table.special[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      const int n = utf8::DecodeSequence(s, i, &cp);
      // Valid UTF-8 stays in the pending run. U+2028 and U+2029 are legal in JSON but count as
      // line ends in JavaScript, so they are escaped.
      if (n > 0 && cp != 0x2028 && cp != 0x2029) {
        i += static_cast<size_t>(n);
        continue;
      }
      out->append(s.data() + run, i - run);
      // Only one byte is given up per invalid sequence, so two stray 0xff bytes yield two
      // replacement escapes and decoding resumes at the very next byte.
      if (n == 0) {
        out->append("\\ufffd");
        i += 1;
      } else {
        AppendUnicodeEscape(cp, out);
        i += static_cast<size_t>(n);
      }
      run = i;
      continue;
    }
    out->append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        AppendUnicodeEscape(c, out);
        break;
    }
    ++i;
    run = i;
  }
  // Flushes the tail after the last escape, which is the whole text when nothing was escaped.
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

bool AppendNumber(double v, std::string* out) { return AppendShortest(v, out); }
bool AppendNumber(float v, std::string* out) { return AppendShortest(v, out); }

void AppendInt(int64_t v, std::string* out) {
  // The longest 64-bit value, sign included, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr);
}

void AppendUint(uint64_t v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr);
}

}  // namespace agent::json
