/*
 * Checks FlagSet through its public interface: tests register flags bound to local variables,
 * parse an argument list, then compare the variables, the leftover arguments, the returned error
 * and the captured text. Fixture supplies a set with one flag of each kind and collects what the
 * set prints. The table-driven tests build a new Fixture for every row, since Parse may run once
 * per set and stored values would otherwise carry over. The last test compares only the usage text
 * and parses nothing.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skelmir::base {
namespace {

// A flag set with one flag of each kind, capturing its output.
struct Fixture {
  FlagSet flags{"test"};
  std::string s;
  bool b = false;
  int64_t n = 0;
  Duration d = 0;
  std::string output;

  Fixture() {
    // The default is not empty, so a row can tell an untouched flag ("def") from "-s=", which
    // stores "".
    flags.StringVar(&s, "s", "def", "a string");
    flags.BoolVar(&b, "b", false, "a boolean");
    flags.Int64Var(&n, "n", 0, "a number");
    flags.DurationVar(&d, "d", 0, "a duration");
    // Captures this, which stays valid because FlagSet's deleted copy constructor also keeps a
    // Fixture from being copied or moved.
    flags.SetOutput([this](std::string_view text) { output.append(text); });
  }
};

TEST(FlagsTest, DefaultsAreStoredAtRegistration) {
  Fixture f;
  // Read before Parse runs, so only registration can have stored the value.
  EXPECT_EQ(f.s, "def");
  ASSERT_TRUE(f.flags.Parse({}).has_value());
  EXPECT_EQ(f.s, "def");
  EXPECT_FALSE(f.flags.IsSet("s"));
  EXPECT_TRUE(f.flags.Args().empty());
}

TEST(FlagsTest, SyntaxAndStoppingRules) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool b;
    int64_t n;
    Duration d;
    // Expected Args(): everything from the stopping point on, flags included.
    std::vector<std::string> rest;
  };
  // In the first row "-s=x" sets s, "--n" takes "5", and "rest" stops parsing, so the later "-b"
  // stays positional and b remains false.
  const Case cases[] = {
      {{"-s=x", "--n", "5", "rest", "-b"}, "x", false, 5, 0, {"rest", "-b"}},
      {{"-s", "v", "-b", "-n=7", "--d=1m30s"}, "v", true, 7, 90 * kSecond, {}},
      // The last repeat wins; "-b=false" clears.
      {{"-n", "1", "-n", "2", "-b", "-b=false"}, "def", false, 2, 0, {}},
      // Bool texts accepted by strconv.ParseBool.
      {{"-b=T"}, "def", true, 0, 0, {}},
      {{"-b=0"}, "def", false, 0, 0, {}},
      // A boolean never takes the next argument as its value.
      {{"-b", "false"}, "def", true, 0, 0, {"false"}},
      // "-" alone stops parsing and stays; "--" stops and is consumed.
      {{"-b", "-", "-n=1"}, "def", true, 0, 0, {"-", "-n=1"}},
      {{"-b", "--", "-n=1"}, "def", true, 0, 0, {"-n=1"}},
      {{"--", "--"}, "def", false, 0, 0, {"--"}},
      // A value may itself start with a dash, and may be empty.
      {{"-s", "-b"}, "-b", false, 0, 0, {}},
      {{"-s="}, "", false, 0, 0, {}},
      {{"-s=a=b"}, "a=b", false, 0, 0, {}},
      // Integers in base 0.
      {{"-n=010"}, "def", false, 8, 0, {}},
      {{"-n=0x10"}, "def", false, 16, 0, {}},
      {{"-n=-0b101"}, "def", false, -5, 0, {}},
      {{"-n=1_000"}, "def", false, 1000, 0, {}},
      {{"-n=+7"}, "def", false, 7, 0, {}},
      {{"-n=-9223372036854775808"}, "def", false, INT64_MIN, 0, {}},
      {{"-d=-1.5h"}, "def", false, 0, -90 * kMinute, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto st = f.flags.Parse(c.args);
    // Labels a failure with the first argument only, so the three rows starting with "-b" share a
    // label.
    std::string label = c.args.empty() ? "" : c.args[0];
    // ASSERT leaves the whole test at the first failing row; error() is evaluated only when there
    // is an error to print.
    ASSERT_TRUE(st.has_value()) << label << ": " << st.error().message();
    EXPECT_EQ(f.s, c.s) << label;
    EXPECT_EQ(f.b, c.b) << label;
    EXPECT_EQ(f.n, c.n) << label;
    EXPECT_EQ(f.d, c.d) << label;
    EXPECT_EQ(f.flags.Args(), c.rest) << label;
    // A successful parse must print nothing.
    EXPECT_TRUE(f.output.empty()) << label;
  }
}

TEST(FlagsTest, IsSetTracksFlagsGiven) {
  Fixture f;
  // "-s=def" repeats the default on purpose: IsSet records that a flag was given, not that its
  // value changed.
  ASSERT_TRUE(f.flags.Parse({"-s=def", "--b"}).has_value());
  EXPECT_TRUE(f.flags.IsSet("s"));
  EXPECT_TRUE(f.flags.IsSet("b"));
  EXPECT_FALSE(f.flags.IsSet("n"));
}

TEST(FlagsTest, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // "--x=1" is reported as "-x", with one dash and no value. 9223372036854775808 is one above the
  // int64 maximum, hence "value out of range" rather than "parse error".
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-d=5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto st = f.flags.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.args[0];
    EXPECT_EQ(st.error().message(), c.error);
    // Callers can tell help from a real mistake only if ordinary errors do not match ErrHelp.
    EXPECT_FALSE(Is(st.error(), ErrHelp));
    EXPECT_EQ(f.output, std::string(c.error) + "\n" + f.flags.Usage()) << c.args[0];
  }
}

TEST(FlagsTest, ValuesInMessagesAreQuoted) {
  Fixture f;
  // The value is a quote, a tab and the byte 0xff, which is not valid UTF-8; the message must show
  // each one escaped.
  auto st = f.flags.Parse({"-n=\"\t\xff"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid value \"\\\"\\t\\xff\" for flag -n: parse error");
}

TEST(FlagsTest, HelpPrintsUsageAndFailsWithErrHelp) {
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    Fixture f;
    auto st = f.flags.Parse({arg, "-s=ignored"});
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(Is(st.error(), ErrHelp)) << arg;
    EXPECT_EQ(st.error().message(), "flag: help requested");
    // Help prints the usage alone, with no error line before it.
    EXPECT_EQ(f.output, f.flags.Usage());
    // Parsing ends at the help flag, so the following "-s=ignored" is not stored.
    EXPECT_EQ(f.s, "def");
  }
  // A command that defines -h itself gets the flag.
  FlagSet own("own");
  bool h = false;
  own.BoolVar(&h, "h", false, "human output");
  ASSERT_TRUE(own.Parse({"-h"}).has_value());
  EXPECT_TRUE(h);
}

TEST(FlagsTest, UsageListsFlagsSortedWithDefaults) {
  FlagSet flags("check");
  std::string config, empty;
  bool dev = false, on = true, v = false;
  int64_t limit = 0, zero = 0;
  Duration wait = 0;
  flags.StringVar(&config, "config", "/etc/dovrane-skelmir/server.json",
                  "absolute server configuration path");
  flags.BoolVar(&dev, "development-allow-nonroot-config", false,
                "allow a non-root config owner for local development");
  flags.BoolVar(&on, "on", true, "enabled");
  flags.BoolVar(&v, "v", false, "verbose");
  // The backquoted word replaces the type name in the listing ("-limit rows"), and the line break
  // must come out as an indented continuation line.
  flags.Int64Var(&limit, "limit", 100, "maximum `rows` to\nreturn");
  flags.Int64Var(&zero, "zero", 0, "zero");
  flags.DurationVar(&wait, "wait", 90 * kSecond, "how long");
  flags.StringVar(&empty, "name", "", "a name");
  // Registration order differs from name order, so the listing proves the sorting. Defaults of
  // false, 0 and "" are left out, while true, 100 and 1m30s are shown. The one-letter boolean "v"
  // keeps its text on the same line.
  EXPECT_EQ(flags.Usage(),
            "Usage of check:\n"
            "  -config string\n"
            "    \tabsolute server configuration path (default "
            "\"/etc/dovrane-skelmir/server.json\")\n"
            "  -development-allow-nonroot-config\n"
            "    \tallow a non-root config owner for local development\n"
            "  -limit rows\n"
            "    \tmaximum rows to\n"
            "    \treturn (default 100)\n"
            "  -name string\n"
            "    \ta name\n"
            "  -on\n"
            "    \tenabled (default true)\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \thow long (default 1m30s)\n"
            "  -zero int\n"
            "    \tzero\n");
}

}  // namespace
}  // namespace skelmir::base
