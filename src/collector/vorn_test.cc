/*
 * Checks ParseVorn from one valid event, which Event builds as text. The accepting test compares
 * the full observation and then drops optional members or changes the case of a name. The refusing
 * test alters one thing at a time, so each failure has a single cause.
 */
#include <string>

#include <gtest/gtest.h>

#include "collector/collector.h"
#include "collector/collector_testutil.h"

namespace skelmir::collector {
namespace {

const std::string kOperation = "0123456789abcdef0123456789abcdef";
// Exactly 64 and 40 lowercase hex digits, the lengths the digest and commit patterns demand.
const std::string kDigest(64, 'a');
const std::string kCommit(40, 'b');

// A valid event with `extra` spliced in before the closing brace.
std::string Event(const std::string& extra = "", bool with_duration = true,
                  bool with_slot = true) {
  std::string e = R"({"version":1,"operation_id":")" + kOperation +
                  R"(","service":"shop","artifact_digest":")" + kDigest + R"(","commit":")" +
                  kCommit + R"(","release_version":"v1.2.3+build","phase":"promote",)";
  // Each optional piece ends in its own comma and a required member follows, so leaving one out
  // keeps the JSON valid.
  if (with_slot) e += R"("slot":"blue",)";
  if (with_duration) e += R"("duration_ms":1500,)";
  e += R"("outcome":"succeeded","observed_at":"2026-01-01T01:00:00+01:00")";
  // Extra text comes after the last member, so it has to start with a comma.
  return e + extra + "}";
}

// The offset +01:00 in the event must come out as midnight UTC, and the operation ID must appear
// both as an attribute and as the correlation.
TEST(VornTest, ValidEvent) {
  auto o = ParseVorn(Event());
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->name, "vorn.deployment");
  EXPECT_EQ(*o->timestamp.FormatRFC3339Nano(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(DescribeAttributes(*o),
            "deployment.artifact=" + kDigest + " deployment.commit=" + kCommit +
                " deployment.duration_ms=1500 deployment.operation_id=" + kOperation +
                " deployment.outcome=succeeded deployment.phase=promote deployment.slot=blue "
                "deployment.version=v1.2.3+build service.name=shop | correlation=" + kOperation);

  auto bare = ParseVorn(Event("", /*with_duration=*/false, /*with_slot=*/false));
  ASSERT_TRUE(bare);
  // An absent duration is reported as zero, while an absent slot has no attribute at all.
  EXPECT_EQ(bare->attributes.at("deployment.duration_ms"), "0");
  EXPECT_FALSE(bare->attributes.contains("deployment.slot"));

  // Member names match without regard to case.
  std::string upper = Event();
  // 7 is the length of the name with its two quotes.
  upper.replace(upper.find("\"phase\""), 7, "\"PHASE\"");
  EXPECT_TRUE(ParseVorn(upper));
}

TEST(VornTest, Refusals) {
  // Changes the first occurrence. The text to replace must be present, since string::replace
  // throws when find returns npos.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Some rows sit just past a limit: a service of 257 characters, an operation ID of 31 digits,
  // and 4096 trailing spaces on an otherwise valid event. Two events on one line are refused as
  // well.
  const std::string cases[] = {
      Event(R"(,"extra":1)"),
      replace(Event(), R"("version":1)", R"("version":2)"),
      replace(Event(), R"("version":1)", R"("version":1.0)"),
      replace(Event(), kCommit, std::string(40, 'B')),
      replace(Event(), R"("slot":"blue")", R"("slot":"blue green")"),
      replace(Event(), R"("duration_ms":1500)", R"("duration_ms":-1)"),
      replace(Event(), R"("duration_ms":1500)", R"("duration_ms":"1500")"),
      replace(Event(), R"("service":"shop")", R"("service":"")"),
      replace(Event(), R"("service":"shop")", R"("service":")" + std::string(257, 's') + "\""),
      replace(Event(), kOperation, kOperation.substr(1)),
      replace(Event(), "2026-01-01T01:00:00+01:00", "2026-01-01 01:00:00"),
      replace(Event(), R"("outcome":"succeeded")", R"("outcome":null)"),
      Event() + " " + Event(),
      Event() + std::string(4096, ' '),
      "[]",
      "null",
  };
  for (const std::string& line : cases) {
    auto o = ParseVorn(line);
    ASSERT_FALSE(o) << line;
    EXPECT_EQ(o.error().message(), "invalid Vorn deployment event") << line;
  }
}

}  // namespace
}  // namespace skelmir::collector
