/*
 * Turns one metric value into one line of JSON and back. Writing appends to the caller's string
 * and leaves out fields that are empty or zero; reading runs a single-pass parser over the line
 * that sets the fields it finds. The two halves depend on each other: a field left out on writing
 * comes back right only if the reader is handed a fresh value. The session id travels in the line
 * beside the value's own fields and goes to a separate string, or is skipped when the caller does
 * not ask for it.
 */
#include "cache/resend_codec.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/json.h"
#include "common/utf8.h"

namespace agent::cache {

void AppendJsonString(std::string_view s, std::string* out) { json::AppendString(s, out); }

void AppendJsonNumber(double value, std::string* out) { json::AppendNumber(value, out); }

// The empty id makes the three-argument form leave the "SessionId" key out.
void AppendResendLine(const MetricValue& v, std::string* out) { AppendResendLine(v, out, {}); }

void AppendResendLine(const MetricValue& v, std::string* out, std::string_view session_id) {
  // JSON has no notation for NaN or infinity, so such a value becomes an empty line. The call
  // still adds its newline, but ParseResendLine refuses the line, with "unexpected end of JSON
  // input".
  if (!std::isfinite(v.value())) {
    out->push_back('\n');
    return;
  }
  out->push_back('{');
  bool first = true;
  // Any field may be absent, so the comma is tied to the first key actually written and not to a
  // fixed one. A value with only a time stamp of 7 gives {"Timestamp":7}, and one with nothing set
  // gives {}, which the parser accepts.
  auto key = [&](std::string_view k) {
    if (!first) out->push_back(',');
    first = false;
    out->append(k);
  };
  if (!v.metric().empty()) {
    key("\"Metric\":");
    AppendJsonString(v.metric(), out);
  }
  if (!v.endpoint().empty()) {
    key("\"Endpoint\":");
    AppendJsonString(v.endpoint(), out);
  }
  if (!v.tags().empty()) {
    key("\"Tags\":");
    AppendJsonString(v.tags(), out);
  }
  // Negative zero compares equal to 0 and is left out too, so its sign does not survive the file.
  if (v.value() != 0) {
    key("\"Value\":");
    AppendJsonNumber(v.value(), out);
  }
  if (v.timestamp() != 0) {
    key("\"Timestamp\":");
    json::AppendInt(v.timestamp(), out);
  }
  if (!v.metrictype().empty()) {
    key("\"MetricType\":");
    AppendJsonString(v.metrictype(), out);
  }
  if (v.frequency() != 0) {
    key("\"Frequency\":");
    json::AppendInt(v.frequency(), out);
  }
  if (!session_id.empty()) {
    key("\"SessionId\":");
    AppendJsonString(session_id, out);
  }
  out->append("}\n");
}

namespace {

// The order matters: ReadField uses the enumerator as an index into its kNames table. A new field
// goes before kNone, at the same position in both.
enum class Field {
  kMetric,
  kEndpoint,
  kTags,
  kValue,
  kTimestamp,
  kMetricType,
  kFrequency,
  kSessionId,
  kNone
};

// Compares without regard to ASCII case. Setting bit 0x20 maps 'A' to 'a', but it also maps '[' to
// '{' and '@' to '`', hence the range check that lets only letters differ in that bit. Bytes from
// 0x80 up must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

// Keys match in any ASCII case, so "metric" and "METRIC" both name the Metric field. An unknown
// key gives kNone, and its value is then checked for syntax and dropped.
Field FieldOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"Metric", Field::kMetric},       {"Endpoint", Field::kEndpoint},
      {"Tags", Field::kTags},           {"Value", Field::kValue},
      {"Timestamp", Field::kTimestamp}, {"MetricType", Field::kMetricType},
      {"Frequency", Field::kFrequency}, {"SessionId", Field::kSessionId},
  };
  for (const auto& [name, f] : kFields) {
    if (EqualFoldAscii(key, name)) return f;
  }
  return Field::kNone;
}

