#include "cmd/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace skelmir::cmd {
namespace {

std::string RunError(const std::vector<std::string>& args) {
  auto st = Run(args);
  return st ? "" : st.error().message();
}

TEST(RunTest, DispatchFailures) {
  unsetenv("SKELMIR_VORN_CANDIDATE_LISTEN");
  EXPECT_EQ(RunError({}),
            "command required: check, server, vorn-candidate, agent, admin, migrate, query, "
            "export, import, version");
  // Command names are compared exactly; the argument is quoted with escapes.
  EXPECT_EQ(RunError({"Check"}), "unknown command \"Check\"");
  EXPECT_EQ(RunError({"ver\tsion"}), "unknown command \"ver\\tsion\"");
  EXPECT_EQ(RunError({""}), "unknown command \"\"");
  // The candidate server takes no arguments, not even a help flag.
  EXPECT_EQ(RunError({"vorn-candidate", "-h"}), "vorn-candidate accepts no arguments");
  // With arguments present the candidate variable is not read.
  setenv("SKELMIR_VORN_CANDIDATE_LISTEN", "127.0.0.1:9000", 1);
  EXPECT_EQ(RunError({"Check"}), "unknown command \"Check\"");
  unsetenv("SKELMIR_VORN_CANDIDATE_LISTEN");
}

TEST(RunTest, MainTurnsErrorsIntoStatusOne) {
  unsetenv("SKELMIR_VORN_CANDIDATE_LISTEN");
  testing::internal::CaptureStderr();
  int status = Main({"nope"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "skelmir: unknown command \"nope\"\n");
}

}  // namespace
}  // namespace skelmir::cmd
