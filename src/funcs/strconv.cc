/*
 * Wraps common::ParseDouble, turning its empty result into an InvalidArgument status whose text
 * quotes the rejected word, ready for log lines.
 */
#include "funcs/strconv.h"

#include <string>

#include "absl/status/status.h"
#include "common/text_fields.h"

namespace agent::funcs {

absl::StatusOr<double> ParseFloat(std::string_view word) {
  if (auto v = common::ParseDouble(word)) return *v;
  return absl::InvalidArgumentError("strconv.ParseFloat: parsing \"" + std::string(word) +
                                    "\": invalid syntax");
}

}  // namespace agent::funcs
