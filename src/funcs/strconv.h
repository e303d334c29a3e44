// Number parsing for the collectors whose failure lines quote the parser's
// error text ("strconv.ParseFloat: parsing \"x\": invalid syntax"). Pure;
// safe from any thread.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"

namespace agent::funcs {

// A decimal or exponent floating-point number, the whole word ("inf" and
// "nan" too); the error names the word ("invalid syntax").
absl::StatusOr<double> ParseFloat(std::string_view word);

}  // namespace agent::funcs
