/*
 * Splits a mount table into entries line by line without copying the fields, so the caller must
 * keep the text alive as long as it uses the result.
 */
#include "toolkits/sys/mounts.h"

#include "common/file/file.h"
#include "common/text_fields.h"

namespace agent::sys {

std::vector<MountLine> ParseMounts(std::string_view text) {
  std::vector<MountLine> out;
  std::vector<std::string_view> words;
  words.reserve(8);
  file::LineReader lines(text);
  while (auto line = lines.ReadLine()) {
    common::SplitFields(*line, words);
    if (words.size() < 3) continue;
    out.push_back({words[0], words[1], words[2], words.size() > 3 ? words[3] : std::string_view()});
  }
  return out;
}

}  // namespace agent::sys
