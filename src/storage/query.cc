// Query entry and routing, and the projection route's read loop.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/files.h"
#include "model/identifier.h"
#include "query/errors.h"
#include "query/match.h"
#include "storage/filter_functions.h"
#include "storage/metric_rollup.h"
#include "storage/projection_versions.h"
#include "storage/query_memory.h"
#include "storage/result_shaping.h"
#include "storage/rollup_query.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// Counters and estimates are compared with this before they grow, since signed overflow is
// undefined.
constexpr int64_t kMaxCount = INT64_MAX;

// Changes the sources in place, so it has to run after the plan has filled them.
void AppendSourceSuffix(query::Explain& explain, std::string_view suffix) {
  for (std::string& source : explain.projected_sources) source += suffix;
}

}  // namespace

// Only log queries can take the raw route, and only when UsesObservedProjection says so; if that
// check fails, the query fails rather than falling back to the other route.
base::Result<query::Result> Store::Query(const base::Context& ctx, const query::AST& ast,
                                         const query::Scope& scope, const query::Budget& budget,
                                         base::Time now) {
  if (now.IsZero()) return base::Fail("query time is required");
  if (ast.signal == model::kSignalLogs) {
    auto observed = UsesObservedProjection(ctx, scope, ast.signal);
    if (!observed) return base::Fail(observed.error());
    if (*observed) return QueryRawCandidate(ctx, ast, scope, budget, now);
  }
  return QueryProjected(ctx, ast, scope, budget, now);
}

