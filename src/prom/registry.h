// Prometheus exposition registry: gauges, labelled gauge vectors, text format.
#pragma once
