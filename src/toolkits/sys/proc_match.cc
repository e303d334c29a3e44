#include "toolkits/sys/proc_match.h"

#include <memory>

namespace agent::sys {
namespace {

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A command line that looks processes up: pgrep itself, or a shell line
// ("sh -c ...") that runs it.
bool IsLookup(std::string_view cmdline) {
  std::vector<std::string> args = ParseCmdline(cmdline);
  if (args.empty()) return false;
  const std::string_view program = LastElement(args[0]);
  if (program == "pgrep") return true;
  const bool shell = program == "sh" || program == "bash" || program == "dash";
  return shell && args.size() >= 3 && args[1] == "-c" && args[2].find("pgrep") != std::string::npos;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (IsControl(c)) c = '?';
  }
  return out;
}

std::string FullCommandLine(std::string_view cmdline, std::string_view comm, char state) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::string out;
  if (cmdline.empty()) {
    out.reserve(comm.size() + 12);
    out += '[';
    for (char c : comm) out += IsControl(c) ? '?' : c;
    out += ']';
    if (state == 'Z') out += " <defunct>";
    return out;
  }
  out.reserve(cmdline.size());
  for (char c : cmdline) out += c == '\0' ? ' ' : IsControl(c) ? '?' : c;
  return out;
}

std::unique_ptr<RE2> CompileExtendedRegexp(std::string_view pattern) {
  RE2::Options o;
  o.set_posix_syntax(true);
  o.set_longest_match(true);
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return std::make_unique<RE2>(pattern, o);
}

std::vector<int32_t> MatchFullCommandLines(ProcessTable& table, const RE2& pattern, int32_t self) {
  std::vector<int32_t> out;
  const auto& cmdlines = table.CmdlineTexts();
  const auto& pids = table.Pids();
  const std::vector<absl::StatusOr<std::string>>* names = nullptr;  // read when first needed
  for (size_t i = 0; i < pids.size(); ++i) {
    const int32_t pid = pids[i];
    if (pid == self || !cmdlines[i].ok()) continue;
    const std::string& text = *cmdlines[i];
    if (text.find_first_not_of('\0') == std::string::npos) {
      // No arguments: the name and state decide. The state is read only
      // where it changes the answer (a zombie's " <defunct>").
      if (names == nullptr) names = &table.BareNames();
      const absl::StatusOr<std::string>& comm = (*names)[i];
      if (!comm.ok()) continue;
      const bool alive = RE2::PartialMatch(FullCommandLine(text, *comm, 0), pattern);
      const bool zombie = RE2::PartialMatch(FullCommandLine(text, *comm, 'Z'), pattern);
      if (alive != zombie) {
        auto stat = table.StatOf(i);
        if (!stat.ok()) continue;
        if (!(stat->State == 'Z' ? zombie : alive)) continue;
      } else if (!alive) {
        continue;
      }
    } else if (!RE2::PartialMatch(FullCommandLine(text, {}, 0), pattern)) {
      continue;
    }
    if (IsLookup(text)) {
      // A lookup that already ended is skipped like any ended process.
      auto stat = table.StatOf(i);
      if (!stat.ok() || stat->Ppid == self) continue;
    }
    out.push_back(pid);
  }
  return out;
}

}  // namespace agent::sys
