/*
 * Checks and repairs UTF-8 text. FirstInvalid steps over ASCII itself and gives other bytes to
 * DecodeSequence, which returns a sequence's length or 0. Valid asks whether that walk reaches the
 * end; Repair keeps the prefix it covered and rebuilds the rest.
 */
#include "common/utf8.h"

namespace agent::utf8 {

// Needs i < s.size(). ASCII also yields 0, so callers handle bytes below 0x80 first; *cp is
// written only on success.
int DecodeSequence(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only encode values below 0x80, which is overlong.
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
    *cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Overlong forms and surrogates: E0 80 80 gives 0, ED A0 80 gives 0xD800.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                 (b(i + 3) & 0x3Fu);
    // F4 90 80 80 gives 0x110000, just past the last code point.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

namespace {

// Index of the first byte that is not part of valid UTF-8, or s.size().
size_t FirstInvalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    int n = DecodeSequence(s, i, &cp);
    if (n == 0) return i;
    i += static_cast<size_t>(n);
  }
  return i;
}

}  // namespace

bool Valid(std::string_view s) { return FirstInvalid(s) == s.size(); }

bool Repair(std::string* s) {
  size_t i = FirstInvalid(*s);
  if (i == s->size()) return false;
  std::string out(s->data(), i);
  out.reserve(s->size() + 8);
  while (i < s->size()) {
    const unsigned char c = static_cast<unsigned char>((*s)[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t cp;
    int n = DecodeSequence(*s, i, &cp);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // One byte only, so a good character after a cut sequence survives: E2 82 41 becomes two
      // U+FFFD and "A".
      ++i;
    } else {
      out.append(*s, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  s->swap(out);
  return true;
}

}  // namespace agent::utf8
