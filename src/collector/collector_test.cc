/*
 * Checks Parse as a whole: the limits on a line, the choice of signal by kind, and the refusal of
 * records that parse but cannot be delivered. The collection time is fixed, so the rows on either
 * side of the accepted window's edge do not depend on the clock.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/collector.h"

namespace skelmir::collector {
namespace {

const base::Time kNow = base::Time::Unix(1767225600, 0);  // 2026-01-01
const std::vector<std::string> kNone;

TEST(ParseTest, KindsAndBounds) {
  const struct {
    std::string kind;
    std::string line;
    std::string outcome;  // the signal, or the error text
  } cases[] = {
      {"caddy_json", R"({"status":200})", "logs"},
      {"requestlog_jsonl", R"({"status":200})", "logs"},
      {"vorn_events_jsonl", R"({"version":2})", "invalid Vorn deployment event"},
      {"linux_metrics", R"({})", "unsupported collector kind"},
      {"caddy_json", "", "collector line is outside accepted bounds"},
      {"caddy_json", std::string("{}\0", 3), "collector line is outside accepted bounds"},
      {"caddy_json", "{\"a\":\"\xff\"}", "collector line is outside accepted bounds"},
      {"caddy_json", std::string(1048577, ' '), "collector line is outside accepted bounds"},
      {"caddy_json", "{}" + std::string(1048574, ' '), "logs"},
      // Records no batch could carry are refused here, once.
      {"caddy_json", R"({"ts":90.5})",
       "collector record cannot be delivered: timestamp outside accepted window"},
      {"caddy_json", R"({"request":{"method":"GE\u0000T"}})",
       "collector record cannot be delivered: attribute value must be valid UTF-8 without NUL"},
      {"requestlog_jsonl", R"({"time":"2026-01-01T00:11:00Z"})",
       "collector record cannot be delivered: timestamp outside accepted window"},
      {"requestlog_jsonl", R"({"time":"2026-01-01T00:09:00Z"})", "logs"},
  };
  for (const auto& tc : cases) {
    auto parsed = Parse(tc.kind, tc.line, kNow, kNone);
    EXPECT_EQ(parsed ? parsed->signal : parsed.error().message(), tc.outcome)
        << tc.kind << " " << tc.line.substr(0, 60);
  }
}

TEST(ParseTest, DeploymentEventsAreDeployments) {
  // Observed one minute before kNow, inside the window. Its operation_id is expected back as the
  // correlation identifier.
  const std::string event =
      R"({"version":1,"operation_id":"0123456789abcdef0123456789abcdef","service":"shop",)"
      R"("artifact_digest":")" + std::string(64, 'a') + R"(","commit":")" + std::string(40, 'b') +
      R"(","release_version":"v1","phase":"start","outcome":"ok",)"
      R"("observed_at":"2025-12-31T23:59:00Z"})";
  auto parsed = Parse("vorn_events_jsonl", event, kNow, {"query"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->signal, "deployments");
  EXPECT_EQ(parsed->observation.correlation_id, "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace skelmir::collector
