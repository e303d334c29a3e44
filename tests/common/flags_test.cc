/*
 * Checks command-line parsing against a fixed set of four flags, plus the usage text. ParseInto
 * registers the flags on a new FlagSet for each call, so no state passes from one case to the
 * next. The tables run accepted and rejected forms through it, while the usage test builds its own
 * FlagSet and parses nothing.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

namespace agent::flags {
namespace {

// The starting values equal the defaults registered in ParseInto, so a flag that is not given
// reads as its default.
struct Parsed {
  std::string c = "default.json";
  std::string d;
  bool v = false;
  bool u = false;
};

absl::Status ParseInto(const std::vector<std::string>& args, Parsed* out,
                       std::vector<std::string>* rest = nullptr) {
  FlagSet fs("agent");
  fs.String("c", &out->c, "default.json", "configuration file, json format");
  fs.Bool("v", &out->v, false, "show version");
  fs.Bool("u", &out->u, false, "upload data");
  fs.String("d", &out->d, "", "post data");
  absl::Status st = fs.Parse(args);
  // Copied out even when parsing failed; callers that need only the status leave rest null.
  if (rest) *rest = fs.Args();
  return st;
}

// A switch takes a value only after an equals sign: in -v false, v becomes true and false is a
// non-flag argument, which ends parsing. A string flag takes the next argument whatever it looks
// like, so -c -v sets c to -v. Only the first equals sign splits, so --c=a=b gives a=b.
TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string c, d;
    bool v, u;
    std::vector<std::string> rest;
  } cases[] = {
      {"none", {}, "default.json", "", false, false, {}},
      {"separate value", {"-c", "x.json"}, "x.json", "", false, false, {}},
      {"equals value", {"-c=x.json"}, "x.json", "", false, false, {}},
      {"double dash", {"--c", "x.json"}, "x.json", "", false, false, {}},
      {"double dash equals", {"--c=a=b"}, "a=b", "", false, false, {}},
      {"empty value", {"-c="}, "", "", false, false, {}},
      {"value looks like a flag", {"-c", "-v"}, "-v", "", false, false, {}},
      {"switches", {"-v", "-u"}, "default.json", "", true, true, {}},
      {"switch with value", {"-v=false", "-u=1"}, "default.json", "", false, true, {}},
      {"switch takes no separate value",
       {"-v", "false"},
       "default.json",
       "",
       true,
       false,
       {"false"}},
      {"last wins", {"-c", "a", "-c", "b"}, "b", "", false, false, {}},
      {"stops at non-flag", {"-v", "x", "-u"}, "default.json", "", true, false, {"x", "-u"}},
      {"terminator", {"--", "-u"}, "default.json", "", false, false, {"-u"}},
      {"single dash stops", {"-", "-u"}, "default.json", "", false, false, {"-", "-u"}},
      {"all four", {"-u", "-d", "{\"a\":1}", "-c=cfg"}, "cfg", "{\"a\":1}", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    std::vector<std::string> rest;
    ASSERT_TRUE(ParseInto(c.args, &p, &rest).ok());
    EXPECT_EQ(p.c, c.c);
    EXPECT_EQ(p.d, c.d);
    EXPECT_EQ(p.v, c.v);
    EXPECT_EQ(p.u, c.u);
    EXPECT_EQ(rest, c.rest);
  }
}

// An unknown flag is named with one dash however it was typed, so --config is reported as -config;
// syntax errors quote the argument unchanged.
TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--config", "a"}, "flag provided but not defined: -config"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Parsed p;
    absl::Status st = ParseInto(c.args, &p);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(IsHelp(st));
    EXPECT_EQ(st.message(), c.message);
  }
}

// ParseInto registers no help flag, so the parser itself must recognise these.
TEST(FlagSetTest, HelpIsItsOwnOutcome) {
  for (const char* arg : {"-h", "-help", "--h"}) {
    SCOPED_TRACE(arg);
    Parsed p;
    EXPECT_TRUE(IsHelp(ParseInto({arg}, &p)));
  }
}

// Registered as c, v, u, d but listed as c, d, u, v. Empty and false defaults are not shown.
TEST(FlagSetTest, UsageListsFlagsInNameOrder) {
  FlagSet fs("/opt/agent/bin/agent");
  std::string c, d;
  bool v, u;
  fs.String("c", &c, "/opt/agent/etc/cfg.json", "configuration file, json format");
  fs.Bool("v", &v, false, "show version");
  fs.Bool("u", &u, false, "upload data");
  fs.String("d", &d, "", "post data");
  EXPECT_EQ(fs.Usage(),
            "Usage of /opt/agent/bin/agent:\n"
            "  -c string\n"
            "    \tconfiguration file, json format (default \"/opt/agent/etc/cfg.json\")\n"
            "  -d string\n"
            "    \tpost data\n"
            "  -u\tupload data\n"
            "  -v\tshow version\n");
}

}  // namespace
}  // namespace agent::flags
