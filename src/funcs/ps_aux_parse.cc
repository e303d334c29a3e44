/*
 * Picks process ids out of "ps aux" text in two steps: getProcessBytes filters the lines by name,
 * then SelectPsAuxPids cuts the id from each line kept. All the views point into the caller's
 * text, which must outlive them.
 */
#include "funcs/ps_aux_parse.h"

#include <charconv>
#include <set>
#include <string>

#include "zorvik/log/logger.h"

namespace agent::funcs {

std::vector<std::string_view> getProcessBytes(std::string_view out, std::string_view name) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // The last line may lack its newline: the whole rest is then removed, which ends the loop.
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (line.find(name) != std::string_view::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<int32_t> SelectPsAuxPids(std::string_view ps_out,
                                     const std::vector<telvar3::MonitorProcess>& entries) {
  std::vector<int32_t> pids;
  std::set<int32_t> taken;
  for (const auto& entry : entries) {
    for (std::string_view line : getProcessBytes(ps_out, entry.processname())) {
      std::vector<std::string_view> fields;
      size_t i = 0;
      // Four fields are enough: "root 812 0.0 0.1 ..." stops at 0.1 and the id is fields[1], 812.
      while (i < line.size() && fields.size() < 4) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
      }
      if (fields.size() < 4) continue;
      int32_t pid = 0;
      const std::string_view f = fields[1];
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), pid);
      // from_chars accepts a leading number, so "12a" gives 12 without an error; the end check
      // rejects it. An id too large for int32_t sets ec.
      if (ec != std::errc() || end != f.data() + f.size()) {
        ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:",
              "strconv.Atoi: parsing \"" + std::string(f) + "\": invalid syntax");
        continue;
      }
      if (taken.insert(pid).second) pids.push_back(pid);
    }
  }
  return pids;
}

}  // namespace agent::funcs
