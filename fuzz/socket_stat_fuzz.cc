// Fuzz target for the parse of the socket-state pipeline's output
// (ParseSocketStatSummary): each input is what the "ss -tan|awk" pipeline
// printed. The summary must hold exactly the three states, each with the
// second word of the last line that starts with it (0 when that word is no
// number or missing), compared with a line and word split of this file's
// own.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_fields.h"
#include "funcs/socket_stat_parse.h"
#include "fuzz_support.h"

namespace agent::funcs {
namespace {

using fuzz::Hex;

bool SameDouble(double a, double b) { return a == b || (a != a && b != b); }

using fuzz::Lines;

// The second word of `line` (words split at ASCII white space), if any.
std::optional<std::string_view> SecondWord(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = line.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::nullopt;
  b = line.find_first_of(kSpace, b);
  if (b == std::string_view::npos) return std::nullopt;
  b = line.find_first_not_of(kSpace, b);
  if (b == std::string_view::npos) return std::nullopt;
  return line.substr(b, line.find_first_of(kSpace, b) - b);
}

}  // namespace
}  // namespace agent::funcs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::funcs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SocketSummary got = ParseSocketStatSummary(text);
  FUZZ_CHECK(got.size() == std::size(kSocketStates), Hex(text));
  std::map<std::string_view, double> want;
  for (std::string_view state : kSocketStates) want[state] = 0;
  for (std::string_view line : Lines(text)) {
    for (std::string_view state : kSocketStates) {
      if (line.substr(0, state.size()) != state) continue;
      std::optional<std::string_view> count = SecondWord(line);
      std::optional<double> v = count ? agent::common::ParseDouble(*count) : std::nullopt;
      want[state] = v.value_or(0);
      break;
    }
  }
  for (const auto& [state, value] : want) {
    auto it = got.find(state);
    FUZZ_CHECK(it != got.end(), std::string(state));
    FUZZ_CHECK(SameDouble(it->second, value), std::string(state) + " in " + Hex(text));
  }
  return 0;
}
