/*
 * Pins the exact JSON text of a query result and of a scope, member order and escaping included,
 * so a change to either form fails here.
 */
#include "query/result.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace skelmir::query {
namespace {

TEST(ResultTest, JsonForm) {
  Result r;
  r.explain.ast.version = 1;
  r.explain.ast.signal = "logs";
  r.explain.ast.limit = 2;
  r.explain.projected_sources = {"organization:acme/signal:logs/raw:catalog"};
  r.explain.required_permissions = {"telemetry:query"};
  // The first value, one second, has no member in the expected budget text; the other three appear
  // as 2, 10 and 20.
  r.explain.budget = Budget{base::kSecond, 2, 10, 20};
  r.columns = {{"timestamp", "time", "s"}, {"name", "string", ""}};
  r.rows = {Row{{"2026-01-01T00:00:00Z", std::nullopt}}, Row{{"", "a<b"}}};
  r.stats = Statistics{5, 2, 300, 1500, true, false};
  // Stops before the two braces that close the statistics and the whole object, so the second
  // check can put the approximate member in front of them.
  const std::string head =
      R"({"version":1,"explain":{"ast":{"version":1,"signal":"logs","limit":2},)"
      R"("projected_sources":["organization:acme/signal:logs/raw:catalog"],"fields":[],)"
      R"("estimated_scan_bytes":0,"cache_eligible":false,"required_permissions":)"
      R"(["telemetry:query"],"budget":{"max_rows":2,"max_scanned_bytes":10,)"
      R"("max_memory_bytes":20}},"columns":[{"field":"timestamp","type":"time","unit":"s"},)"
      R"({"field":"name","type":"string"}],"rows":[["2026-01-01T00:00:00Z",null],)"
      R"(["","a\u003cb"]],"statistics":{"scanned_rows":5,"matched_rows":2,)"
      R"("scanned_bytes":300,"duration_ns":1500,"truncated":true)";
  EXPECT_EQ(r.ToJson(), head + "}}");
  r.stats.approximate = true;
  EXPECT_EQ(r.ToJson(), head + R"(,"approximate":true}})");
}

TEST(ResultTest, ScopeJson) {
  std::string out;
  base::JsonWriter w(out);
  // The two empty texts are expected to leave no member behind, rather than an empty one.
  Scope{"acme", "", "prod", "", true}.WriteJson(w);
  EXPECT_EQ(out, R"({"organization_id":"acme","environment_id":"prod","sensitive":true})");
}

}  // namespace
}  // namespace skelmir::query
