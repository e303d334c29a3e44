/*
 * Reads the three load averages from the start of the kernel's text, ignoring the words after
 * them; the first missing or malformed word ends the parse with an error instead of a partly
 * filled record.
 */
#include "toolkits/sys/loadavg.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "common/file/file.h"
#include "common/text_fields.h"
#include "toolkits/sys/paths.h"

namespace agent::sys {

absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text) {
  std::vector<std::string_view> words;
  common::SplitFields(common::TrimSpace(text), words);
  double* out[3];
  Loadavg l;
  // Targets in word order: "0.52 0.58 0.59 1/467 12345" stores 0.52, 0.58 and 0.59.
  out[0] = &l.Avg1min;
  out[1] = &l.Avg5min;
  out[2] = &l.Avg15min;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= words.size()) {
      return absl::InvalidArgumentError("loadavg has " + std::to_string(words.size()) +
                                        " words, want at least 3");
    }
    auto v = common::ParseDouble(words[i]);
    if (!v) {
      return absl::InvalidArgumentError("parse load average \"" + std::string(words[i]) +
                                        "\" failed");
    }
    *out[i] = *v;
  }
  return l;
}

absl::StatusOr<Loadavg> LoadAvg() {
  auto text = file::ToString(ProcPath("loadavg"));
  if (!text.ok()) return text.status();
  return ParseLoadAvg(*text);
}

}  // namespace agent::sys
