// Fuzz target for the parse of "ps aux" output (getProcessBytes,
// SelectPsAuxPids). The input's first line holds the monitored names,
// separated by '|' (an empty name included); the rest is the "ps aux"
// output. The lines found must be exactly those holding the name, views
// into the output in order, and the ids must be those a word split of this
// file's own reads from the second word of lines of at least four words,
// each once, in order of names then lines.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/ps_aux_parse.h"
#include "fuzz_support.h"

namespace agent::funcs {
namespace {

using fuzz::Hex;

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The lines of `out` (split at '\n'; no line after a final '\n').
std::vector<std::string_view> Lines(std::string_view out) {
  std::vector<std::string_view> lines = Split(out, '\n');
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// The first four words, split at runs of ' ' and '\t' only, as "ps aux"
// columns are.
std::vector<std::string_view> Columns(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = line.find_first_not_of(" \t");
  while (i != std::string_view::npos && out.size() < 4) {
    size_t e = std::min(line.find_first_of(" \t", i), line.size());
    out.push_back(line.substr(i, e - i));
    i = line.find_first_not_of(" \t", e);
  }
  return out;
}

void CheckProcessBytes(std::string_view out, std::string_view name) {
  std::vector<std::string_view> got = getProcessBytes(out, name);
  std::vector<std::string_view> want;
  for (std::string_view line : Lines(out)) {
    if (line.find(name) != std::string_view::npos) want.push_back(line);
  }
  FUZZ_CHECK(got.size() == want.size(), Hex(name) + " in " + Hex(out));
  for (size_t i = 0; i < got.size(); ++i) {
    // The same line: the same place in the output, not only the same text.
    FUZZ_CHECK(got[i].data() == want[i].data() && got[i].size() == want[i].size(), Hex(want[i]));
  }
}

}  // namespace
}  // namespace agent::funcs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::funcs;
  agent::fuzz::TrimLogs();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view names = input.substr(0, nl);
  const std::string_view out = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  std::vector<telvar3::MonitorProcess> entries;
  for (std::string_view name : Split(names, '|')) {
    if (entries.size() == 8) break;
    CheckProcessBytes(out, name);
    telvar3::MonitorProcess& e = entries.emplace_back();
    e.set_processname(std::string(name));
    e.set_processtype(1);
  }

  std::vector<int32_t> want;
  std::set<int32_t> seen;
  for (const auto& e : entries) {
    for (std::string_view line : Lines(out)) {
      if (line.find(e.processname()) == std::string_view::npos) continue;
      std::vector<std::string_view> cols = Columns(line);
      if (cols.size() < 4) continue;
      int32_t pid = 0;
      const std::string_view f = cols[1];
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), pid);
      if (ec != std::errc() || end != f.data() + f.size()) continue;
      if (seen.insert(pid).second) want.push_back(pid);
    }
  }
  std::vector<int32_t> got = SelectPsAuxPids(out, entries);
  FUZZ_CHECK(got == want, Hex(input));
  return 0;
}
