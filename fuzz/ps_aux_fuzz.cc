// Fuzz target for the "ps aux" selection of the process CPU cache
// (SelectPsAuxPids over rows of the process table). The input's first line
// holds the monitored names, separated by '|' (an empty name included);
// each further line is one row, "<user>\t<command>", its id the line's
// number. The ids must be those of the rows whose user or command holds a
// name, each once, in order of names then rows, by this file's own reading.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/ps_aux_parse.h"
#include "fuzz_support.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::fuzz::Hex;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view names = input.substr(0, nl);
  const std::string_view out = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  std::vector<telvar3::MonitorProcess> entries;
  for (std::string_view name : Split(names, '|')) {
    if (entries.size() == 8) break;
    telvar3::MonitorProcess& e = entries.emplace_back();
    e.set_processname(std::string(name));
    e.set_processtype(1);
  }
  std::vector<agent::sys::PsAuxRow> rows;
  for (std::string_view line : agent::fuzz::Lines(out)) {
    const size_t tab = line.find('\t');
    agent::sys::PsAuxRow& r = rows.emplace_back();
    r.Pid = static_cast<int32_t>(rows.size());
    r.User = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) r.Command = std::string(line.substr(tab + 1));
  }

  std::vector<int32_t> want;
  std::set<int32_t> seen;
  for (const auto& e : entries) {
    for (const auto& r : rows) {
      const bool holds = r.User.find(e.processname()) != std::string::npos ||
                         r.Command.find(e.processname()) != std::string::npos;
      if (holds && seen.insert(r.Pid).second) want.push_back(r.Pid);
    }
  }
  FUZZ_CHECK(agent::funcs::SelectPsAuxPids(rows, entries) == want, Hex(input));
  return 0;
}
