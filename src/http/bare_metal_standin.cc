// Stand-in for the bare-metal listener until its module replaces this file.
#include "http/bare_metal.h"

namespace agent::http {

absl::Status startHttp4BareMetal() {
  return absl::UnimplementedError("the bare-metal listener is not built");
}

}  // namespace agent::http
