// A command-line flag parser with the conventions of single-dash flags:
// "-c x", "-c=x", "--c x", "--c=x"; a switch takes no separate value
// ("-v", "-v=false"). Parsing stops at the first argument that is not a flag
// or after "--". A FlagSet is used by one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace agent::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares a text flag; `target` receives `def` now and the parsed value
  // later. `target` must outlive the FlagSet.
  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& usage);
  // Declares a switch.
  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);

  // Parses `args` (the command line without the program name). Errors are
  // kInvalidArgument with the parser's message ("flag provided but not
  // defined: -x"); "-h" or "-help", when not declared, give a kCancelled
  // error for which IsHelp() is true.
  absl::Status Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag in name order.
  std::string Usage() const;

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
    std::string usage;
  };

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// True for the status Parse returns on "-h" / "-help".
bool IsHelp(const absl::Status& status);

}  // namespace agent::flags
