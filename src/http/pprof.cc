/*
 * Builds the answers of the profiler routes from /proc, glibc's malloc counters, the dynamic
 * linker and gperftools. Most of them are produced at once from the current state of the process.
 * The CPU profile is different: it blocks its calling thread for the requested time and writes
 * through a temporary file, and a process-wide flag admits one run at a time. The two symbol
 * answers belong together, the first telling pprof that lookups are offered and the second doing
 * them.
 */
#include "http/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "common/file/file.h"
#include "common/posix.h"

namespace agent::http {
namespace {

// Set while a CPU profile runs.
std::atomic<bool> profiling{false};

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence the free deleter. A plain C name such as
  // "main" gives a nonzero status and is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

Answer PprofIndex() {
  return Answer{200, kText,
                "/debug/pprof/\n\n"
                "profile?seconds=N  CPU profile (gperftools), readable by pprof\n"
                "heap               allocator statistics (text; no heap profile without tcmalloc)\n"
                "goroutine          the agent's threads with their names\n"
                "threadcreate       the agent's threads with their names\n"
                "cmdline            the command line\n"
                "symbol             symbol lookup for pprof\n"
                "block, mutex, trace  not available in this runtime\n"};
}

Answer PprofHeap() {
  // The mallinfo2 fields are size_t, so they do not wrap on large heaps as the int fields of
  // mallinfo do.
  struct mallinfo2 mi = ::mallinfo2();
  char buf[1024];
  std::snprintf(buf, sizeof(buf),
                "heap profile: not available (the agent does not link tcmalloc)\n"
                "# glibc malloc statistics (bytes)\n"
                "arena: %zu\nmmapped: %zu\nin_use: %zu\nfree: %zu\nreleasable: %zu\n"
                "free_chunks: %zu\nmmapped_chunks: %zu\n",
                mi.arena, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost, mi.ordblks, mi.hblks);
  return Answer{200, kText, buf};
}

std::vector<std::pair<long, std::string>> ListThreads(const std::string& task_dir) {
  std::vector<std::pair<long, std::string>> out;
  std::error_code ec;
  // The error_code forms are used so that a missing directory or a failed step ends the loop
  // instead of throwing; the entries read so far are still returned.
  for (std::filesystem::directory_iterator it(task_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    long tid = 0;
    auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // The whole name has to be a number: "123" is kept, "12a" is skipped.
    if (e != std::errc() || p != name.data() + name.size()) continue;
    auto comm = file::ToTrimString(it->path().string() + "/comm");
    // A thread can exit between the listing and this read; it then stays in the list with the name
    // "?".
    out.emplace_back(tid, comm.ok() ? *comm : "?");
  }
  std::sort(out.begin(), out.end());
  return out;
}

Answer PprofThreads(const std::string& task_dir) {
  auto threads = ListThreads(task_dir);
  std::string body = "threads: " + std::to_string(threads.size()) + "\n";
  for (const auto& [tid, name] : threads) body += std::to_string(tid) + " " + name + "\n";
  return Answer{200, kText, body};
}

Answer PprofCmdline() {
  auto text = file::ToString("/proc/self/cmdline");
  if (!text.ok()) return Answer{500, kText, std::string(text.status().message())};
  std::string s = *text;
  // The kernel ends each argument with a NUL. Only the last one is removed, so those between
  // arguments remain as separators.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return Answer{200, kText, s};
}

Answer PprofProfile(const std::string& seconds_param, bool has_param) {
  int64_t seconds = 30;
  if (has_param) {
    auto [p, e] =
        std::from_chars(seconds_param.data(), seconds_param.data() + seconds_param.size(), seconds);
    // Refuses an empty value, trailing text such as "5s", zero, negative numbers and numbers too
    // large for 64 bits.
    if (e != std::errc() || p != seconds_param.data() + seconds_param.size() || seconds <= 0) {
      return Answer{400, kText, "bad seconds parameter\n"};
    }
    // Caps the time the thread is held: 900 becomes 600.
    seconds = std::min<int64_t>(seconds, 600);
  }
  bool expected = false;
  // Claims the flag in one atomic step, so of two simultaneous requests only one goes on. Each
  // return after this point has to clear it again.
  if (!profiling.compare_exchange_strong(expected, true)) {
    return Answer{409, kText, "a CPU profile is already running\n"};
  }
  char path[] = "/tmp/agent-cpuprofile-XXXXXX";
  // mkstemp writes the chosen name into the array, so the path used below is that of the file just
  // created.
  common::UniqueFd fd(::mkstemp(path));
  if (!fd.valid()) {
    profiling = false;
    return Answer{500, kText, "cannot create the profile file\n"};
  }
  // Only the name is needed from here on, as the profiler opens the file itself.
  fd.Reset();
  Answer a;
  // Zero means failure here, unlike the usual POSIX convention.
  if (ProfilerStart(path) == 0) {
    a = Answer{500, kText, "could not start the CPU profiler\n"};
  } else {
    absl::SleepFor(absl::Seconds(seconds));
    // Stopping flushes the samples to the file, so it has to come before the read.
    ProfilerStop();
    auto data = file::ToString(path);
    if (data.ok()) {
      a = Answer{200, "application/octet-stream", std::move(*data)};
    } else {
      a = Answer{500, kText, std::string(data.status().message())};
    }
  }
  ::unlink(path);
  // Cleared last, after the file has been read and removed.
  profiling = false;
  return a;
}

// pprof only looks at whether the number is above zero; it is not a real count of symbols.
Answer PprofSymbolCount() { return Answer{200, kText, "num_symbols: 1\n"}; }

Answer PprofSymbolLookup(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    // pprof joins addresses with "+"; white space is accepted as well, and empty words between
    // separators are skipped.
    size_t j = body.find_first_of("+ \n\r\t", i);
    if (j == std::string_view::npos) j = body.size();
    std::string_view word = body.substr(i, j - i);
    i = j + 1;
    if (word.empty()) continue;
    // from_chars does not accept a "0x" prefix in base 16, so it is cut off first.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
      word.remove_prefix(2);
    uint64_t addr = 0;
    auto [p, e] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    if (e != std::errc() || p != word.data() + word.size()) continue;
    Dl_info info;
    // dladdr knows only names in the dynamic symbol table, so an address without such a name gets
    // no output line.
    if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    char head[32];
    // A line reads like "0x4005d0 main". The longest prefix, 16 hex digits with "0x", a space and
    // the ending NUL, takes 20 of the 32 bytes.
    std::snprintf(head, sizeof(head), "%#llx ", static_cast<unsigned long long>(addr));
    out += head + Demangle(info.dli_sname) + "\n";
  }
  return Answer{200, kText, out};
}

// Answers with status 200, so the explanation arrives as an ordinary page rather than as an error.
Answer PprofNotAvailable(std::string_view name) {
  return Answer{200, kText,
                std::string(name) +
                    " profile: not available (a Go runtime profile; this agent "
                    "offers profile, heap, goroutine, threadcreate, cmdline and "
                    "symbol)\n"};
}

}  // namespace agent::http
