/*
 * Maps command-line arguments onto variables owned by the caller. String() and Bool() write the
 * default into the target and record the flag by name; Parse() then walks the arguments once and
 * writes each value as it is met, so targets set before an error keep their new values. What
 * follows the flags goes to rest_, and Usage() prints the recorded defaults, not the current
 * values.
 */
#include "common/flags.h"

#include <cstdio>

namespace agent::flags {
namespace {

// The one status of kCancelled that Parse returns.
absl::Status HelpRequested() { return absl::CancelledError("flag: help requested"); }

// Accepted spellings of a switch value.
bool ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Text in double quotes with backslash escapes for quote, backslash and
// control characters.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are copied as they are; as negative chars they would pass
  // for control characters.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& usage) {
  *target = def;
  Flag f;
  f.str = target;
  f.def = def;
  f.usage = usage;
  // Declaring a name again replaces its entry: the earlier target keeps its default and is no
  // longer written by Parse().
  flags_[name] = std::move(f);
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  Flag f;
  f.is_bool = true;
  f.boolean = target;
  f.def = def ? "true" : "false";
  f.usage = usage;
  flags_[name] = std::move(f);
}

absl::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two bytes and so counts as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: stop here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects "---x", "-=x" and "--=x", which have no usable name after the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return absl::InvalidArgumentError("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The first "=" splits, so "-c=a=b" gives the name "c" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup, so a program may declare its own "h" or "help".
      if (name == "help" || name == "h") return HelpRequested();
      return absl::InvalidArgumentError("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A switch does not consume the next argument: "-v false" sets it to true, and "false" then
    // ends the flags.
    if (f.is_bool) {
      if (!has_value) {
        *f.boolean = true;
      } else if (!ParseBool(value, f.boolean)) {
        return absl::InvalidArgumentError("invalid boolean value " + Quote(value) + " for -" +
                                          name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) {
        return absl::InvalidArgumentError("flag needs an argument: -" + name);
      }
      // The next argument is taken whatever it looks like: "-c -v" sets c to "-v".
      value = args[i++];
    }
    *f.str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return absl::OkStatus();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // A short switch keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char ch : f.usage) {
      line += ch;
      if (ch == '\n') line += "    \t";
    }
    // A default is shown only when it tells something: false and the empty string are left out.
    if (f.is_bool ? f.def == "true" : !f.def.empty()) {
      line += " (default " + (f.is_bool ? f.def : Quote(f.def)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

bool IsHelp(const absl::Status& status) { return status.code() == absl::StatusCode::kCancelled; }

}  // namespace agent::flags
