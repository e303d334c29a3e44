// The profiler routes under "/debug/pprof/": a CPU profile from gperftools'
// profiler in the format pprof reads, the allocator's statistics, the
// agent's threads by name, the command line and symbol lookup; the Go-only
// profiles (block, mutex, trace) answer that they are not available. Safe
// from any thread; one CPU profile runs at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/routes.h"

namespace agent::http {

// "/debug/pprof/": the list of profiles.
Answer PprofIndex();
// "/debug/pprof/heap": malloc statistics as text.
Answer PprofHeap();
// "/debug/pprof/goroutine" and "/debug/pprof/threadcreate": one line per
// thread of the agent, "<tid> <name>", read below `task_dir`.
Answer PprofThreads(const std::string& task_dir = "/proc/self/task");
// "/debug/pprof/cmdline": the arguments separated by NUL bytes.
Answer PprofCmdline();
// "/debug/pprof/profile?seconds=N": profiles the process for N seconds
// (default 30, at most 600; 400 for anything that is not a positive
// integer); 409 while another profile runs.
Answer PprofProfile(const std::string& seconds_param, bool has_param);
// "/debug/pprof/symbol": GET answers "num_symbols: 1"; POST takes addresses
// "0x1+0x2..." and answers "0x<addr> <symbol>" lines for those it knows.
Answer PprofSymbolCount();
Answer PprofSymbolLookup(std::string_view body);
// block, mutex, trace.
Answer PprofNotAvailable(std::string_view name);

// The thread list from the "comm" files below `task_dir`, sorted by id.
std::vector<std::pair<long, std::string>> ListThreads(const std::string& task_dir);

}  // namespace agent::http
