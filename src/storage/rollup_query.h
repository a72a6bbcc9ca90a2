// Summaries answered from the five-minute rollups instead of the projected
// observations: metric summaries over rollup dimensions, and HTTP status
// counts per route from the log status and route rollups.
//
// Every estimate and query reads through the caller's read-only handle on
// the organization's projection file (one handle per query); none takes a
// lock of the store. Thread-safe for distinct handles.
#ifndef SKELMIR_STORAGE_ROLLUP_QUERY_H_
#define SKELMIR_STORAGE_ROLLUP_QUERY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "query/ast.h"
#include "query/catalogue.h"
#include "query/plan.h"
#include "query/result.h"

namespace skelmir::storage {

// The log rollups do not hold every log the query must count.
inline const base::Error ErrLogsNotAllHeld =
    base::Error::New("log rollups do not hold every log of the window");

// ---- Metric rollups ----

// A metrics summary whose filters and groups name only rollup dimensions,
// whose aggregates count or read `value`, with a bucket of a whole multiple
// of five minutes (or none).
bool MetricRollupQueryEligible(const query::Registry* registry, const query::AST& ast);
// Whether every rollup row carries the field.
bool MetricRollupDimensionAvailable(std::string_view field, const query::Registry* registry);
// Bytes the rollup query would scan: the rollup rows of the window's whole
// buckets, and the scan size of the projected values of its head (the part
// of the window in the bucket that holds its start); 0 without a
// projection (null `db`). Error: "estimate metric rollup scan".
base::Result<int64_t> EstimateMetricRollupBytes(const base::Context& ctx, base::SqliteDb* db,
                                                base::Time now, const query::Scope& scope,
                                                const query::AST& ast);
// The metric rollup route over an existing projection: plans the query
// with the estimate and answers it from the rollup rows of the window's
// whole buckets and, for the head of the window, from the projected values
// at or after its start, read in one snapshot. The rows are read
// once; the estimate (the same figure EstimateMetricRollupBytes gives) is
// summed while they are read, and the planner's refusals come before any
// error of the read, as when the estimate is taken first. Percentiles come
// from the histograms and mark the result approximate. The projected
// sources carry "/rollup:5m".
base::Result<query::Result> QueryMetricRollupRoute(const base::Context& ctx, base::SqliteDb& db,
                                                   const query::Registry* registry,
                                                   const query::AST& ast,
                                                   const query::Scope& scope,
                                                   const query::Budget& budget, base::Time now);

// ---- Log count summaries ----

// Counts of logs (`count()`, any number of them) by status, route, both or
// neither, with or without window(k*5m), under status comparisons (==, !=,
// <, <=, >, >= an integer) whose range meets the three-digit codes the
// rollups hold, route conditions (==, !=) and at most one `name ==`.
// The rollups hold only logs whose status is a plain three-digit code and
// carry no name. Under a status comparison the query can be answered only
// when no log of the window whose status they do not hold meets the
// conditions (the matcher reads "0500" or "1000" as a number), which the
// query checks through the index of those logs; without one, or with a name
// condition, only when every log of the window is held (and has that name),
// which the query checks against the time and name indexes. Either check
// failing gives ErrLogsNotAllHeld.
bool IndexedLogCountSummaryEligible(const query::AST& ast);
// The window start and the first whole five-minute bucket (Unix seconds);
// without a window, the zero time and INT64_MIN.
struct LogRollupWindow {
  base::Time start;
  int64_t first_bucket = INT64_MIN;
};
LogRollupWindow LogRollupWindowStart(base::Time now, const query::AST& ast);
// An upper bound of the bytes the log rollup query would scan: the rollup
// rows from the bucket that holds the window's start; 0 without a
// projection (null `db`). Error: "estimate log rollup scan".
base::Result<int64_t> EstimateLogRollupBytes(const base::Context& ctx, base::SqliteDb* db,
                                             base::Time now, const query::Scope& scope,
                                             const query::AST& ast);
// Counts from the rollups, plus the head of the window before the first
// whole bucket counted from the projected observations. Returns
// ErrLogsNotAllHeld, with `result` unchanged, when the rollups do not hold
// every log the answer counts: the caller then takes the projection route.
base::Status QueryIndexedLogCountSummary(const base::Context& ctx, base::SqliteDb& db,
                                         const query::Budget& budget, const query::AST& ast,
                                         const query::Scope& scope, base::Time now,
                                         query::Result& result);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_ROLLUP_QUERY_H_
