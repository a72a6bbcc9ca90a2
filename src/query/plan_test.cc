/*
 * Parses query texts and passes the trees to Plan, then checks the resulting plan or the error.
 * One test compares the full JSON, one walks through refusals and their order, and the rest look
 * at how field descriptors steer errors, permissions and cache eligibility. The helpers supply a
 * budget and trees that fit together, so that a test can change one input at a time.
 */
#include "query/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "query/errors.h"
#include "query/parse.h"

namespace skelmir::query {
namespace {

constexpr char kStarter[] =
    R"(logs | where name == "caddy.http.request" | window 6h | summarize count() by status, window(5m) | limit 250)";

// The values follow the member order of Budget: duration, rows, scanned bytes, memory bytes. The
// shifts give 1073741824 and 268435456, the numbers expected in the JSON test.
Budget TestBudget() { return Budget{30 * base::kSecond, 1000, 1 << 30, 1 << 28}; }

// The cap of 1000 equals max_rows in TestBudget, so a parsed tree also passes Plan's row check
// under that budget. A text that fails to parse marks the test as failed and yields an empty tree,
// which lets the caller go on.
AST MustParse(std::string_view text) {
  auto ast = Parse(text, 1000);
  EXPECT_TRUE(ast) << text << ": " << (ast ? "" : ast.error().message());
  return ast ? *ast : AST{};
}

// An empty string means that planning succeeded.
std::string PlanError(const Scope& scope, const AST& ast, int64_t estimate, const Budget& budget,
                      const Registry* registry = nullptr) {
  auto plan = Plan(scope, ast, registry, estimate, budget);
  return plan ? "" : plan.error().message();
}

TEST(PlanTest, ExplainJson) {
  // The environment is left empty, so the expected source goes straight from project:web to
  // service:api.
  Scope scope{"acme", "web", "", "api", false};
  auto plan = Plan(scope, MustParse(kStarter), nullptr, 4096, TestBudget());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->ToJson(),
            R"({"ast":{"version":1,"signal":"logs","filters":[{"field":"name","op":"==",)"
            R"("value":"caddy.http.request"}],"summary":{"aggregates":[{"function":"count",)"
            R"("alias":"count"}],"group_by":["status"]},"limit":250,"window":"6h","bucket":"5m"},)"
            R"("projected_sources":["organization:acme/signal:logs/project:web/service:api"],)"
            R"("fields":[{"field":"name","descriptor":{"version":1,"signal":"logs","field":"name",)"
            R"("type":"string","meaning":"Observation name.","sensitivity":"internal",)"
            R"("cardinality":"medium","index":"exact","retention":"raw","projection_version":1},)"
            R"("indexed":true,"unknown":false},{"field":"status","descriptor":{"version":1,)"
            R"("signal":"logs","field":"http.status_code","type":"integer",)"
            R"("meaning":"HTTP response status code.","sensitivity":"public","cardinality":"low",)"
            R"("index":"exact","retention":"raw","projection_version":1},"indexed":true,)"
            R"("unknown":false}],"estimated_scan_bytes":4096,"cache_eligible":true,)"
            R"("required_permissions":["telemetry:query"],"budget":{"max_rows":1000,)"
            R"("max_scanned_bytes":1073741824,"max_memory_bytes":268435456}})");

  // The text names no fields, yet the array must still appear in the JSON, as an empty one.
  auto bare = Plan(Scope{"acme"}, MustParse("logs"), nullptr, 0, TestBudget());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->projected_sources, std::vector<std::string>{"organization:acme/signal:logs"});
  EXPECT_NE(bare->ToJson().find(R"("fields":[],)"), std::string::npos);
}

