// Fuzz target for the resend line encoder: a metric value made of arbitrary
// strings and numbers (any bit pattern of the double) is written with
// cache::AppendResendLine and read back with ParseResendLine. Strings that
// are valid UTF-8 and every finite number must come back unchanged;
// invalid bytes come back as U+FFFD. AppendJsonNumber alone must give the
// shortest form that reads back as the same double.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/resend_codec.h"
#include "common/utf8.h"
#include "fuzz_support.h"

namespace agent::cache {
namespace {

using fuzz::Hex;

std::string Repaired(std::string s) {
  utf8::Repair(&s);
  return s;
}

void CheckNumber(double d) {
  if (!std::isfinite(d)) return;
  std::string text;
  AppendJsonNumber(d, &text);
  // strtod reads every form JSON allows.
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size(), text);
  FUZZ_CHECK(back == d, text);
  FUZZ_CHECK(text.find_first_of("nN") == std::string::npos, text);
  // Exponent form only below 1e-6 or from 1e21 on.
  const double mag = std::fabs(d);
  const bool exponent = text.find('e') != std::string::npos;
  if (d != 0) FUZZ_CHECK(exponent == (mag < 1e-6 || mag >= 1e21), text);
  if (d == 0) FUZZ_CHECK(text == "0" || text == "-0", text);
}

}  // namespace
}  // namespace agent::cache

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::cache;
  FuzzedDataProvider in(data, size);
  agent::MetricValue v;
  v.set_value(in.ConsumeFloatingPoint<double>());
  uint64_t bits = in.ConsumeIntegral<uint64_t>();
  double raw;
  std::memcpy(&raw, &bits, sizeof raw);
  if (in.ConsumeBool()) v.set_value(raw);
  v.set_timestamp(in.ConsumeIntegral<int64_t>());
  v.set_frequency(in.ConsumeIntegral<int64_t>());
  v.set_metric(in.ConsumeRandomLengthString(256));
  v.set_endpoint(in.ConsumeRandomLengthString(64));
  v.set_metrictype(in.ConsumeRandomLengthString(32));
  v.set_tags(in.ConsumeRemainingBytesAsString());

  CheckNumber(v.value());
  CheckNumber(raw);

  std::string line;
  AppendResendLine(v, &line);
  FUZZ_CHECK(!line.empty() && line.back() == '\n', Hex(line));
  if (!std::isfinite(v.value())) {
    FUZZ_CHECK(line == "\n", Hex(line));
    return 0;
  }
  FUZZ_CHECK(line.find('\n') == line.size() - 1, Hex(line));
  FUZZ_CHECK(agent::utf8::Valid(line), Hex(line));
  line.pop_back();
  agent::MetricValue back;
  auto st = ParseResendLine(line, &back);
  FUZZ_CHECK(st.ok(), std::string(st.message()) + ": " + Hex(line));
  FUZZ_CHECK(back.metric() == Repaired(v.metric()), Hex(line));
  FUZZ_CHECK(back.endpoint() == Repaired(v.endpoint()), Hex(line));
  FUZZ_CHECK(back.tags() == Repaired(v.tags()), Hex(line));
  FUZZ_CHECK(back.metrictype() == Repaired(v.metrictype()), Hex(line));
  FUZZ_CHECK(back.value() == v.value(), Hex(line));
  FUZZ_CHECK(back.timestamp() == v.timestamp(), Hex(line));
  FUZZ_CHECK(back.frequency() == v.frequency(), Hex(line));
  return 0;
}
