// Parse + validate + plan of the starter query and of a 16 KiB query, and
// in-memory filter matching over 5000 records.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "query/match.h"
#include "query/parse.h"
#include "query/plan.h"

namespace skelmir::query {
namespace {

// Two benchmarks hand a text to ParseValidatePlan, which times Parse followed by Plan as one unit.
// Two more run kMatchQuery over the same Records() set: one passes the AST to MatchObservation for
// every record, the other builds a FilterMatcher once and reuses it. Query texts, records and the
// matcher are made before the timed loops, so their cost stays out of the results and the two
// matching rates compare directly.
constexpr char kStarter[] =
    R"(logs | where name == "caddy.http.request" | window 6h | summarize count() by status, window(5m) | limit 250)";

const Budget kBudget{30 * base::kSecond, 1000, int64_t{1} << 30, int64_t{1} << 28};
const Scope kScope{"acme", "web", "prod", "api", true};

// A query of exactly 16,384 bytes: long quoted filter values, a summary and
// the other stages.
std::string LargeQuery() {
  std::string tail =
      " | where status >= 500 | where name =~ \"^caddy\\\\.http\" | sort count desc"
      " | summarize count(), p95(duration), avg(http.response_bytes) by route, service,"
      " window(5m) | window 6h | limit 250";
  std::string q = "logs";
  for (int i = 0; i < 4; ++i) {
    q += " | where attr.k" + std::to_string(i) + " == \"" + std::string(3900, 'v') + "\"";
  }
  const std::string pad = " | where attr.pad == ";
  // The padding takes whatever the fixed parts leave: 16384 - 15692 - 187 - 21 = 484 bytes. The
  // subtraction is unsigned, so longer filters or a longer tail must still fit under
  // kMaxQueryBytes, or room wraps to a huge value.
  size_t room = kMaxQueryBytes - q.size() - tail.size() - pad.size();
  q += pad + std::string(room, 'p');
  q += tail;
  return q;
}

void ParseValidatePlan(benchmark::State& state, const std::string& text) {
  // An error set before the loop makes the loop run zero iterations, so no return is needed here.
  if (text.size() > kMaxQueryBytes) state.SkipWithError("query too long");
  for (auto _ : state) {
    auto ast = Parse(text, kBudget.max_rows);
    if (!ast) {
      state.SkipWithError(ast.error().message().c_str());
      // SkipWithError does not leave a running loop by itself, hence the break.
      break;
    }
    auto plan = Plan(kScope, *ast, nullptr, 4096, kBudget);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      break;
    }
    // Keeps the compiler from dropping a plan that nothing else reads.
    benchmark::DoNotOptimize(plan);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_PlanStarterQuery(benchmark::State& state) { ParseValidatePlan(state, kStarter); }
BENCHMARK(BM_PlanStarterQuery)->Unit(benchmark::kMicrosecond);

void BM_Plan16KiBQuery(benchmark::State& state) { ParseValidatePlan(state, LargeQuery()); }
BENCHMARK(BM_Plan16KiBQuery)->Unit(benchmark::kMicrosecond);

std::vector<model::Observation> Records() {
  std::vector<model::Observation> records(5000);
  for (size_t i = 0; i < records.size(); ++i) {
    model::Observation& o = records[i];
    o.timestamp = base::Time::Unix(1767225600 + static_cast<int64_t>(i), 0);
    o.name = i % 3 == 0 ? "caddy.http.request" : "application.http.request";
    // Status codes cycle through 200, 300, 400 and 500, so 3750 of the 5000 records are at 300 or
    // above.
    o.severity = "info";
    o.attributes = {{"http.status_code", std::to_string(200 + (i % 4) * 100)},
                    {"http.route", "/api/v1/items/" + std::to_string(i % 50)},
                    {"service.id", "api"}};
  }
  return records;
}

constexpr char kMatchQuery[] =
    R"(logs | where service == "api" | where status >= 300 | where route =~ "^/api/v1/items/[0-9]+$")";

// MatchObservation per record, as raw-segment readers call it; the regular
// expression comes from the shared compiled-pattern cache.
void BM_MatchObservation5000(benchmark::State& state) {
  auto records = Records();
  auto ast = Parse(kMatchQuery, 1000);
  int64_t matched = 0;
  for (auto _ : state) {
    for (const model::Observation& o : records) {
      auto got = MatchObservation(*ast, nullptr, o);
      // A failed match counts the same as a record that does not match.
      if (got && *got) ++matched;
    }
  }
  benchmark::DoNotOptimize(matched);
  // Counts records rather than passes, so the reported rate is records per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_MatchObservation5000)->Unit(benchmark::kMillisecond);

// The same with the filters resolved once.
void BM_FilterMatcher5000(benchmark::State& state) {
  auto records = Records();
  auto ast = Parse(kMatchQuery, 1000);
  // Built outside the timed loop, so resolving the filters is not part of the measured time.
  FilterMatcher matcher(*ast, nullptr);
  int64_t matched = 0;
  for (auto _ : state) {
    for (const model::Observation& o : records) {
      auto got = matcher.Matches(o);
      if (got && *got) ++matched;
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_FilterMatcher5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::query
