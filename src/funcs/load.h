// Load-average collector (LoadAvgMetrics, declared in collectors.h). Called
// in the load group's cycles only; reads <proc>/loadavg afresh each run.
#pragma once

#include "funcs/collectors.h"
