/*
 * Pins the exact bytes of both printed forms and the way the command reads its arguments. The
 * tests build one fixed record through MakeInfo, so the feature list comes from the code under
 * test while the expected JSON spells it out. The command tests capture flag output in a local
 * string, which shows whether the flag set wrote something.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <string>

#include "base/flags.h"

namespace skelmir::version {
namespace {

Info TestInfo() {
  return MakeInfo("1.2.3", "0123456789abcdef0123456789abcdef01234567", "2026-12-17T02:00:00Z",
                  "gcc 12.2.0");
}

TEST(VersionTest, TextLineOmitsTheDate) {
  EXPECT_EQ(FormatText(TestInfo()),
            "skelmir 1.2.3 (0123456789abcdef0123456789abcdef01234567, gcc 12.2.0)\n");
}

TEST(VersionTest, JsonHasFiveKeysInOrderAndAllFeatures) {
  // Adding, renaming or reordering a feature changes this text, so the literal must change along
  // with the list in Features().
  EXPECT_EQ(FormatJson(TestInfo()),
            "{\"version\":\"1.2.3\",\"commit\":\"0123456789abcdef0123456789abcdef01234567\","
            "\"date\":\"2026-12-17T02:00:00Z\",\"toolchain\":\"gcc 12.2.0\",\"features\":["
            "\"native-ingest-v1\",\"native-ingest-v2\",\"raw-zstd-segments\","
            "\"sqlite-projections\",\"observed-materialization-v1\",\"typed-query-v1\","
            "\"dashboard-v2\",\"organization-access-v1\",\"agent-tail-v1\","
            "\"agent-enrollment-v1\",\"retention-v1\",\"cold-archive-v1\","
            "\"metric-rollup-5m-v1\",\"vorn-candidate-v1\"]}\n");
}

TEST(VersionTest, CommandChoosesFormAndIgnoresLeftovers) {
  const Info info = TestInfo();
  struct Case {
    std::vector<std::string> args;
    bool json;
  };
  const Case cases[] = {
      {{}, false},
      {{"extra", "words"}, false},
      {{"-json"}, true},
      {{"--json", "extra"}, true},
      {{"-json=false"}, false},
      // Parsing stops at the first word, so a later flag is a leftover.
      {{"extra", "-json"}, false},
  };
  for (const Case& c : cases) {
    std::string flag_output;
    auto out = RunCommand(info, c.args, [&](std::string_view t) { flag_output.append(t); });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.json ? FormatJson(info) : FormatText(info));
    // A successful parse must write nothing to the callback, even with leftover words.
    EXPECT_EQ(flag_output, "");
  }
}

TEST(VersionTest, FlagErrorsAreReturnedAfterUsage) {
  struct Case {
    std::string arg;
    std::string error;
  };
  const Case cases[] = {
      {"-x", "flag provided but not defined: -x"},
      {"-json=maybe", "invalid boolean value \"maybe\" for -json: parse error"},
      {"-h", "flag: help requested"},
  };
  for (const Case& c : cases) {
    std::string flag_output;
    auto out = RunCommand(TestInfo(), {c.arg}, [&](std::string_view t) { flag_output.append(t); });
    ASSERT_FALSE(out.has_value()) << c.arg;
    EXPECT_EQ(out.error().message(), c.error);
    // The search accepts the start of the usage text anywhere in the output, so a message written
    // ahead of it does not matter.
    EXPECT_NE(flag_output.find("Usage of version:\n  -json\n"), std::string::npos) << flag_output;
  }
}

}  // namespace
}  // namespace skelmir::version
