// The metric catalogue: names, Chinese names and annotations of the metrics
// the agent produces.
#pragma once
