/*
 * Picks seven values out of the kernel's memory table by key and derives the used swap from two of
 * them; lines it cannot use are skipped, not reported.
 */
#include "toolkits/sys/meminfo.h"

#include <vector>

#include "common/file/file.h"
#include "common/text_fields.h"
#include "toolkits/sys/paths.h"

namespace agent::sys {
namespace {

// The wanted keys, colon included, and where each one is stored.
uint64_t* WantedField(Mem& m, std::string_view key) {
  if (key == "Buffers:") return &m.Buffers;
  if (key == "Cached:") return &m.Cached;
  if (key == "MemTotal:") return &m.MemTotal;
  if (key == "MemFree:") return &m.MemFree;
  if (key == "MemAvailable:") return &m.MemAvailable;
  if (key == "SwapTotal:") return &m.SwapTotal;
  if (key == "SwapFree:") return &m.SwapFree;
  return nullptr;
}

}  // namespace

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  std::vector<std::string_view> words;
  words.reserve(4);
  file::LineReader lines(text);
  while (auto line = lines.ReadLine()) {
    common::SplitFields(*line, words);
    // A wanted line has key, number and unit, as in "MemFree: 1024 kB"; lines without a unit fail
    // this test.
    if (words.size() != 3) continue;
    uint64_t* field = WantedField(m, words[0]);
    if (field == nullptr) continue;
    if (auto v = common::ParseU64(words[1])) *field = *v;
  }
  // Runs after the loop because it needs both swap lines; the comparison keeps the unsigned
  // subtraction from wrapping, so 100 total with 120 free gives 0.
  m.SwapUsed = m.SwapTotal >= m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

absl::StatusOr<Mem> MemInfo() {
  auto text = file::ToString(ProcPath("meminfo"));
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

}  // namespace agent::sys