TEST(PlanTest, Refusals) {
  // There is no limit stage, so the tree carries the default of 100. That is why lowering max_rows
  // to 50 below is refused as a limit error.
  const AST ast = MustParse("logs | where status >= 500");
  const Scope ok{"acme"};
  struct Case {
    const char* name;
    Scope scope;
    int64_t estimate;
    std::function<void(Budget&)> change;
    std::string want;
  };
  // 128 bytes is the longest id accepted; the long project case adds one byte.
  const std::string id128(128, 'a');
  // The first case is the unchanged baseline. Cases with two faults pin the order of the checks:
  // an empty organization with 50 rows reports the limit, and a bad organization with no memory
  // reports the scope. The duration cases sit on each bound and one unit beyond it. An estimate
  // equal to the scan budget passes, while one byte more does not.
  const Case cases[] = {
      {"valid", ok, 0, [](Budget&) {}, ""},
      {"duration 1ms", ok, 0, [](Budget& b) { b.max_duration = base::kMillisecond; }, ""},
      {"duration 60s", ok, 0, [](Budget& b) { b.max_duration = 60 * base::kSecond; }, ""},
      {"duration under 1ms", ok, 0, [](Budget& b) { b.max_duration = base::kMillisecond - 1; },
       "query budget is invalid"},
      {"duration over 60s", ok, 0, [](Budget& b) { b.max_duration = 60 * base::kSecond + 1; },
       "query budget is invalid"},
      {"no memory", ok, 0, [](Budget& b) { b.max_memory_bytes = 0; }, "query budget is invalid"},
      {"no scan", ok, 0, [](Budget& b) { b.max_scanned_bytes = 0; }, "query budget is invalid"},
      {"negative estimate", ok, -1, [](Budget&) {}, "estimated query scan exceeds budget"},
      {"estimate at budget", ok, 1 << 30, [](Budget&) {}, ""},
      {"estimate over budget", ok, (1 << 30) + 1LL, [](Budget&) {},
       "estimated query scan exceeds budget"},
      {"rows under limit before scope", Scope{""}, 0, [](Budget& b) { b.max_rows = 50; },
       "limit must be between 1 and 50"},
      {"empty organization", Scope{""}, 0, [](Budget&) {}, "query scope is invalid"},
      {"scope before budget", Scope{"a b"}, 0, [](Budget& b) { b.max_memory_bytes = 0; },
       "query scope is invalid"},
      {"long project", Scope{"acme", id128 + "a"}, 0, [](Budget&) {}, "query scope is invalid"},
      {"128-byte ids", Scope{id128, id128, id128, id128}, 0, [](Budget&) {}, ""},
      {"non-ascii service", Scope{"acme", "", "", "caf\xc3\xa9"}, 0, [](Budget&) {},
       "query scope is invalid"},
      {"service without environment", Scope{"a.b_c-d", "p", "", "s"}, 0, [](Budget&) {}, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh budget, so a change made by one cannot leak into the next.
    Budget budget = TestBudget();
    c.change(budget);
    EXPECT_EQ(PlanError(c.scope, ast, c.estimate, budget), c.want) << c.name;
  }
}

TEST(PlanTest, FieldResolution) {
  Scope scope{"acme"};
  auto logs = Plan(scope, MustParse("logs | where status >= 500"), nullptr, 0, TestBudget());
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->fields.size(), 1u);
  // The plan keeps the name from the query, while the descriptor carries the canonical one.
  const FieldPlan& f = logs->fields[0];
  EXPECT_EQ(f.field, "status");
  EXPECT_EQ(f.descriptor.field, "http.status_code");
  EXPECT_EQ(f.descriptor.type, "integer");
  EXPECT_EQ(f.descriptor.sensitivity, "public");
  EXPECT_EQ(f.descriptor.retention, "raw");
  EXPECT_TRUE(f.indexed);
  EXPECT_FALSE(f.unknown);
  // The same alias under another signal resolves to a descriptor with different retention.
  auto metrics = Plan(scope, MustParse("metrics | where status >= 500"), nullptr, 0, TestBudget());
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->fields[0].descriptor.retention, "metric");

  // A field beginning with a digit passes the language but not planning.
  auto digit = Plan(scope, MustParse("logs | where 9lives == x"), nullptr, 0, TestBudget());
  ASSERT_FALSE(digit);
  EXPECT_EQ(digit.error().message(), "field 9lives descriptor: descriptor identity is invalid");

  // A bad registry descriptor is reported with its own error attached.
  MapRegistry bad;
  // Starts from a generated descriptor and blanks one member, so that the missing meaning is the
  // only thing wrong with it.
  schema::Descriptor d = schema::Unknown("logs", "custom");
  d.meaning = "";
  bad.Add(d);
  auto custom = Plan(scope, MustParse("logs | where custom == x"), &bad, 0, TestBudget());
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message(), "field custom descriptor: descriptor meaning is invalid");
  // The message alone would not show that the original error is still attached as a cause.
  ASSERT_EQ(custom.error().causes().size(), 1u);
  EXPECT_EQ(custom.error().causes()[0].message(), "descriptor meaning is invalid");
}