// Reads one JSON object from a line it does not own; the text must outlive the parser. Reading
// moves pos_ forward over the line, so an object serves for one Parse call.
class Parser {
 public:
  // `session_id`: where the line's "SessionId" goes; null: an unknown key.
  Parser(std::string_view s, std::string* session_id) : s_(s), session_id_(session_id) {}

  // Sets fields of `out` as they are met and does not clear it first. After an error the fields
  // read before it stay set, so a caller must not use the value then. When a key is repeated the
  // later one wins, except that a later null leaves the earlier value of a metric field.
  absl::Status Parse(MetricValue* out) {
    SkipWs();
    if (AtEnd()) return absl::InvalidArgumentError("unexpected end of JSON input");
    if (s_[pos_] != '{') return Unexpected("looking for beginning of value");
    ++pos_;
    SkipWs();
    if (Peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        SkipWs();
        // After a comma this demands another key, which is what refuses a trailing comma as in
        // {"Value":1,}.
        if (Peek() != '"') return Unexpected("looking for beginning of object key string");
        std::string_view key;
        if (auto st = ReadString(&key); !st.ok()) return st;
        SkipWs();
        if (Peek() != ':') return Unexpected("after object key");
        ++pos_;
        SkipWs();
        // The key may be a view into scratch_, which reading the value can overwrite. FieldOf has
        // finished with it before ReadField starts; the key must not be used after this call.
        if (auto st = ReadField(FieldOf(key), out); !st.ok()) return st;
        SkipWs();
        char c = Peek();
        ++pos_;
        if (c == ',') continue;
        if (c == '}') break;
        // Steps back onto the offending character, so that Unexpected quotes it, or sees the end
        // of the line when nothing was left.
        --pos_;
        return Unexpected("after object key:value pair");
      }
    }
    // Trailing white space includes '\n', so a line may be passed with or without its newline.
    // Anything else after the object fails the line.
    SkipWs();
    if (!AtEnd()) return Unexpected("after top-level value");
    return absl::OkStatus();
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The '\0' for the end is no character the grammar accepts, so callers can compare without a
  // bounds check. A real NUL byte looks the same here; Unexpected tells the two apart with AtEnd.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  void SkipWs() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }
  absl::Status Unexpected(const char* context) const {
    if (AtEnd()) return absl::InvalidArgumentError("unexpected end of JSON input");
    std::string msg = "invalid character '";
    msg += s_[pos_];
    msg += "' ";
    msg += context;
    return absl::InvalidArgumentError(msg);
  }

