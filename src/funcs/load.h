// Load-average collector (LoadAvgMetrics, declared in collectors.h). Called
// from the load group's thread only; reads <proc>/loadavg afresh each run.
#pragma once

#include "funcs/collectors.h"
