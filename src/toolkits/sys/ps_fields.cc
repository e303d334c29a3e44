/*
 * Rebuilds the user and command columns of process listings from a ProcessTable. PsAuxRows joins
 * the status and command-line records by index, skips a process with an unreadable record, and
 * turns to the stat record just for a name when there are no arguments.
 */
#include "toolkits/sys/ps_fields.h"

#include <pwd.h>

#include <map>
#include <vector>

#include "toolkits/sys/proc_match.h"

namespace agent::sys {

std::string UserName(uint32_t uid) {
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buf(1024);
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 1 KiB while the entry does not fit; an entry too big for 1 MiB ends
    // in the decimal id.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::to_string(uid);
    return pw.pw_name;
  }
}

std::string CutToColumn(std::string_view text, size_t width) {
  if (text.size() <= width || width == 0) return std::string(text);
  std::string out(text.substr(0, width - 1));
  out += '+';
  return out;
}

size_t TopCommandColumn(uint64_t pid_max) {
  size_t digits = std::to_string(pid_max).size();
  if (digits < 5) digits = 5;
  // Subtracting 15 or more would wrap or leave no column: pid_max 4194304 has 7 digits and gives
  // 8.
  return digits >= 15 ? 1 : 15 - digits;
}

std::vector<PsAuxRow> PsAuxRows(ProcessTable& table) {
  const auto& statuses = table.Statuses();
  const auto& cmdlines = table.CmdlineTexts();
  std::map<uint32_t, std::string> users;
  std::vector<PsAuxRow> rows;
  rows.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    if (!statuses[i].ok() || !cmdlines[i].ok()) continue;
    std::string command;
    if (cmdlines[i]->find_first_not_of('\0') == std::string::npos) {
      // No arguments: "[name]" from the stat file.
      auto stat = table.StatOf(i);
      if (!stat.ok()) continue;
      command = FullCommandLine(*cmdlines[i], stat->Comm, stat->State);
    } else {
      command = FullCommandLine(*cmdlines[i], {}, 0);
    }
    auto [it, fresh] = users.try_emplace(statuses[i]->Uid);
    // Each distinct uid is looked up once per call.
    if (fresh) it->second = CutToColumn(UserName(statuses[i]->Uid), kUserColumn);
    rows.push_back(PsAuxRow{table.Pids()[i], it->second, std::move(command)});
  }
  return rows;
}

}  // namespace agent::sys
