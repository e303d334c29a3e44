// Fuzz target for the parse of a /proc/net/tcp file (sys::ParseProcNetTcp),
// the socket-state reader where netlink is refused: each input is the text
// of one such file. The counts must be those of a line and word split of
// this file's own: after the first line, lines whose fourth word is two
// hexadecimal digits reading 01, 06 or 08.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_fields.h"
#include "fuzz_support.h"
#include "toolkits/sys/tcp_states.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::fuzz::Hex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::sys::TcpStateCounts got;
  agent::sys::ParseProcNetTcp(text, &got);
  agent::sys::TcpStateCounts want;
  std::vector<std::string_view> words;
  bool first = true;
  for (std::string_view line : agent::fuzz::Lines(text)) {
    if (first) {
      first = false;
      continue;
    }
    agent::common::SplitFields(line, words);
    if (words.size() < 4 || words[3].size() != 2) continue;
    const int hi = HexDigit(words[3][0]), lo = HexDigit(words[3][1]);
    if (hi < 0 || lo < 0) continue;
    switch (hi * 16 + lo) {
      case 1:
        ++want.Established;
        break;
      case 6:
        ++want.TimeWait;
        break;
      case 8:
        ++want.CloseWait;
        break;
      default:
        break;
    }
  }
  FUZZ_CHECK(got == want, Hex(text));
  return 0;
}
