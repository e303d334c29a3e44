/*
 * Reduces "<state> <count>" lines to a map with a fixed set of keys.
 */
#include "funcs/socket_stat_parse.h"

#include <optional>
#include <vector>

#include "common/file/file.h"
#include "common/text_fields.h"

namespace agent::funcs {

SocketSummary ParseSocketStatSummary(std::string_view out) {
  SocketSummary summary;
  // Seeding each state keeps the find() below, and the unchecked lookup in
  // SocketStatSummaryMetrics, from meeting a missing key. The line "ESTAB 12" alone gives 12, 0,
  // 0.
  for (std::string_view state : kSocketStates) summary.emplace(state, 0);
  std::vector<std::string_view> words;
  file::LineReader lines(out);
  while (auto line = lines.ReadLine()) {
    for (std::string_view state : kSocketStates) {
      if (line->substr(0, state.size()) != state) continue;
      common::SplitFields(*line, words);
      auto v = words.size() >= 2 ? common::ParseDouble(words[1]) : std::nullopt;
      summary.find(state)->second = v.value_or(0);
      break;
    }
  }
  return summary;
}

}  // namespace agent::funcs
