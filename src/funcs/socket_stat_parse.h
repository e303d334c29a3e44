// The parse of the socket-state pipeline's output for SocketStatSummaryMetrics
// (sockets.h runs the pipeline). Pure; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace agent::funcs {

// TCP socket counts by state: always exactly "ESTAB", "TIME-WAIT" and
// "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double, std::less<>>;

// The states of the summary, in the order lines are tested and values
// emitted.
inline constexpr std::string_view kSocketStates[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};

// Parses the pipeline's "<state> <count>" lines; states not in the summary
// are ignored, a count that does not parse gives 0, absent states stay 0.
// A line counts for the first state it starts with; a later line for the
// same state replaces the count.
SocketSummary ParseSocketStatSummary(std::string_view out);

}  // namespace agent::funcs