  // Reads a string literal. Without escapes or bytes that are not UTF-8
  // `*out` points into the line, otherwise into scratch_.
  absl::Status ReadString(std::string_view* out) {
    ++pos_;  // opening quote
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        *out = s_.substr(start, pos_ - start);
        ++pos_;
        return absl::OkStatus();
      }
      if (c == '\\') break;
      // A raw control character must be escaped in JSON, so it is refused here and again in the
      // copying loop.
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) {
        uint32_t cp;
        int n = utf8::DecodeSequence(s_, pos_, &cp);
        if (n == 0) break;  // replaced on the copying path
        pos_ += n;
        continue;
      }
      ++pos_;
    }
    if (AtEnd()) return absl::InvalidArgumentError("unexpected end of JSON input");
    scratch_.assign(s_.data() + start, pos_ - start);
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        *out = scratch_;
        return absl::OkStatus();
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) {
        // Bytes that are not UTF-8 become U+FFFD, one for each byte.
        uint32_t cp;
        int n = utf8::DecodeSequence(s_, pos_, &cp);
        if (n == 0) {
          scratch_.append("\xEF\xBF\xBD");
          ++pos_;
        } else {
          scratch_.append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // A backslash as the last byte has no escape letter to read; leaving the loop reports the
      // end of input.
      if (pos_ + 1 >= s_.size()) break;
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          scratch_.push_back('"');
          break;
        case '\\':
          scratch_.push_back('\\');
          break;
        case '/':
          scratch_.push_back('/');
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return absl::InvalidArgumentError("invalid \\u escape in string literal");
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            size_t save = pos_;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                (pos_ += 2, Hex4(&lo)) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUtf8(cp);
          break;
        }
        default:
          // Back onto the letter after the backslash, for the error message to quote.
          --pos_;
          return Unexpected("in string escape code");
      }
    }
    return absl::InvalidArgumentError("unexpected end of JSON input");
  }

  // Moves pos_ and sets `cp` only when all four digits are valid; on failure both are as before.
  bool Hex4(uint32_t* cp) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= h - '0';
      else if (h >= 'a' && h <= 'f')
        v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        v |= h - 'A' + 10;
      else
        return false;
    }
    pos_ += 4;
    *cp = v;
    return true;
  }

  // Writes `cp` as one to four bytes of UTF-8; U+20AC, for example, becomes E2 82 AC. The caller
  // has already replaced lone surrogates, and a joined pair reaches at most 0x10FFFF, so four
  // bytes suffice.
  void AppendUtf8(uint32_t cp) {
    if (cp < 0x80) {
      scratch_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      scratch_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      scratch_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      scratch_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Scans a JSON number; `*integral` is false when it has a fraction or an
  // exponent.
  absl::Status ReadNumber(std::string_view* out, bool* integral) {
    size_t start = pos_;
    *integral = true;
    if (Peek() == '-') ++pos_;
    // A leading zero ends the integer part. In 012 the number read is 0, and the caller then fails
    // on the '1' where it expects a comma or a closing bracket.
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (Peek() == '.') {
      *integral = false;
      ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9'))
        return Unexpected("after decimal point in numeric literal");
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      *integral = false;
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Unexpected("in exponent of numeric literal");
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    *out = s_.substr(start, pos_ - start);
    return absl::OkStatus();
  }

  // Leaves pos_ in place on a mismatch. It does not look at what follows the word; in truex the
  // caller trips over the 'x'.
  bool ReadLiteral(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  absl::Status TypeError(const char* what, const char* field) const {
    return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") + what +
                                      " into Go struct field MetricValue." + field);
  }

  absl::Status ReadField(Field f, MetricValue* out) {
    static constexpr const char* kNames[] = {"Metric",    "Endpoint",   "Tags",      "Value",
                                             "Timestamp", "MetricType", "Frequency", "SessionId"};
    // Without a place for the id the key counts as unknown, so its value may have any shape but
    // must still be valid JSON.
    if (f == Field::kSessionId && session_id_ == nullptr) f = Field::kNone;
    if (f == Field::kNone) return SkipValue(0);
    // A null is accepted for every known field and leaves a metric field as it was, while it
    // clears the session id.
    if (Peek() == 'n') {
      if (!ReadLiteral("null")) return Unexpected("in literal null (expecting 'u')");
      if (f == Field::kSessionId) session_id_->clear();
      return absl::OkStatus();
    }
    const char* name = kNames[static_cast<int>(f)];
    switch (f) {
      case Field::kSessionId: {
        // Not an id: the value stands without one.
        if (Peek() != '"') {
          session_id_->clear();
          return SkipValue(0);
        }
        std::string_view v;
        if (auto st = ReadString(&v); !st.ok()) return st;
        session_id_->assign(v.data(), v.size());
        return absl::OkStatus();
      }
      case Field::kMetric:
      case Field::kEndpoint:
      case Field::kTags:
      case Field::kMetricType: {
        if (Peek() != '"') {
          // The value is scanned before the type error is returned, so that broken JSON is
          // reported as a syntax error and only a well-formed value of the wrong type as a type
          // error.
          if (auto st = SkipValue(0); !st.ok()) return st;
          return TypeError("non-string value", name);
        }
        std::string_view v;
        if (auto st = ReadString(&v); !st.ok()) return st;
        if (f == Field::kMetric)
          out->set_metric(v.data(), v.size());
        else if (f == Field::kEndpoint)
          out->set_endpoint(v.data(), v.size());
        else if (f == Field::kTags)
          out->set_tags(v.data(), v.size());
        else
          out->set_metrictype(v.data(), v.size());
        return absl::OkStatus();
      }
      case Field::kValue:
      case Field::kTimestamp:
      case Field::kFrequency: {
        if (Peek() != '-' && !(Peek() >= '0' && Peek() <= '9')) {
          if (auto st = SkipValue(0); !st.ok()) return st;
          return TypeError("non-number value", name);
        }
        std::string_view num;
        bool integral;
        if (auto st = ReadNumber(&num, &integral); !st.ok()) return st;
        const char* first = num.data();
        const char* last = num.data() + num.size();
        if (f == Field::kValue) {
          double d;
          auto r = std::from_chars(first, last, d);
          // A number too large for a double, such as 1e999, fails the line here, so no infinity
          // gets into the value.
          if (r.ec != std::errc() || r.ptr != last) return TypeError("number", name);
          out->set_value(d);
          return absl::OkStatus();
        }
        int64_t i;
        auto r = std::from_chars(first, last, i);
        // Integer fields take plain digits only: 1e3 and 5.0 are refused although their values are
        // whole, and so is 9223372036854775808, one more than int64_t holds.
        if (!integral || r.ec != std::errc() || r.ptr != last) {
          return TypeError(("number " + std::string(num)).c_str(), name);
        }
        if (f == Field::kTimestamp)
          out->set_timestamp(i);
        else
          out->set_frequency(i);
        return absl::OkStatus();
      }
      case Field::kNone:
        break;
    }
    return absl::OkStatus();
  }

  // Checks and passes over one value of any kind, calling itself for nested ones. The depth limit
  // bounds the stack a line can use: the outermost value has depth 0, so a value wrapped in 1001
  // arrays or objects is refused.
  absl::Status SkipValue(int depth) {
    if (depth > 1000) return absl::InvalidArgumentError("exceeded max depth");
    SkipWs();
    char c = Peek();
    if (c == '"') {
      std::string_view ignored;
      return ReadString(&ignored);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view ignored;
      bool integral;
      return ReadNumber(&ignored, &integral);
    }
    if (c == 't') return ReadLiteral("true") ? absl::OkStatus() : Unexpected("in literal true");
    if (c == 'f') return ReadLiteral("false") ? absl::OkStatus() : Unexpected("in literal false");
    if (c == 'n') return ReadLiteral("null") ? absl::OkStatus() : Unexpected("in literal null");
    if (c == '[' || c == '{') {
      char close = c == '[' ? ']' : '}';
      ++pos_;
      SkipWs();
      // Empty containers are settled before the loop, which can then insist on an element after
      // each comma and so refuses [1,].
      if (Peek() == close) {
        ++pos_;
        return absl::OkStatus();
      }
      for (;;) {
        SkipWs();
        if (close == '}') {
          if (Peek() != '"') return Unexpected("looking for beginning of object key string");
          std::string_view ignored;
          if (auto st = ReadString(&ignored); !st.ok()) return st;
          SkipWs();
          if (Peek() != ':') return Unexpected("after object key");
          ++pos_;
        }
        if (auto st = SkipValue(depth + 1); !st.ok()) return st;
        SkipWs();
        char d = Peek();
        if (d == ',') {
          ++pos_;
          continue;
        }
        if (d == close) {
          ++pos_;
          return absl::OkStatus();
        }
        return Unexpected(close == ']' ? "after array element" : "after object key:value pair");
      }
    }
    return Unexpected("looking for beginning of value");
  }

  std::string_view s_;
  std::string* const session_id_;
  size_t pos_ = 0;
  // Holds the unescaped text of the last string that needed copying; reused from one string to the
  // next to save allocations.
  std::string scratch_;
};

}  // namespace

absl::Status ParseResendLine(std::string_view line, MetricValue* out) {
  return Parser(line, nullptr).Parse(out);
}

absl::Status ParseResendLine(std::string_view line, MetricValue* out, std::string* session_id) {
  // Cleared up front so that a string reused from line to line does not carry the previous line's
  // id over to a line that has none.
  session_id->clear();
  return Parser(line, session_id).Parse(out);
}

}  // namespace agent::cache