// Tries the cheapest source first: metric rollups, then log rollups, then a scan of the projection
// merged with cold segments. The rollup routes are open only when no cold segment matters to the
// query.
base::Result<query::Result> Store::QueryProjected(const base::Context& ctx, const query::AST& ast,
                                                  const query::Scope& scope,
                                                  const query::Budget& budget, base::Time now) {
  if (now.IsZero()) return base::Fail("query time is required");
  if (!model::ValidID(scope.organization_id)) return base::Fail("invalid organization identifier");
  const std::string projection = OrganizationProjectionPath(scope.organization_id);
  // One read-only connection serves the active descriptors and the rows:
  // opening a projection (and parsing its schema) costs about as much as a
  // small query.
  std::optional<base::SqliteDb> db;
  // Lstat does not follow links, so a symbolic link fails the regular file test. A missing file is
  // no error: db stays empty and the query goes on with cold segments alone. Any other failure
  // ends the query.
  if (auto st = base::Lstat(projection); st) {
    if (!S_ISREG(st->st_mode)) return base::Fail("organization projection is unavailable");
    auto opened = base::SqliteDb::OpenReadOnly(projection);
    if (!opened) return base::Fail("open organization projection");
    db = std::move(*opened);
    // SQLite functions belong to one connection, so they are registered here before any statement
    // that may call them is prepared.
    if (auto s = RegisterFilterFunctions(*db); !s) return base::Fail(s.error());
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return base::Fail("organization projection is unavailable");
  }
  // Without a projection file, a default ActiveProjection supplies the registry and version.
  auto active =
      db ? ActiveProjectionIn(ctx, *db) : base::Result<ActiveProjection>(ActiveProjection{});
  if (!active) return base::Fail(active.error());
  const bool projection_exists = db.has_value();
  // Points into `active`, which must stay alive and unchanged for the rest of the call.
  const query::Registry* registry = &active->registry;
  auto cold = RawSegmentsForQuery(ctx, now, /*include_hot=*/false, ast, scope);
  if (!cold) return base::Fail(cold.error());
  const bool has_cold = !cold->segments.empty();
  bool metric_eligible = MetricRollupQueryEligible(registry, ast);
  if (metric_eligible && db) {
    // A dimension activated after rollups were folded is carried only by
    // the rollups folded again since.
    const base::Time window_start = ast.window > 0 ? now.UTC().Add(-ast.window) : base::Time();
    // Filters and groups both count: a rollup lacking either kind of field could not answer the
    // query. The group loop reads ast.summary unchecked, so eligibility has to imply a summary.
    std::vector<std::string_view> fields;
    for (const query::Filter& f : ast.filters) fields.push_back(query::CanonicalField(f.field));
    for (const std::string& g : ast.summary->group_by) fields.push_back(query::CanonicalField(g));
    for (std::string_view field : fields) {
      // These four are accepted without asking MetricRollupsCarry.
      if (field == "name" || field == "project.id" || field == "service.id" ||
          field == "environment.id") {
        continue;
      }
      auto carried = MetricRollupsCarry(ctx, *db, field, window_start);
      if (!carried) return base::Fail(carried.error());
      // One field not carried is enough to rule the rollups out; the query then falls through to
      // the projection scan.
      if (!*carried) {
        metric_eligible = false;
        break;
      }
    }
  }
  if (!has_cold && metric_eligible && projection_exists) {
    return QueryMetricRollupRoute(ctx, *db, registry, ast, scope, budget, now);
  }
  const bool log_eligible = IndexedLogCountSummaryEligible(ast);

  // The plan and the result's columns, from the bytes the route will scan.
  auto begin = [&](int64_t estimate) -> base::Result<query::Result> {
    auto plan = query::Plan(scope, ast, registry, estimate, budget);
    if (!plan) return base::Fail(plan.error());
    auto started = StartQueryResult(registry, ast, std::move(*plan));
    if (!started) return base::Fail(started.error());
    query::Result result = std::move(*started);
    if (has_cold) {
      // The count is fixed first because the loop appends to the list it reads; testing the live
      // size would never end. One source "a" becomes "a" and "a/cold:raw".
      const size_t n = result.explain.projected_sources.size();
      for (size_t i = 0; i < n; ++i) {
        result.explain.projected_sources.push_back(result.explain.projected_sources[i] +
                                                   "/cold:raw");
      }
    }
    return result;
  };

  // With a projection the metric route above has already returned, so db is empty here and the
  // answer is a planned result without rows.
  if (!has_cold && metric_eligible) {
    auto e = EstimateMetricRollupBytes(ctx, db ? &*db : nullptr, now, scope, ast);
    if (!e) return base::Fail(e.error());
    return begin(*e);  // nothing projected yet
  }
  // One deadline for the log rollup route and the projection route after
  // it: a query the rollups turn out not to hold has no more time than any
  // other.
  const QueryDeadline query_deadline(ctx, budget.max_duration);
  // A reference into query_deadline, which must therefore outlive both routes below.
  const base::Context& deadline = query_deadline.context();
  if (!has_cold && log_eligible && projection_exists) {
    auto e = EstimateLogRollupBytes(ctx, &*db, now, scope, ast);
    if (!e) return base::Fail(e.error());
    // This result is local to the rollup attempt. If the rollups do not hold all the logs, it is
    // dropped with its suffixed sources, and the projection route begins a new one with its own
    // estimate.
    auto result = begin(*e);
    if (!result) return result;
    AppendSourceSuffix(result->explain, "/rollup:http-status-route:5m");
    auto s = QueryIndexedLogCountSummary(deadline, *db, budget, ast, scope, now, *result);
    if (s) return result;
    // Logs the rollups do not hold: the projection route counts them.
    if (!base::Is(s.error(), ErrLogsNotAllHeld)) return base::Fail(s.error());
  }

  auto e = EstimateOrganizationBytes(scope.organization_id);
  if (!e) return base::Fail(e.error());
  int64_t estimate = *e;
  // SQL itself stops a stream query after limit+1 rows, so the size of the whole organization
  // overstates the work. An estimate of 500 under a memory budget of 100 is planned as 100.
  if (!has_cold && StreamQuery(ast) && estimate > budget.max_memory_bytes) {
    estimate = budget.max_memory_bytes;
  }
  // Compares by subtraction because adding first could itself overflow.
  if (cold->uncompressed_bytes > kMaxCount - estimate) {
    return base::Fail("query scan estimate overflow");
  }
  estimate += cold->uncompressed_bytes;
  auto started = begin(estimate);
  if (!started) return started;
  query::Result result = std::move(*started);

  const auto start = std::chrono::steady_clock::now();
  std::vector<ProjectedRecord> records;
  // Memory charged for kept records. It carries over from projection rows to cold segments and on
  // to FinishQueryResult, so one budget covers them all.
  int64_t used = 0;
  bool stopped_early = false;
  const bool listing = NewestFirstListing(ast);
  // Without cold records to merge in time order, a summary takes each
  // projected record as it is read, decoding only the fields it names, and
  // keeps only its groups.
  std::optional<RecordSummarizer> summarizer;
  RecordFields summary_fields;
  if (ast.summary && !has_cold) {
    summarizer.emplace(result.columns, registry, ast, used, budget.max_memory_bytes);
    summary_fields = SummaryRecordFields(ast);
  }
  if (projection_exists) {
    auto statement = ProjectionSelection(scope, ast, registry, active->version, now);
    if (!statement) return base::Fail(statement.error());
    auto st = db->Prepare(statement->sql);
    if (!st) return base::Fail(QueryExecutionError(deadline, st.error()));
    if (auto s = BindSqlValues(*st, statement->args); !s) {
      return base::Fail(QueryExecutionError(deadline, s.error()));
    }
    // SQL has already applied every filter but `=~`; the matcher applies the whole set again in
    // memory, which is where `=~` takes effect. Rows it rejects still count as scanned.
    const query::FilterMatcher matcher(ast, registry);
    query::Statistics& stats = result.stats;
    while (true) {
      auto row = st->Step(deadline);
      if (!row) return base::Fail(QueryExecutionError(deadline, row.error()));
      if (!*row) break;
      auto scanned = summarizer ? ScanProjectedFields(*st, summary_fields) : ScanProjected(*st);
      if (!scanned) {
        // A row that fails to decode after time has run out is reported as an exceeded budget, not
        // as a damaged projection.
        if (deadline.Done()) return base::Fail(query::ErrBudgetExceeded);
        return base::Fail("read organization projection");
      }
      // Checked before the row is added, so the total never passes the budget. With 80 of 100
      // bytes used, a row of 20 passes and one of 21 fails.
      if (scanned->scan_bytes > budget.max_scanned_bytes - stats.scanned_bytes ||
          stats.scanned_rows == kMaxCount) {
        return base::Fail(query::ErrBudgetExceeded);
      }
      ++stats.scanned_rows;
      stats.scanned_bytes += scanned->scan_bytes;
      const ProjectedRecord& record = scanned->record;
      auto matched = matcher.Matches([&](std::string_view field) { return record.Field(field); });
      if (!matched) return base::Fail(matched.error());
      if (*matched) {
        if (stats.matched_rows == kMaxCount) return base::Fail(query::ErrBudgetExceeded);
        ++stats.matched_rows;
        if (summarizer) {
          if (auto s = summarizer->Add(record); !s) return base::Fail(s.error());
          // The `continue` below skips the check at the end of the loop, so this path needs its
          // own.
          if (deadline.Done()) return base::Fail(query::ErrBudgetExceeded);
          continue;
        }
        // Charged before the record is kept, while its texts are still in place to be measured.
        const int64_t charge = KeptRecordMemory(record);
        if (charge > budget.max_memory_bytes - used) return base::Fail(query::ErrBudgetExceeded);
        used += charge;
        // `record` refers to the object moved from here and must not be read afterwards; the
        // timestamp below comes from the list instead.
        records.push_back(std::move(scanned->record));
        // With a limit of 10 the loop ends at the eleventh match, whether or not cold segments
        // must still be read.
        if (listing && static_cast<int64_t>(records.size()) > ast.limit) {
          // The rows come newest first: once limit+1 are kept, a cold
          // segment matters only if it may hold a record newer than the
          // last kept one.
          const base::Time last_kept = records.back().timestamp;
          // Equal times count as possibly newer, since ties are settled by source, stream and
          // sequence: if the last kept record and a segment's last observation are both at 12:00,
          // the segment is read. With no segments the test holds at once.
          stopped_early = std::none_of(
              cold->segments.begin(), cold->segments.end(),
              [&](const RawQuerySegment& seg) { return !seg.last_observed_at.Before(last_kept); });
          if (stopped_early) stats.truncated = true;
          break;
        }
      }
      if (deadline.Done()) return base::Fail(query::ErrBudgetExceeded);
    }
  }
  if (!stopped_early) {
    if (auto s = AppendRawQuerySegments(deadline, cold->segments, registry, result, ast, budget,
                                        now, records, used);
        !s) {
      return base::Fail(s.error());
    }
  }
  // Cold records were appended after the projected ones, so the two runs need one common order.
  // Without cold segments the order from SQL stands.
  if (has_cold) SortRawQueryRecords(records);
  // A summarizer exists only without cold segments, and `records` is then empty: the rows come
  // from its groups. Summaries that include cold records are worked out by FinishQueryResult
  // below.
  if (summarizer) {
    auto rows = summarizer->Finish();
    if (!rows) return base::Fail(rows.error());
    result.rows = std::move(*rows);
    if (auto s = SortLimitAndTime(result, ast, start); !s) return base::Fail(s.error());
    return result;
  }
  if (auto s =
          FinishQueryResult(records, registry, used, result, ast, budget.max_memory_bytes, start);
      !s) {
    return base::Fail(s.error());
  }
  return result;
}

}  // namespace skelmir::storage
