// Fuzz target for the configuration decoder: config::ParseConfig on the
// bytes as they are and after the UTF-8 repair the loader applies first. A
// record that decodes must render (RenderConfigJson) to text that decodes
// again to a record rendering the same.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "config/config.h"
#include "fuzz_support.h"

namespace agent::config {
namespace {

using fuzz::Hex;

void CheckRoundTrip(std::string_view text) {
  absl::StatusOr<GlobalConfig> cfg = ParseConfig(text);
  if (!cfg.ok()) return;
  const std::string rendered = RenderConfigJson(*cfg);
  FUZZ_CHECK(utf8::Valid(rendered), Hex(rendered));
  FUZZ_CHECK(rendered.find_first_of("<>&") == std::string::npos, rendered);
  absl::StatusOr<GlobalConfig> again = ParseConfig(rendered);
  FUZZ_CHECK(again.ok(), std::string(again.status().message()) + " in " + rendered);
  // A limit.cpu out of the double range has no JSON form and renders as null.
  if (cfg->Limit && !std::isfinite(cfg->Limit->Cpu)) return;
  FUZZ_CHECK(RenderConfigJson(*again) == rendered,
             "first: " + rendered + "\nagain: " + RenderConfigJson(*again));
  FUZZ_CHECK(again->Transfer.Token.empty(), "token rendered: " + rendered);
}

}  // namespace
}  // namespace agent::config

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::fuzz::TrimLogs();
  std::string text(reinterpret_cast<const char*>(data), size);
  agent::config::CheckRoundTrip(text);
  if (agent::utf8::Repair(&text)) {
    FUZZ_CHECK(agent::utf8::Valid(text), agent::fuzz::Hex(text));
    agent::config::CheckRoundTrip(text);
  }
  return 0;
}