TEST(PlanTest, SensitiveFieldsNeedPermission) {
  MapRegistry registry;
  // Without this entry tenant would be treated like mystery below, an unknown field that counts as
  // sensitive. The registered descriptor lowers it to internal.
  schema::Descriptor reviewed = schema::Unknown("logs", "tenant");
  reviewed.sensitivity = "internal";
  reviewed.cardinality = "low";
  reviewed.index = "exact";
  reviewed.meaning = "Tenant.";
  registry.Add(reviewed);
  struct Case {
    const char* text;
    bool sensitive;
  };
  // The flag says whether the query needs the sensitive permission. The same filter on unit
  // appears under both signals, because only metrics know that field. The last sensitive cases
  // reach their field through grouping and sorting, which shows that filters are not the only
  // source of referenced fields.
  const Case cases[] = {
      {"logs | where body == x", true},
      {"logs | where mystery == x", true},
      {"logs | where unit == ms", true},  // metric dimensions only exist for metrics
      {"logs | where state == up", true},
      {"metrics | where unit == ms", false},
      {"logs | where tenant == t", false},  // from the registry
      {"logs | summarize count() by client.address", true},
      {"logs | sort session.id", true},
      {"logs | where http.method == GET", false},
  };
  for (const Case& c : cases) {
    AST ast = MustParse(c.text);
    auto denied = Plan(Scope{"acme"}, ast, &registry, 0, TestBudget());
    // The two plans differ only in the last scope member, so a different outcome comes from the
    // permission alone.
    auto allowed = Plan(Scope{"acme", "", "", "", true}, ast, &registry, 0, TestBudget());
    ASSERT_TRUE(allowed) << c.text;
    if (c.sensitive) {
      ASSERT_FALSE(denied) << c.text;
      EXPECT_TRUE(denied.error().SameAs(ErrSensitivePermission)) << c.text;
      // The error must still be recognised after a caller has wrapped it.
      EXPECT_TRUE(base::Is(base::Wrap("query", denied.error()), ErrSensitivePermission));
      EXPECT_EQ(allowed->required_permissions,
                (std::vector<std::string>{"telemetry:query", "telemetry:sensitive"}));
      EXPECT_FALSE(allowed->cache_eligible) << c.text;
    } else {
      ASSERT_TRUE(denied) << c.text;
      // The scope may read sensitive fields here, but the plan asks only for what the query needs.
      EXPECT_EQ(allowed->required_permissions, std::vector<std::string>{"telemetry:query"});
      EXPECT_TRUE(allowed->cache_eligible) << c.text;
    }
  }
}

TEST(PlanTest, RegexQueriesAreNotCacheEligible) {
  // The field name is not sensitive, as the single permission below confirms, so the pattern alone
  // rules out caching.
  auto plan =
      Plan(Scope{"acme"}, MustParse("logs | where name =~ caddy"), nullptr, 0, TestBudget());
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->cache_eligible);
  EXPECT_EQ(plan->required_permissions, std::vector<std::string>{"telemetry:query"});
}

}  // namespace
}  // namespace skelmir::query
