// The observed raw route: logs over observed streams answered from every
// hot and cold segment of the window, under the organization's lock.

#include <chrono>

#include "query/plan.h"
#include "storage/result_shaping.h"
#include "storage/store.h"

namespace skelmir::storage {

// Lists the raw segments first, plans against their total size, then scans them into records,
// sorts those and shapes the result. A failure at any step returns an error and no partial result.
base::Result<query::Result> Store::QueryRawCandidate(const base::Context& ctx,
                                                     const query::AST& ast,
                                                     const query::Scope& scope,
                                                     const query::Budget& budget, base::Time now) {
  if (now.IsZero()) return base::Fail("query time is required");
  if (ast.signal != model::kSignalLogs) {
    return base::Fail("raw query candidate supports logs only");
  }
  // Held until return. RebuildOrganization takes the lock of the same name, so a rebuild of this
  // organization cannot run between the listing and the reads.
  std::lock_guard<std::mutex> organization(NamedLock("organization:" + scope.organization_id));
  auto active = ActiveDescriptors(ctx, scope.organization_id);
  if (!active) return base::Fail(active.error());
  // This points into `active`, which therefore has to stay alive until the result is finished.
  const query::Registry* registry = &active->registry;
  auto listed = RawSegmentsForQuery(ctx, now, /*include_hot=*/true, ast, scope);
  if (!listed) return base::Fail(listed.error());
  auto plan = query::Plan(scope, ast, registry, listed->uncompressed_bytes, budget);
  if (!plan) return base::Fail(plan.error());
  // The source names are changed before the plan is moved into the result; afterwards the plan
  // must not be used.
  for (std::string& source : plan->projected_sources) source += "/raw:catalog";
  auto started = StartQueryResult(registry, ast, std::move(*plan));
  if (!started) return base::Fail(started.error());
  query::Result result = std::move(*started);

  // Listing and planning ran under the caller's context. The segment scan below runs under this
  // one, which also carries the budget's maximum duration.
  const QueryDeadline query_deadline(ctx, budget.max_duration);
  const base::Context& deadline = query_deadline.context();
  const auto start = std::chrono::steady_clock::now();
  std::vector<ProjectedRecord> records;
  int64_t used = 0;
  base::Status s = AppendRawQuerySegments(deadline, listed->segments, registry, result, ast, budget,
                                          now, records, used);
  // Records are sorted only after a complete scan, and the finishing step then gets them in order
  // together with the memory already used.
  if (s) {
    SortRawQueryRecords(records);
    s = FinishQueryResult(records, registry, used, result, ast, budget.max_memory_bytes, start);
  }
  if (!s) return base::Fail(s.error());
  return result;
}

// Chooses the route for an observed query: logs go to the raw scan when the scope uses the
// observed projection. Other signals, and scopes without it, get an error instead of an answer
// from another route.
base::Result<query::Result> Store::QueryObserved(const base::Context& ctx, const query::AST& ast,
                                                 const query::Scope& scope,
                                                 const query::Budget& budget, base::Time now) {
  auto observed = UsesObservedProjection(ctx, scope, ast.signal);
  if (!observed) return base::Fail(observed.error());
  if (*observed && ast.signal == model::kSignalLogs) {
    return QueryRawCandidate(ctx, ast, scope, budget, now);
  }
  return base::Fail("observed materialization is unavailable for this query");
}

}  // namespace skelmir::storage
