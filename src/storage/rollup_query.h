// Summaries answered from the five-minute rollups instead of the projected
// observations: metric summaries over rollup dimensions, and HTTP status
// counts per route from the log status and route rollups.
//
// Every estimate and query opens its own read-only handle on the
// organization's projection file and closes it before returning; none takes
// a lock of the store. Thread-safe.
#ifndef SKELMIR_STORAGE_ROLLUP_QUERY_H_
#define SKELMIR_STORAGE_ROLLUP_QUERY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "query/ast.h"
#include "query/catalogue.h"
#include "query/plan.h"
#include "query/result.h"

namespace skelmir::storage {

// Looks at an organization's projection file without following links:
// false when it is missing; "organization projection is unavailable" when
// it cannot be inspected or is not a regular file.
base::Result<bool> ProjectionFilePresent(const std::string& path);

// ---- Metric rollups ----

// A metrics summary whose filters and groups name only rollup dimensions,
// whose aggregates count or read `value`, with a bucket of a whole multiple
// of five minutes (or none).
bool MetricRollupQueryEligible(const query::Registry* registry, const query::AST& ast);
// Whether every rollup row carries the field.
bool MetricRollupDimensionAvailable(std::string_view field, const query::Registry* registry);
// Bytes the rollup query would scan; 0 without a projection file. Errors:
// "organization projection is unavailable", "open metric rollup estimate",
// "estimate metric rollup scan".
base::Result<int64_t> EstimateMetricRollupBytes(const base::Context& ctx,
                                                const std::string& projection_path, base::Time now,
                                                const query::Scope& scope, const query::AST& ast);
// Fills `result` (prepared with its summary columns) from the rollup rows.
// Percentiles come from the histograms and mark the result approximate.
base::Status QueryMetricRollups(const base::Context& ctx, const std::string& projection_path,
                                const query::Registry* registry, const query::AST& ast,
                                const query::Scope& scope, const query::Budget& budget,
                                base::Time now, query::Result& result);

// ---- Log count summaries ----

// `logs | where status >= N | summarize count() by route[, window(k*5m)]`
// with N from 100 to 999.
bool IndexedLogCountSummaryEligible(const query::AST& ast);
// The window start and the first whole five-minute bucket (Unix seconds);
// without a window, the zero time and INT64_MIN.
struct LogRollupWindow {
  base::Time start;
  int64_t first_bucket = INT64_MIN;
};
LogRollupWindow LogRollupWindowStart(base::Time now, const query::AST& ast);
base::Result<int64_t> EstimateLogRollupBytes(const base::Context& ctx,
                                             const std::string& projection_path, base::Time now,
                                             const query::Scope& scope, const query::AST& ast);
// Counts from the rollups, plus the head of the window before the first
// whole bucket counted from the projected observations.
base::Status QueryIndexedLogCountSummary(const base::Context& ctx,
                                         const std::string& projection_path,
                                         const query::Budget& budget, const query::AST& ast,
                                         const query::Scope& scope, base::Time now,
                                         query::Result& result);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_ROLLUP_QUERY_H_
