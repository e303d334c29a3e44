// Stand-ins for collectors not built yet: they measure nothing.
#include "funcs/collectors.h"

namespace agent::funcs {


}  // namespace agent::funcs
