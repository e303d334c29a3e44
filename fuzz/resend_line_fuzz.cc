// Fuzz target for the resend line decoder: cache::ParseResendLine on
// arbitrary bytes. A line that decodes must hold valid UTF-8 strings, and
// its value written again with AppendResendLine must decode to the same
// value and write the same line.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/resend_codec.h"
#include "common/utf8.h"
#include "fuzz_support.h"

namespace agent::cache {
namespace {

using fuzz::Hex;

std::string Describe(const MetricValue& v) { return Hex(v.ShortDebugString()); }

// Field by field; -0 and 0 are the same value (a zero value is left out).
bool SameValue(const MetricValue& a, const MetricValue& b) {
  return a.metric() == b.metric() && a.endpoint() == b.endpoint() && a.tags() == b.tags() &&
         a.value() == b.value() && a.timestamp() == b.timestamp() &&
         a.metrictype() == b.metrictype() && a.frequency() == b.frequency();
}

}  // namespace
}  // namespace agent::cache

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::cache;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  agent::MetricValue v;
  if (!ParseResendLine(line, &v).ok()) return 0;
  for (const std::string* s : {&v.metric(), &v.endpoint(), &v.tags(), &v.metrictype()}) {
    FUZZ_CHECK(agent::utf8::Valid(*s), Hex(line));
  }
  std::string out;
  AppendResendLine(v, &out);
  FUZZ_CHECK(!out.empty() && out.back() == '\n', Hex(line));
  if (!std::isfinite(v.value())) {
    FUZZ_CHECK(out == "\n", Hex(line));
    return 0;
  }
  FUZZ_CHECK(out.find('\n') == out.size() - 1, Hex(out));
  out.pop_back();
  agent::MetricValue back;
  auto st = ParseResendLine(out, &back);
  FUZZ_CHECK(st.ok(), std::string(st.message()) + ": " + Hex(out));
  FUZZ_CHECK(SameValue(v, back),
             "read " + Describe(v) + ", wrote " + Hex(out) + ", read back " + Describe(back));
  std::string again;
  AppendResendLine(back, &again);
  FUZZ_CHECK(again == out + "\n", Hex(out) + " then " + Hex(again));
  return 0;
}
