// UTF-8 checks and repair for text that reaches the wire or a JSON file:
// protobuf string fields and JSON readers need valid UTF-8, while mount
// points, device and interface names may hold bytes of a legacy encoding.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::utf8 {

// Length (2 to 4) of the valid multi-byte sequence at s[i] with its code
// point in *cp, or 0 when the bytes there are not a valid sequence (ASCII
// bytes are the caller's: they also give 0). Overlong forms and surrogates
// are invalid.
int DecodeSequence(std::string_view s, size_t i, uint32_t* cp);

bool Valid(std::string_view s);

// Replaces every byte that is not part of a valid sequence with U+FFFD, as
// a JSON reader does. Returns whether anything was replaced.
bool Repair(std::string* s);

}  // namespace agent::utf8
